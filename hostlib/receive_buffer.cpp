/*
 * Serves small receives from one large socket receive and refills only when all buffered bytes are
 * handed out, so a large request that bypasses the buffer cannot overtake them.
 */
#include "hostlib/receive_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "hostlib/socket_system.h"

namespace xmlenum::hostlib {

size_t ReceiveBuffer::HandOut(void* buffer, size_t size) {
  const size_t n = std::min(size, end_ - begin_);
  std::memcpy(buffer, memory_.get() + begin_, n);
  begin_ += n;
  return n;
}

long ReceiveBuffer::Receive(void* buffer, size_t size, int* error) {
  if (size == 0) return 0;
  if (Waiting()) return static_cast<long>(HandOut(buffer, size));
  // A failed allocation leaves memory_ null, and the next small receive tries again.
  if (size < kSize && memory_ == nullptr) memory_.reset(new (std::nothrow) char[kSize]);
  // A receive as large as the buffer gains nothing from it; without memory the
  // socket serves each receive itself.
  if (size >= kSize || memory_ == nullptr) {
    long got;
    do {
      got = sys::Receive(socket_, buffer, size);
    } while (got == -1 && errno == EINTR);
    if (got == -1) *error = errno;
    return got;
  }
  long got;
  do {
    got = sys::Receive(socket_, memory_.get(), kSize);
  } while (got == -1 && errno == EINTR);
  if (got <= 0) {
    if (got == -1) *error = errno;
    return got;
  }
  // If 10000 bytes came and each call asks for 4000, three calls return 4000, 4000 and 2000; the
  // fourth goes to the socket.
  begin_ = 0;
  end_ = static_cast<size_t>(got);
  return static_cast<long>(HandOut(buffer, size));
}

size_t ReceiveBuffer::Copy(void* buffer, size_t size) const {
  const size_t n = std::min(size, end_ - begin_);
  // Until a receive allocates it, memory_ is null, which memcpy must not get even for zero bytes.
  if (n != 0) std::memcpy(buffer, memory_.get() + begin_, n);
  return n;
}

}  // namespace xmlenum::hostlib

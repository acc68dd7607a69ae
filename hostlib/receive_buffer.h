// One connection's bytes between the socket and the driver. The driver asks for a
// little under 4 KiB a call; each of those would be a system call of its own. When
// the buffer is empty, one receive takes all that has arrived (up to the buffer's
// size), and the driver's receives are served from it until it is empty again.
// Would-blocks, the peer's close and failures come from the socket itself, so they
// reach the caller after every byte that came before them.
#ifndef XMLENUM_HOSTLIB_RECEIVE_BUFFER_H
#define XMLENUM_HOSTLIB_RECEIVE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace xmlenum::hostlib {

class ReceiveBuffer {
 public:
  // Measured against 256 and 512 KiB on large loopback answers: a little faster, for
  // half a MiB more at most (pages are touched only as bytes arrive).
  static constexpr size_t kSize = 1024 * 1024;

  explicit ReceiveBuffer(int32_t socket) : socket_(socket) {}

  // As the socket's own receive: bytes (at most size), 0 once the peer has closed,
  // or -1 with *error set (EWOULDBLOCK and the rest).
  long Receive(void* buffer, size_t size, int* error);
  // True while received bytes wait to be handed out.
  bool Waiting() const { return begin_ < end_; }
  // Copies up to size waiting bytes and leaves them waiting; answers how many.
  size_t Copy(void* buffer, size_t size) const;
  // Whether the memory is taken (it is, from the first receive it served).
  bool Allocated() const { return memory_ != nullptr; }

 private:
  size_t HandOut(void* buffer, size_t size);

  const int32_t socket_;
  std::unique_ptr<char[]> memory_;
  size_t begin_ = 0;  // the waiting bytes are [begin_, end_)
  size_t end_ = 0;
};

}  // namespace xmlenum::hostlib

#endif  // XMLENUM_HOSTLIB_RECEIVE_BUFFER_H

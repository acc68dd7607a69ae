#include "hostlib/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "hostlib/socket_system.h"

namespace xmlenum::hostlib {

namespace {

constexpr size_t kStep = 64 * 1024;
constexpr size_t kLeast = 16 * 1024;
// How long one side waits for the other without sleeping. The other side's next step
// mostly comes within microseconds, but the caller's thread stalls for up to half a
// millisecond at times (a first touch of fresh memory can take that long). A thread
// that went to sleep meanwhile takes as long again to wake, and the other side then
// waits for it.
constexpr auto kSpin = std::chrono::milliseconds(2);
// How long the helper waits for more bytes before it leaves the socket to the caller.
constexpr int kLingerMs = 1;
// The helper starts once a connection has delivered this much: a short answer is
// over before a thread would pay for itself.
constexpr uint64_t kHelperAfter = 256 * 1024;

template <typename Done>
bool SpinUntil(Done done) {
  const auto until = sys::Clock::now() + kSpin;
  for (unsigned i = 0;; ++i) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 63) == 63 && sys::Clock::now() >= until) return done();
  }
}

}  // namespace

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  if (helper_.joinable()) helper_.join();
}

size_t ReadAhead::Room() const {
  const uint64_t filled = filled_.load();
  const size_t at = static_cast<size_t>(filled % kRingSize);
  const size_t free = kRingSize - static_cast<size_t>(filled - taken_.load());
  return std::min({free, kRingSize - at, kStep});
}

bool ReadAhead::HasRoom() const {
  const size_t toEnd = kRingSize - static_cast<size_t>(filled_.load() % kRingSize);
  return Room() >= std::min(kLeast, toEnd);
}

size_t ReadAhead::TakeOut(char* to, size_t size) {
  const uint64_t taken = taken_.load();
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, filled_.load() - taken));
  const size_t at = static_cast<size_t>(taken % kRingSize);
  const size_t first = std::min(n, kRingSize - at);
  std::memcpy(to, ring_.get() + at, first);
  std::memcpy(to + first, ring_.get(), n - first);
  return n;
}

size_t ReadAhead::HandOut(char* to, size_t size) {
  const size_t n = TakeOut(to, size);
  taken_ += n;
  delivered_ += n;
  return n;
}

void ReadAhead::StartIfRoom() {
  if (busy_ || ended_ || failure_ != 0 || alone_ || delivered_ < kHelperAfter ||
      kRingSize - (filled_ - taken_) < kStep)
    return;
  busy_ = true;
  if (helper_.joinable()) {
    changed_.notify_all();
    return;
  }
  if (!sys::ManyProcessors()) {
    // On one processor the two would only take turns, and spin in each other's way.
    busy_ = false;
    alone_ = true;
    return;
  }
  try {
    helper_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the ring still serves small receives from large ones.
    busy_ = false;
    alone_ = true;
  }
}

void ReadAhead::AwaitHelper(std::unique_lock<std::mutex>& hold) {
  auto ready = [this] {
    return !busy_.load() || filled_.load() > taken_.load() || lingering_.load();
  };
  if (ready()) return;
  hold.unlock();
  SpinUntil(ready);
  hold.lock();
  changed_.wait(hold, ready);
}

long ReadAhead::Receive(void* buffer, size_t size, int* error) {
  // Waiting bytes are handed out without the lock: the helper only ever adds behind
  // them, and takes room only once they are counted as taken.
  if (size != 0 && filled_.load() > taken_.load()) {
    const size_t n = HandOut(static_cast<char*>(buffer), size);
    if (!busy_.load() && kRingSize - (filled_.load() - taken_.load()) >= kStep) {
      std::lock_guard<std::mutex> hold(lock_);
      StartIfRoom();
    }
    return static_cast<long>(n);
  }
  std::unique_lock<std::mutex> hold(lock_);
  AwaitHelper(hold);
  if (filled_ > taken_) {
    const size_t n = HandOut(static_cast<char*>(buffer), size);
    StartIfRoom();
    return static_cast<long>(n);
  }
  if (failure_ != 0) {
    *error = failure_;
    failure_ = 0;
    return -1;
  }
  if (ended_) return 0;
  if (busy_) {
    // The helper waits for the next bytes itself; nothing has arrived.
    *error = EWOULDBLOCK;
    return -1;
  }
  // Nothing waits and the helper is idle: the socket itself answers, as without a ring.
  const bool small = size != 0 && size < kStep;
  if (small && ring_ == nullptr) ring_.reset(new (std::nothrow) char[kRingSize]);
  if (!small || ring_ == nullptr) {
    hold.unlock();
    const long got = sys::Receive(socket_, buffer, size);
    if (got == -1) *error = errno;
    return got;
  }
  taken_ = 0;
  filled_ = 0;
  const long got = sys::Receive(socket_, ring_.get(), kStep);
  if (got == -1) {
    *error = errno;
    return -1;
  }
  if (got == 0) {
    ended_ = true;
    return 0;
  }
  filled_ = static_cast<uint64_t>(got);
  const size_t n = HandOut(static_cast<char*>(buffer), size);
  StartIfRoom();
  return static_cast<long>(n);
}

bool ReadAhead::Ready() {
  std::unique_lock<std::mutex> hold(lock_);
  AwaitHelper(hold);
  return filled_ > taken_ || ended_ || failure_ != 0;
}

size_t ReadAhead::Copy(void* buffer, size_t size) {
  std::lock_guard<std::mutex> hold(lock_);
  return filled_ > taken_ ? TakeOut(static_cast<char*>(buffer), size) : 0;
}

void ReadAhead::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return busy_ || stop_; });
    if (stop_) return;
    while (!stop_) {
      if (!HasRoom()) {
        // The caller is behind: it frees room as it takes bytes.
        hold.unlock();
        const bool room = SpinUntil([this] { return HasRoom() || stop_.load(); });
        hold.lock();
        if (!room) break;
        continue;
      }
      const size_t room = Room();
      char* at = ring_.get() + filled_ % kRingSize;
      hold.unlock();
      long got = sys::ReceiveNow(socket_, at, room);
      int error = errno;
      if (got == -1 && (error == EWOULDBLOCK || error == EAGAIN)) {
        {
          std::lock_guard<std::mutex> waiting(lock_);
          lingering_ = true;
        }
        changed_.notify_all();
        const bool more = sys::WaitFor(socket_, POLLIN, kLingerMs) == 1;
        lingering_ = false;
        if (more) {
          got = sys::ReceiveNow(socket_, at, room);
          error = errno;
        }
      }
      hold.lock();
      if (got > 0) {
        filled_ += static_cast<uint64_t>(got);
        changed_.notify_all();
        continue;
      }
      if (got == 0) {
        ended_ = true;
      } else if (error == EINTR) {
        continue;
      } else if (error != EWOULDBLOCK && error != EAGAIN) {
        failure_ = error;
      }
      break;
    }
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace xmlenum::hostlib

// Bytes taken off a plain connection ahead of the driver's asking. While the driver
// works on what it was handed, a helper thread moves what has arrived from the socket
// into a ring, so the kernel's copy and the window updates the peer waits for happen
// beside the driver's work instead of inside its receives. The helper only ever takes
// what is there: when the ring is empty the caller's receive goes to the socket
// itself, so would-blocks, the peer's close and failures reach it as they would
// without the ring, after every byte that came before them.
#ifndef XMLENUM_HOSTLIB_READ_AHEAD_H
#define XMLENUM_HOSTLIB_READ_AHEAD_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace xmlenum::hostlib {

class ReadAhead {
 public:
  // The ring's size: room for the helper to stay a few receives ahead of the driver,
  // which takes a little under 4 KiB a call.
  static constexpr size_t kRingSize = 192 * 1024;

  explicit ReadAhead(int32_t socket) : socket_(socket) {}
  ~ReadAhead();  // the helper is stopped before the ring goes
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // As the socket's own receive: bytes (at most size), 0 once the peer has closed,
  // or -1 with *error set (EWOULDBLOCK and the rest).
  long Receive(void* buffer, size_t size, int* error);
  // True while bytes, or the peer's close, wait in the ring.
  bool Ready();
  // Copies up to size waiting bytes and leaves them waiting; answers how many.
  size_t Copy(void* buffer, size_t size);

 private:
  void Run();
  // Sets the helper filling (starting it the first time) when it may run and has room
  // for a receive. Called with the lock held.
  void StartIfRoom();
  // The ring's free bytes from where the next byte goes, up to the ring's end and to
  // one receive's worth.
  size_t Room() const;
  bool HasRoom() const;                   // enough room for one receive worth making
  size_t TakeOut(char* to, size_t size);  // copies waiting bytes, leaves them waiting
  size_t HandOut(char* to, size_t size);  // copies them and counts them as taken
  // Waits, the lock held, until the helper has bytes for the caller or is idle.
  void AwaitHelper(std::unique_lock<std::mutex>& hold);

  const int32_t socket_;
  std::unique_ptr<char[]> ring_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Changed under the lock; read without it only to spin on.
  std::atomic<uint64_t> taken_{0};      // bytes handed out; the ring holds [taken_, filled_)
  std::atomic<uint64_t> filled_{0};     // bytes received into the ring
  std::atomic<bool> busy_{false};       // the helper is filling
  std::atomic<bool> lingering_{false};  // and waits for bytes that have not arrived
  bool ended_ = false;                  // the peer's close is behind the last byte
  int failure_ = 0;                     // a failure the helper met, behind the last byte
  std::atomic<bool> stop_{false};
  bool alone_ = false;      // no helper could be started
  uint64_t delivered_ = 0;  // bytes handed out since the connection opened
  std::thread helper_;
};

}  // namespace xmlenum::hostlib

#endif  // XMLENUM_HOSTLIB_READ_AHEAD_H

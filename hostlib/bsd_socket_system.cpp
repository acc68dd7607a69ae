// BSD sockets under the host library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "hostlib/socket_system.h"

namespace xmlenum::hostlib::sys {

bool Start() { return true; }

int32_t Open(int type, int protocol) { return socket(AF_INET, type | SOCK_CLOEXEC, protocol); }

void Close(int32_t socket) { close(socket); }

bool SetNonBlocking(int32_t socket, bool on) {
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags == -1) return false;
  return fcntl(socket, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != -1;
}

int Connect(int32_t socket, const sockaddr_in& to) {
  return connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

long Send(int32_t socket, const void* data, size_t size) {
  return send(socket, data, size, MSG_NOSIGNAL);
}

long Receive(int32_t socket, void* buffer, size_t size) { return recv(socket, buffer, size, 0); }

long ReceiveNow(int32_t socket, void* buffer, size_t size) {
  return recv(socket, buffer, size, MSG_DONTWAIT);
}

long Peek(int32_t socket, void* buffer, size_t size) {
  return recv(socket, buffer, size, MSG_PEEK | MSG_DONTWAIT);
}

int WaitFor(int32_t socket, short events, int milliseconds) {
  pollfd p{socket, events, 0};
  const int ready = poll(&p, 1, milliseconds);
  return ready > 0 ? 1 : ready;
}

int PendingError(int32_t socket) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

const char* ProgramName() { return program_invocation_short_name; }

bool ManyProcessors() {
#if defined(__linux__)
  // The processors the process may use, counted here: the C library's counters read
  // files, and map pages of it that a run otherwise never touches.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return true;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&set);
  unsigned count = 0;
  for (size_t i = 0; i < sizeof set && count < 2; ++i)
    count += static_cast<unsigned>(__builtin_popcount(bytes[i]));
  return count != 1;
#else
  return sysconf(_SC_NPROCESSORS_ONLN) != 1;
#endif
}

namespace {

using ClockRead = int (*)(clockid_t, timespec*);

// The kernel's own entry, where the loader knows it by name: the C library's wrapper
// sits in pages that a run otherwise never maps, and it is read for every receive.
ClockRead FindClockRead() {
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#if defined(__x86_64__)
  const char* object = "linux-vdso.so.1";
  const char* entry = "__vdso_clock_gettime";
#else
  const char* object = "linux-gate.so.1";
  const char* entry = sizeof(time_t) == 8 ? "__vdso_clock_gettime64" : "__vdso_clock_gettime";
#endif
  if (void* vdso = dlopen(object, RTLD_LAZY | RTLD_NOLOAD)) {
    void* read = dlsym(vdso, entry);
    dlclose(vdso);
    if (read != nullptr) return reinterpret_cast<ClockRead>(read);
  }
#endif
  return clock_gettime;
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  static const ClockRead read = FindClockRead();
  timespec t{};
  read(CLOCK_MONOTONIC, &t);
  return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

}  // namespace xmlenum::hostlib::sys

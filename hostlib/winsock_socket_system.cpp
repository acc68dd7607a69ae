// Windows Sockets under the host library. Each failure's Windows Sockets number is
// put into errno under its errno name, for the socket table's one mapping.
#include <cstring>

#include "hostlib/socket_system.h"

namespace xmlenum::hostlib::sys {
namespace {

struct Cause {
  int windows;
  int posix;
};

// Searched from start to end by Failed; a number without a row here comes out as EINVAL.
const Cause kCauses[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, ESHUTDOWN},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAEHOSTDOWN, EHOSTDOWN},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
};

// Leaves the last failure's cause in errno; answers the failure value.
template <typename T>
T Failed(T value) {
  // Fetched before anything else can replace the thread's last error. errno starts as EINVAL and
  // is overwritten only when a row matches.
  const int windows = WSAGetLastError();
  errno = EINVAL;
  for (const Cause& c : kCauses) {
    if (c.windows == windows) errno = c.posix;
  }
  return value;
}

// Widening through uint32_t avoids sign extension in a 64-bit build: the stored value -2 becomes
// 0xFFFFFFFE, not 0xFFFFFFFFFFFFFFFE.
SOCKET Handle(int32_t socket) { return static_cast<SOCKET>(static_cast<uint32_t>(socket)); }

}  // namespace

// The static holds -1 until the first call, then 1 or 0 for good, so WSAStartup is called once and
// a failure is not retried.
bool Start() {
  static int started = -1;
  if (started == -1) {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 1 : 0;
    if (started == 0) errno = ENETDOWN;
  }
  return started == 1;
}

int32_t Open(int type, int protocol) {
  if (!Start()) return -1;
  // The flag keeps child processes from inheriting the socket, which would otherwise hold the
  // connection open after Close here.
  const SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Failed(-1);
  // Windows handles carry only 32 significant bits, so the narrowing loses nothing and Handle can
  // restore the value.
  return static_cast<int32_t>(s);
}

void Close(int32_t socket) { closesocket(Handle(socket)); }

bool SetNonBlocking(int32_t socket, bool on) {
  u_long value = on ? 1 : 0;
  if (ioctlsocket(Handle(socket), static_cast<long>(FIONBIO), &value) != 0) return Failed(false);
  return true;
}

int Connect(int32_t socket, const sockaddr_in& to) {
  if (connect(Handle(socket), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) return 0;
  // Called for its effect on errno, which the test below reads; the returned value is not needed.
  Failed(-1);
  // A non-blocking connect under way says "would block" here.
  if (errno == EWOULDBLOCK) errno = EINPROGRESS;
  return -1;
}

long Send(int32_t socket, const void* data, size_t size) {
  // send takes an int length, so a request of 3,000,000,000 bytes is offered as 2,147,483,647. The
  // caller has to go by the returned count and send the rest itself.
  const int length = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  const int sent = send(Handle(socket), static_cast<const char*>(data), length, 0);
  return sent == SOCKET_ERROR ? Failed(-1L) : sent;
}

long Receive(int32_t socket, void* buffer, size_t size) {
  const int length = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  const int got = recv(Handle(socket), static_cast<char*>(buffer), length, 0);
  // A 0 from recv, the peer's orderly close, passes through unchanged and leaves errno alone.
  return got == SOCKET_ERROR ? Failed(-1L) : got;
}

// The driver has made the socket non-blocking by the time anything is peeked.
long Peek(int32_t socket, void* buffer, size_t size) {
  const int length = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  // MSG_PEEK leaves the bytes queued, so the next Receive gets them again.
  const int got = recv(Handle(socket), static_cast<char*>(buffer), length, MSG_PEEK);
  return got == SOCKET_ERROR ? Failed(-1L) : got;
}

// select, not WSAPoll: only select reports a connect that failed (in the exception
// set) on every version of Windows.
int WaitFor(int32_t socket, short events, int milliseconds) {
  // Answers 1 when something is ready, 0 on a time-out and -1 with errno set. `events` must
  // include POLLIN or POLLOUT, since Winsock's select rejses a call with three empty sets.
  fd_set reads, writes, failures;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&failures);
  const SOCKET s = Handle(socket);
  if ((events & POLLIN) != 0) FD_SET(s, &reads);
  if ((events & POLLOUT) != 0) {
    FD_SET(s, &writes);
    FD_SET(s, &failures);
  }
  timeval limit{};
  // 1500 ms becomes 1 s and 500,000 µs. Zero leaves the limit at zero, which polls once, and a
  // negative value passes null below and waits without limit.
  if (milliseconds > 0) {
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
  }
  const int ready = select(0, &reads, &writes, &failures, milliseconds < 0 ? nullptr : &limit);
  if (ready == SOCKET_ERROR) return Failed(-1);
  // A failed connect also counts as ready, so a 1 after waiting for POLLOUT does not prove
  // success; PendingError tells the two apart.
  return ready > 0 ? 1 : 0;
}

// Hands back the errno value as its result, 0 when nothing is pending. Reading SO_ERROR also
// clears it, so a second call does not see the same failure.
int PendingError(int32_t socket) {
  int error = 0;
  int length = sizeof(error);
  if (getsockopt(Handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
      0) {
    error = WSAGetLastError();
  }
  if (error == 0) return 0;
  // Failed takes its number from the thread's last error, so the one read from the socket is put
  // there first: WSAECONNREFUSED then comes back as ECONNREFUSED.
  WSASetLastError(error);
  Failed(0);
  return errno;
}

const char* ProgramName() {
  static char name[MAX_PATH] = "";
  if (name[0] == '\0') {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
    const char* start = path;
    for (DWORD i = 0; i < n && i < sizeof(path); ++i) {
      if (path[i] == '\\' || path[i] == '/') start = path + i + 1;
    }
    // A result that fills the buffer means the path was cut off, so it counts as no name, like a
    // failed call. For C:\bin\Tool.EXE, start points at the T and length is 8.
    size_t length = n == 0 || n >= sizeof(path) ? 0 : static_cast<size_t>(path + n - start);
    // Drops the extension in any letter case, so Tool.EXE becomes Tool. A file called just .exe
    // has length 4 and keeps its name.
    if (length > 4 && _stricmp(start + length - 4, ".exe") == 0) length -= 4;
    // The fallback is not stored in `name`, so the next call looks the path up again.
    if (length == 0) return "xmlenum";
    std::memcpy(name, start, length);
    name[length] = '\0';
  }
  return name;
}

}  // namespace xmlenum::hostlib::sys

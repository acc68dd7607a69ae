// The system's sockets under the host library: BSD sockets or Windows Sockets. Either
// way a failure leaves its cause in errno, in the errno names, so that the socket
// table maps causes to Windows Sockets numbers in one place for both.
#ifndef XMLENUM_HOSTLIB_SOCKET_SYSTEM_H
#define XMLENUM_HOSTLIB_SOCKET_SYSTEM_H

#ifdef _WIN32
#include <winsock2.h>  // and windows.h after it
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// Causes the C runtime has no errno name for.
#ifndef EHOSTDOWN
#define EHOSTDOWN WSAEHOSTDOWN
#endif
#ifndef ESHUTDOWN
#define ESHUTDOWN WSAESHUTDOWN
#endif
#endif

namespace xmlenum::hostlib::sys {

// Starts the socket system for the process, once; false (errno set) when it cannot.
bool Start();
// A socket of the given type (SOCK_STREAM, SOCK_DGRAM) over IPv4, not inherited by
// child processes; -1 on failure.
int32_t Open(int type, int protocol);
void Close(int32_t socket);
// Non-blocking mode on or off; false on failure.
bool SetNonBlocking(int32_t socket, bool on);
// 0, or -1 on failure (EINPROGRESS for a non-blocking connect under way).
int Connect(int32_t socket, const sockaddr_in& to);
// Bytes moved, or -1 on failure; a send to a closed peer never raises a signal.
long Send(int32_t socket, const void* data, size_t size);
long Receive(int32_t socket, void* buffer, size_t size);
// Bytes that have arrived, copied and left on the socket; never waits.
long Peek(int32_t socket, void* buffer, size_t size);
// Waits until one socket is ready as asked (POLLIN, POLLOUT) or the time is up:
// 1 ready, 0 time up, -1 failure.
int WaitFor(int32_t socket, short events, int milliseconds);
// The cause a failed non-blocking connect left on the socket, 0 for none.
int PendingError(int32_t socket);

// The running program's short name, for the warnings the library prints.
const char* ProgramName();

// The steady clock that times the library's waits and deadlines.
using Clock = std::chrono::steady_clock;

}  // namespace xmlenum::hostlib::sys

#endif  // XMLENUM_HOSTLIB_SOCKET_SYSTEM_H

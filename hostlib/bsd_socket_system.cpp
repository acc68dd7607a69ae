// BSD sockets under the host library.
#include <fcntl.h>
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

}  // namespace xmlenum::hostlib::sys

#include "hostlib/socket_slots.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "hostlib/attempts.h"
#include "hostlib/proxy.h"
#include "hostlib/receive_buffer.h"
#include "hostlib/socket_system.h"
#include "hostlib/tls_glue.h"

namespace xmlenum::hostlib {
namespace {

using sys::Clock;

constexpr size_t kNameLimit = XMLENUM_HOST_TEXT_LIMIT - 1;

struct Socket {
  std::string peer;                 // "a.b.c.d:port" once a connect was asked
  uint64_t attempt = 0;             // id of its attempt, 0 before any connect
  bool wantsTls = false;            // connected while TLS was on
  tls::Session* session = nullptr;  // once its TLS handshake succeeded
  // A plain connection's received bytes, made at its first receive.
  std::unique_ptr<ReceiveBuffer> received;
};

struct SlotState {
  std::map<int32_t, Socket> sockets;
  // The record of the socket last looked up: the driver makes call after call on one.
  int32_t foundSocket = -1;
  Socket* found = nullptr;
  std::map<uint32_t, std::string> names;  // address (network order bytes) -> name
  Policy policy;
  slots::Limits limits;
  Clock::time_point deadline;
  int32_t lastError = 0;
  int32_t waitingSocket = -1;  // socket whose last receive would block
  std::string stalledPeer;     // its peer; outlives the socket, for the user's message
  // Names handed to SubmitHostName this run, oldest first.
  std::vector<std::string> submittedNames;
};

SlotState& State() {
  static SlotState state;
  return state;
}

uint32_t AddressKey(const uint8_t address[4]) {
  uint32_t key;
  std::memcpy(&key, address, 4);
  return key;
}

// errno to Windows Sockets numbers, here and nowhere else.
int32_t MapErrno(int error) {
  switch (error) {
    case EWOULDBLOCK:
      return 10035;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
      return 10035;
#endif
    case EINTR:
      return 10004;
    case EBADF:
      return 10038;
    case ENOTSOCK:
      return 10038;
    case EACCES:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
      return 10024;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case EMSGSIZE:
      return 10040;
    case EPROTONOSUPPORT:
      return 10043;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    case ENOBUFS:
      return 10055;
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case EPIPE:
      return 10058;
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    // Anything else reads as "invalid argument": never as would-block, whatever errno is.
    default:
      return 10022;
  }
}

Socket* FindSocket(SlotState& s, int32_t socket) {
  if (s.found != nullptr && socket == s.foundSocket) return s.found;
  auto it = s.sockets.find(socket);
  if (it == s.sockets.end()) return nullptr;
  s.foundSocket = socket;
  s.found = &it->second;
  return s.found;
}

const char* PeerOf(const SlotState& s, int32_t socket) {
  auto it = s.sockets.find(socket);
  if (it == s.sockets.end() || it->second.peer.empty()) return "the service";
  return it->second.peer.c_str();
}

uint64_t AttemptOf(SlotState& s, int32_t socket) {
  Socket* record = FindSocket(s, socket);
  return record == nullptr ? 0 : record->attempt;
}

XmlenumHostOutcome OutcomeOf(int error) {
  switch (error) {
    case ECONNREFUSED:
      return XMLENUM_HOST_REFUSED;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return XMLENUM_HOST_UNREACHABLE;
    case ETIMEDOUT:
      return XMLENUM_HOST_CONNECT_TIMEOUT;
    case ECONNRESET:
      return XMLENUM_HOST_RESET;
    case EPIPE:
    case ESHUTDOWN:
      return XMLENUM_HOST_CLOSED_BY_PEER;
    default:
      return XMLENUM_HOST_FAILED;
  }
}

// A socket failure in words, for the user.
std::string FailureWords(const char* peer, int error) {
  switch (error) {
    case ECONNREFUSED:
      return std::string("connection to ") + peer + " refused";
    case ECONNRESET:
      return std::string("connection to ") + peer + " reset by peer";
    case ETIMEDOUT:
      return std::string("connection to ") + peer + " timed out";
    case EPIPE:
    case ESHUTDOWN:
      return std::string("connection to ") + peer + " closed by peer";
    case EHOSTUNREACH:
      return std::string("host of ") + peer + " unreachable";
    case ENETUNREACH:
      return std::string("network of ") + peer + " unreachable";
    default:
      return std::string("connection to ") + peer + " failed: " + std::strerror(error);
  }
}

void RecordFailure(SlotState& s, int32_t socket, int error) {
  s.lastError = MapErrno(error);
  record::End(AttemptOf(s, socket), OutcomeOf(error), s.lastError,
              FailureWords(PeerOf(s, socket), error));
}

// The peer as messages name it: "name (a.b.c.d:port)" when its address has a name.
std::string NamedPeer(const SlotState& s, int32_t socket) {
  const std::string peer = PeerOf(s, socket);
  in_addr address{};
  if (inet_pton(AF_INET, peer.substr(0, peer.find(':')).c_str(), &address) != 1) return peer;
  uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  const char* name = slots::NameOf(bytes);
  return name != nullptr ? std::string(name) + " (" + peer + ")" : peer;
}

// A TLS failure inside an established session, while `doing` ("receiving the answer").
void RecordSessionFailure(SlotState& s, int32_t socket, const char* doing,
                          const std::string& detail) {
  s.lastError = MapErrno(ECONNABORTED);
  const uint64_t attempt = AttemptOf(s, socket);
  record::NoteTlsDetail(attempt, detail);
  record::End(attempt, XMLENUM_HOST_TLS_FAILED, s.lastError,
              "TLS with " + NamedPeer(s, socket) + " failed after the handshake, while " + doing +
                  ": " + detail);
}

const char* ConnectOutcome(int error) {
  switch (error) {
    case 0:
      return "ok";
    case ECONNREFUSED:
      return "refused";
    case ETIMEDOUT:
      return "timed out";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "unreachable";
    default:
      return std::strerror(error);
  }
}

// --- The overall bound ---

bool Bounded(const SlotState& s) { return s.limits.maxTimeMs != 0; }

int RemainingMs(const SlotState& s) {
  if (!Bounded(s)) return INT32_MAX;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
}

bool PastDeadline(const SlotState& s) { return Bounded(s) && Clock::now() >= s.deadline; }

// A limit of its own for one step, cut short by the overall bound; *cut tells whether
// the bound is what ends it.
int StepLimit(const SlotState& s, uint32_t ownMs, bool* cut) {
  int limit = static_cast<int>(std::min<uint32_t>(ownMs, INT32_MAX));
  *cut = Bounded(s) && RemainingMs(s) < limit;
  if (*cut) limit = RemainingMs(s);
  return limit;
}

// Fails the call with the time-out number and tells the user which bound ran out.
int32_t DeadlineFailure(SlotState& s, int32_t socket, const char* call) {
  s.lastError = MapErrno(ETIMEDOUT);
  std::string peer = PeerOf(s, socket);
  record::EndAtMaxTime(AttemptOf(s, socket), s.lastError,
                       "no complete answer from " + peer + " within the maximum time of " +
                           std::to_string(s.limits.maxTimeMs) + " ms");
  record::TraceLine("%s %s -> maximum time of %u ms passed", call, peer.c_str(),
                    static_cast<unsigned>(s.limits.maxTimeMs));
  return -1;
}

// --- Names the service gave ---

bool ResolvesTo(const std::string& name, const uint8_t address[4]) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (addrinfo* ai = list; ai != nullptr && !found; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    sockaddr_in to;
    std::memcpy(&to, ai->ai_addr, sizeof(to));
    found = std::memcmp(&to.sin_addr, address, 4) == 0;
  }
  freeaddrinfo(list);
  return found;
}

// A TLS connection to an address with no name, when this run's answers named a server
// by DNS name: the driver resolved that name itself, and the certificate is to be
// checked against it. The name is remembered for the address when it resolves to it:
// named for this port in a negotiation answer, else handed to SubmitHostName.
const char* LearnGivenName(SlotState& s, const uint8_t address[4], uint16_t port) {
  std::vector<std::string> names = record::NamesGivenFor(port);
  names.insert(names.end(), s.submittedNames.rbegin(), s.submittedNames.rend());
  for (const std::string& name : names) {
    in_addr dotted{};
    if (name.empty() || inet_pton(AF_INET, name.c_str(), &dotted) == 1) continue;
    if (!ResolvesTo(name, address)) continue;
    RememberName(address, name);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, address, text, sizeof text);
    record::TraceLine("name %s for %s, as the service gave it", name.c_str(), text);
    return slots::NameOf(address);
  }
  return nullptr;
}

// Blocking from the driver's view, but bounded: non-blocking connect, then poll.
int ConnectBounded(int fd, const sockaddr_in& to, int limitMs) {
  if (!sys::SetNonBlocking(fd, true)) return errno;
  int error = 0;
  if (sys::Connect(fd, to) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      int ready;
      do {
        ready = sys::WaitFor(fd, POLLOUT, limitMs);
      } while (ready == -1 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        error = sys::PendingError(fd);
      }
    }
  }
  sys::SetNonBlocking(fd, false);
  return error;
}

// The handshake on a socket whose TCP connect succeeded; 0, or -1 with the
// failure on record and the socket left for the driver to close.
int32_t StartTls(SlotState& s, int32_t socket, Socket& sock, const uint8_t address[4]) {
  bool cutByDeadline = false;
  const int limit = StepLimit(s, s.limits.handshakeMs, &cutByDeadline);
  tls_glue::Connected c = tls_glue::Handshake(sock.attempt, socket, sock.peer, address,
                                              slots::NameOf(address), limit, cutByDeadline);
  sock.session = c.session;
  if (c.session != nullptr) return 0;
  if (c.pastDeadline) return DeadlineFailure(s, socket, "tls handshake with");
  s.lastError = MapErrno(c.error);
  record::End(sock.attempt, XMLENUM_HOST_TLS_FAILED, s.lastError,
              c.socketFailed ? FailureWords(sock.peer.c_str(), c.error) : c.failure);
  return -1;
}

// The connect through the proxy: a tunnel to the service named as the host knows
// it, then TLS through the tunnel; what the driver sees is as of a direct connect.
int32_t ConnectViaProxy(SlotState& s, int32_t socket, Socket& sock, const uint8_t address[4],
                        const std::string& host, uint16_t port, int limit, bool cutByDeadline) {
  proxy::Tunnel t = proxy::Open(
      socket, host + ":" + std::to_string(port), sock.peer, limit, cutByDeadline,
      [socket](const sockaddr_in& to, int ms) { return ConnectBounded(socket, to, ms); });
  if (t.pastDeadline) return DeadlineFailure(s, socket, "connect");
  if (t.outcome != XMLENUM_HOST_OPEN) {
    s.lastError = MapErrno(t.error);
    record::End(sock.attempt, t.outcome, s.lastError, t.failure);
    return -1;
  }
  sock.wantsTls = tls_glue::On();
  if (sock.wantsTls && StartTls(s, socket, sock, address) != 0) return -1;
  record::ClearFailure();
  s.stalledPeer.clear();
  return 0;
}

// --- QDXASOCK ---

int32_t ProbeSocketType(int32_t family, int32_t type, int32_t protocol) {
  if (family != 2) return 0;
  int kind = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
  if (kind == -1) return 0;
  int fd = sys::Open(kind, protocol);
  if (fd == -1) return 0;
  sys::Close(fd);
  return 1;
}

int32_t CreateSocket(int32_t family, int32_t type, int32_t protocol) {
  SlotState& s = State();
  if (family != 2 || type != 1) {
    s.lastError = MapErrno(EAFNOSUPPORT);
    return -1;
  }
  int fd = sys::Open(SOCK_STREAM, protocol);
  if (fd == -1) {
    RecordFailure(s, -1, errno);
    record::TraceLine("create socket -> failed");
    return -1;
  }
  s.sockets[fd] = Socket();
  return fd;
}

int32_t ConnectSocket(int32_t socket, const void* address, int32_t length) {
  SlotState& s = State();
  auto it = s.sockets.find(socket);
  if (it == s.sockets.end() || address == nullptr || length < 16) {
    s.lastError = MapErrno(address == nullptr || length < 16 ? EFAULT : ENOTSOCK);
    return -1;
  }
  Socket& sock = it->second;
  // Windows Sockets layout: 16-bit family (little-endian), port and address in network order.
  const auto* bytes = static_cast<const uint8_t*>(address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_port, bytes + 2, 2);
  std::memcpy(&to.sin_addr, bytes + 4, 4);
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof dotted);
  sock.peer = std::string(dotted) + ":" + std::to_string(ntohs(to.sin_port));
  const char* name = slots::NameOf(bytes + 4);
  if (name == nullptr && tls_glue::On()) name = LearnGivenName(s, bytes + 4, ntohs(to.sin_port));
  sock.attempt = record::Start(sock.peer, name != nullptr ? name : "");
  s.waitingSocket = -1;
  if (PastDeadline(s)) return DeadlineFailure(s, socket, "connect");
  bool cutByDeadline = false;
  const int limit = StepLimit(s, s.limits.connectMs, &cutByDeadline);
  const std::string host = name != nullptr ? name : dotted;
  if (proxy::Applies(host))
    return ConnectViaProxy(s, socket, sock, bytes + 4, host, ntohs(to.sin_port), limit,
                           cutByDeadline);
  int error = ConnectBounded(socket, to, limit);
  if (error == ETIMEDOUT && cutByDeadline) return DeadlineFailure(s, socket, "connect");
  record::TraceLine("connect %s -> %s", sock.peer.c_str(), ConnectOutcome(error));
  if (error != 0) {
    RecordFailure(s, socket, error);
    return -1;
  }
  sock.wantsTls = tls_glue::On();
  if (sock.wantsTls && StartTls(s, socket, sock, bytes + 4) != 0) return -1;
  record::ClearFailure();
  s.stalledPeer.clear();
  return 0;
}

int32_t SendSocket(int32_t socket, const void* data, int32_t length, int32_t /*flags*/) {
  SlotState& s = State();
  if (length < 0) {
    s.lastError = MapErrno(EINVAL);
    return -1;
  }
  if (PastDeadline(s)) return DeadlineFailure(s, socket, "send to");
  Socket* record = FindSocket(s, socket);
  long sent;
  int error = 0;
  if (record != nullptr && record->wantsTls) {
    // Nothing goes out in the clear on a connection meant for TLS.
    if (record->session == nullptr) {
      s.lastError = MapErrno(ENOTCONN);
      return -1;
    }
    const int limit = std::min(static_cast<int>(std::min<uint32_t>(s.limits.connectMs, INT32_MAX)),
                               RemainingMs(s));
    bool tlsFailed = false;
    std::string detail;
    sent = tls_glue::Send(record->session, data, static_cast<size_t>(length), limit, &error,
                          &tlsFailed, &detail);
    if (tlsFailed) {
      RecordSessionFailure(s, socket, "sending the request", detail);
      record::TraceLine("send to %s -> %s", PeerOf(s, socket), detail.c_str());
      return -1;
    }
    if (sent == -1 && error == ETIMEDOUT && PastDeadline(s))
      return DeadlineFailure(s, socket, "send to");
  } else {
    do {
      sent = sys::Send(socket, data, static_cast<size_t>(length));
    } while (sent == -1 && errno == EINTR);
    if (sent == -1) error = errno;
  }
  if (sent == -1) {
    s.lastError = MapErrno(error);
    if (s.lastError != SocketErrorWouldBlock) RecordFailure(s, socket, error);
    record::TraceLine("send to %s -> %s", PeerOf(s, socket), std::strerror(error));
    return -1;
  }
  record::Sent(AttemptOf(s, socket), data, static_cast<size_t>(sent));
  if (s.waitingSocket == socket) s.waitingSocket = -1;
  record::TraceDetail("send %d bytes", static_cast<int>(sent));
  return static_cast<int32_t>(sent);
}

// One receive on the socket, from its buffer, or through its TLS session: bytes, 0
// when the peer closed, or -1 with errno-style *error; a TLS failure is put on
// record at once.
long ReceiveBytes(SlotState& s, int32_t socket, void* buffer, size_t size, int* error,
                  bool* tlsFailed) {
  Socket* record = FindSocket(s, socket);
  if (record == nullptr) {
    long got;
    do {
      got = sys::Receive(socket, buffer, size);
    } while (got == -1 && errno == EINTR);
    if (got == -1) *error = errno;
    return got;
  }
  if (!record->wantsTls) {
    if (record->received == nullptr) record->received = std::make_unique<ReceiveBuffer>(socket);
    return record->received->Receive(buffer, size, error);
  }
  if (record->session == nullptr) {
    *error = ENOTCONN;
    return -1;
  }
  std::string detail;
  const long got = tls_glue::Receive(record->session, buffer, size, error, tlsFailed, &detail);
  if (*tlsFailed) {
    RecordSessionFailure(s, socket, "receiving the answer", detail);
    record::TraceLine("receive from %s -> %s", PeerOf(s, socket), detail.c_str());
  }
  return got;
}

int32_t ReceiveSocket(int32_t socket, void* buffer, int32_t size, int32_t /*flags*/,
                      int32_t /*reserved*/) {
  SlotState& s = State();
  if (size < 0) {
    s.lastError = MapErrno(EINVAL);
    return -1;
  }
  if (PastDeadline(s)) return DeadlineFailure(s, socket, "receive from");
  int error = 0;
  bool tlsFailed = false;
  const long got = ReceiveBytes(s, socket, buffer, static_cast<size_t>(size), &error, &tlsFailed);
  if (tlsFailed) {
    s.waitingSocket = -1;
    return -1;
  }
  const uint64_t attempt = AttemptOf(s, socket);
  if (got == -1) {
    s.lastError = MapErrno(error);
    if (s.lastError == SocketErrorWouldBlock) {
      // A wait is one event: the first would-block and the pauses after it.
      if (s.waitingSocket != socket || !record::PausesPending()) record::TraceDetail("would block");
      s.waitingSocket = socket;
      s.stalledPeer = PeerOf(s, socket);
      record::WouldBlock(attempt);
      return -1;
    }
    s.waitingSocket = -1;
    RecordFailure(s, socket, error);
    record::TraceLine("receive from %s -> %s", PeerOf(s, socket), std::strerror(error));
    return -1;
  }
  s.waitingSocket = -1;
  s.stalledPeer.clear();
  if (got == 0) {
    record::PeerClosed(attempt,
                       std::string("connection to ") + PeerOf(s, socket) + " closed by peer");
    record::TraceDetail("closed");
    return 0;
  }
  record::Received(attempt, buffer, static_cast<size_t>(got));
  record::TraceDetail("receive %d bytes", static_cast<int>(got));
  return static_cast<int32_t>(got);
}

int32_t CloseSocket(int32_t socket) {
  SlotState& s = State();
  auto it = s.sockets.find(socket);
  if (it == s.sockets.end()) return -1;
  const Socket& sock = it->second;
  // What was received and not taken comes first; only past it is the socket looked into.
  record::Closed(sock.attempt, sock.wantsTls, [&sock, socket](char* to, size_t room) {
    size_t got = sock.received != nullptr ? sock.received->Copy(to, room) : 0;
    if (got < room && std::memchr(to, '\n', got) == nullptr) {
      const long more = sys::Peek(socket, to + got, room - got);
      if (more > 0) got += static_cast<size_t>(more);
    }
    return got;
  });
  tls::Close(it->second.session);
  if (s.found == &it->second) s.found = nullptr;
  s.sockets.erase(it);
  if (s.waitingSocket == socket) s.waitingSocket = -1;
  sys::Close(socket);
  record::TraceDetail("close socket %d", static_cast<int>(socket));
  return 0;
}

const char* AddressToName(const uint8_t* address4) {
  return address4 == nullptr ? nullptr : slots::NameOf(address4);
}

int32_t GetSystemSocket(int32_t socket) { return State().sockets.count(socket) != 0 ? socket : -1; }

int32_t ApplyConnectionSettings(void* /*settings*/, uint32_t* /*connectionMode*/,
                                const HostProc* /*pathTable*/, void* /*settingsTail*/,
                                int32_t /*reserved*/) {
  return State().policy.applyConnectionSettings;
}

int32_t GetLastSocketError() { return State().lastError; }

int32_t PreEnumerationCheck() { return State().policy.allowEnumeration ? 1 : 0; }

void* PreSelectionCheck() {
  SlotState& s = State();
  return s.policy.allowSelection ? static_cast<void*>(&s) : nullptr;
}

int32_t SubmitHostName(const char* hostName) {
  record::TraceLine("host name %s", hostName != nullptr ? hostName : "(none)");
  // Kept for the connects that follow; a few are enough.
  SlotState& s = State();
  if (hostName != nullptr && hostName[0] != '\0') {
    if (s.submittedNames.size() == 8) s.submittedNames.erase(s.submittedNames.begin());
    s.submittedNames.push_back(std::string(hostName).substr(0, kNameLimit));
  }
  return 0;
}

int32_t HostNameCheck() { return State().policy.hostNameCheck ? 1 : 0; }

// --- QDXOS ---

void SleepMilliseconds(int32_t milliseconds) {
  SlotState& s = State();
  if (milliseconds < 0) milliseconds = 0;
  // Never sleep past the overall bound: the next call reports it at once.
  const int wait = std::min(static_cast<int>(milliseconds), RemainingMs(s));
  // Bytes already received, or decrypted by a TLS session, are as ready as a
  // readable socket.
  bool ready = false;
  for (const auto& [fd, sock] : s.sockets)
    if ((sock.received != nullptr && sock.received->Waiting()) ||
        (sock.session != nullptr && tls::Pending(sock.session)))
      ready = true;
  if (ready) {
    // Ready now.
  } else if (s.waitingSocket != -1 && FindSocket(s, s.waitingSocket) != nullptr) {
    sys::WaitFor(s.waitingSocket, POLLIN, wait);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  record::TracePause(milliseconds);
}

void NoOperation() {}

// --- HostServices ---

int32_t BindLibrary(const char* name, int32_t /*reserved*/, const HostProc** table);

template <typename F>
HostProc Slot(F procedure) {
  return reinterpret_cast<HostProc>(procedure);
}

struct SocketSlots {
  HostProc slots[SockSlotCount];
};

SocketSlots MakeSocketSlots() {
  SocketSlots t{};
  for (HostProc& slot : t.slots) slot = &NoOperation;
  t.slots[SockSlotProbeSocketType] = Slot(&ProbeSocketType);
  t.slots[SockSlotCreateSocket] = Slot(&CreateSocket);
  t.slots[SockSlotConnectSocket] = Slot(&ConnectSocket);
  t.slots[SockSlotSendSocket] = Slot(&SendSocket);
  t.slots[SockSlotReceiveSocket] = Slot(&ReceiveSocket);
  t.slots[SockSlotCloseSocket] = Slot(&CloseSocket);
  t.slots[SockSlotAddressToName] = Slot(&AddressToName);
  t.slots[SockSlotGetSystemSocket] = Slot(&GetSystemSocket);
  t.slots[SockSlotApplyConnectionSettings] = Slot(&ApplyConnectionSettings);
  t.slots[SockSlotGetLastSocketError] = Slot(&GetLastSocketError);
  t.slots[SockSlotPreEnumerationCheck] = Slot(&PreEnumerationCheck);
  t.slots[SockSlotPreSelectionCheck] = Slot(&PreSelectionCheck);
  t.slots[SockSlotSubmitHostName] = Slot(&SubmitHostName);
  t.slots[SockSlotHostNameCheck] = Slot(&HostNameCheck);
  return t;
}

struct OsSlots {
  HostProc slots[OsSlotCount];
};

OsSlots MakeOsSlots() {
  OsSlots t{};
  for (HostProc& slot : t.slots) slot = &NoOperation;
  t.slots[OsSlotSleepMilliseconds] = Slot(&SleepMilliseconds);
  return t;
}

// Libraries the driver binds but never calls: a few harmless slots.
const HostProc kEmptyTable[8] = {&NoOperation, &NoOperation, &NoOperation, &NoOperation,
                                 &NoOperation, &NoOperation, &NoOperation, &NoOperation};

int32_t BindLibrary(const char* name, int32_t /*reserved*/, const HostProc** table) {
  if (table == nullptr || name == nullptr) return 1;
  const HostProc* found = nullptr;
  if (std::strcmp(name, XMLENUM_LIB_ASOCK) == 0) {
    found = SocketTable();
  } else if (std::strcmp(name, XMLENUM_LIB_OS) == 0) {
    found = OsTable();
  } else if (std::strcmp(name, XMLENUM_LIB_LOG) == 0 || std::strcmp(name, XMLENUM_LIB_CLIB) == 0 ||
             std::strcmp(name, XMLENUM_LIB_MEM) == 0 || std::strcmp(name, XMLENUM_LIB_PATH) == 0) {
    found = EmptyTable();
  }
  if (found == nullptr) return 1;
  *table = found;
  return 0;
}

}  // namespace

namespace slots {

void SetLimits(const Limits& limits) { State().limits = limits; }

void BeginRun() {
  SlotState& s = State();
  s.deadline = Clock::now() + std::chrono::milliseconds(s.limits.maxTimeMs);
  s.stalledPeer.clear();
  s.lastError = 0;
  s.submittedNames.clear();
}

const char* NameOf(const uint8_t address[4]) {
  const SlotState& s = State();
  auto it = s.names.find(AddressKey(address));
  return it == s.names.end() ? nullptr : it->second.c_str();
}

const std::string& StalledPeerText() { return State().stalledPeer; }

}  // namespace slots

const HostProc* SocketTable() {
  static const SocketSlots table = MakeSocketSlots();
  return table.slots;
}

const HostProc* OsTable() {
  static const OsSlots table = MakeOsSlots();
  return table.slots;
}

const HostProc* EmptyTable() { return kEmptyTable; }

const HostProc* HostServicesTable() {
  static const HostProc table[4] = {&NoOperation, &NoOperation, Slot(&BindLibrary), &NoOperation};
  return table;
}

void RememberName(const uint8_t address[4], const std::string& name) {
  State().names[AddressKey(address)] = name.substr(0, kNameLimit);
}

void ForgetNames() { State().names.clear(); }

void SetPolicy(const Policy& policy) { State().policy = policy; }

void SetMaxTime(uint32_t milliseconds) {
  SlotState& s = State();
  s.limits.maxTimeMs = milliseconds;
  s.deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
}

std::string StalledPeer() { return State().stalledPeer; }

void CloseAllSockets() {
  SlotState& s = State();
  while (!s.sockets.empty()) CloseSocket(s.sockets.begin()->first);
  s.waitingSocket = -1;
}

}  // namespace xmlenum::hostlib

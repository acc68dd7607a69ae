// The host's libraries over BSD sockets: socket table, pause, empty tables, binder,
// with tracing and the user-facing account of the last socket failure.
#include "hostlib/bsd_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace xmlenum::hostlib {
namespace {

// A connect that the network never answers must not hang the host for minutes.
constexpr int kConnectLimitMs = 10000;

// The one state behind the table procedures, which are plain functions with no context argument.
// The socket procedures leave here what later calls need: the error number for GetLastSocketError,
// the texts for the user's message, and the waiting socket that SleepMilliseconds polls. Nothing
// here is locked, so calls must not overlap.
struct HostState {
  // Also the register of sockets this host owns: ConnectSocket, CloseSocket and GetSystemSocket
  // refuse a number that is not a key here.
  std::map<int32_t, std::string> peers;      // open sockets -> "a.b.c.d:port" once connected
  std::map<uint32_t, std::string> names;     // address (network order bytes) -> name
  Policy policy;
  // A Windows Sockets number, not an errno. Success does not reset it, so it means something only
  // right after a call that failed.
  int32_t lastError = 0;
  std::FILE* trace = nullptr;
  // 10 ms pauses counted but not yet traced; FlushPauses turns them into one line.
  int32_t pauseRun = 0;
  std::string lastFailure;
  int32_t waitingSocket = -1;  // socket whose last receive would block
  std::string stalledPeer;     // its peer; outlives the socket, for the user's message
};

HostState& State() {
  static HostState state;
  return state;
}

// The key is only compared, never read as a number, so the machine's byte order does not matter.
// memcpy also spares the caller any alignment rule.
uint32_t AddressKey(const uint8_t address[4]) {
  uint32_t key;
  std::memcpy(&key, address, 4);
  return key;
}

// errno to Windows Sockets numbers, here and nowhere else.
int32_t MapErrno(int error) {
  switch (error) {
    case EWOULDBLOCK: return 10035;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two values differ; where they are equal, a second case with the same
    // value would be an error.
    case EAGAIN: return 10035;
#endif
    case EINTR: return 10004;
    case EBADF: return 10038;
    case ENOTSOCK: return 10038;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case EMSGSIZE: return 10040;
    case EPROTONOSUPPORT: return 10043;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: return 10058;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // Anything else reads as "invalid argument": never as would-block, whatever errno is.
    default: return 10022;
  }
}

// The count goes back to zero even with tracing off, so a trace switched on later does not start
// with old pauses. 37 pauses in a row come out as "paused 37 x 10 ms".
void FlushPauses(HostState& s) {
  if (s.pauseRun == 0) return;
  if (s.trace != nullptr) {
    if (s.pauseRun == 1)
      std::fprintf(s.trace, "pause 10 ms\n");
    else
      std::fprintf(s.trace, "paused %d x 10 ms\n", static_cast<int>(s.pauseRun));
  }
  s.pauseRun = 0;
}

template <typename... Args>
void Trace(HostState& s, const char* format, Args... args) {
  // Pending pauses are written first so that the trace keeps the order of events. This also ends
  // the run, which ReceiveSocket relies on to tell a new wait from a continuing one.
  FlushPauses(s);
  if (s.trace == nullptr) return;
  std::fprintf(s.trace, format, args...);
  std::fputc('\n', s.trace);
  std::fflush(s.trace);
}

// The pointer leads into the map entry, so use it before the socket is closed or connected again.
// Socket -1 and a socket not yet connected both read as "the service".
const char* PeerOf(const HostState& s, int32_t socket) {
  auto it = s.peers.find(socket);
  if (it == s.peers.end() || it->second.empty()) return "the service";
  return it->second.c_str();
}

void RecordFailure(HostState& s, int32_t socket, int error) {
  s.lastError = MapErrno(error);
  const char* peer = PeerOf(s, socket);
  switch (error) {
    case ECONNREFUSED: s.lastFailure = std::string("connection to ") + peer + " refused"; break;
    case ECONNRESET: s.lastFailure = std::string("connection to ") + peer + " reset by peer"; break;
    case ETIMEDOUT: s.lastFailure = std::string("connection to ") + peer + " timed out"; break;
    case EPIPE:
    case ESHUTDOWN:
      s.lastFailure = std::string("connection to ") + peer + " closed by peer";
      break;
    case EHOSTUNREACH: s.lastFailure = std::string("host of ") + peer + " unreachable"; break;
    case ENETUNREACH: s.lastFailure = std::string("network of ") + peer + " unreachable"; break;
    default:
      s.lastFailure = std::string("connection to ") + peer + " failed: " + std::strerror(error);
      break;
  }
}

const char* ConnectOutcome(int error) {
  switch (error) {
    case 0: return "ok";
    case ECONNREFUSED: return "refused";
    case ETIMEDOUT: return "timed out";
    case EHOSTUNREACH:
    case ENETUNREACH: return "unreachable";
    default: return std::strerror(error);
  }
}

// Blocking from the driver's view, but bounded: non-blocking connect, then poll.
int ConnectBounded(int fd, const sockaddr_in& to) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1) return errno;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    error = errno;
    // A connect broken off by a signal carries on in the background, so EINTR is waited for like
    // EINPROGRESS instead of connecting again.
    if (error == EINPROGRESS || error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&p, 1, kConnectLimitMs);
      } while (ready == -1 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        // Ready for writing means that the attempt has ended, not that it worked. SO_ERROR
        // replaces the EINPROGRESS held in error with 0 or the real cause.
        socklen_t length = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  // Puts the caller's blocking mode back on success and on failure alike; the non-blocking mode
  // was needed only for the bounded wait.
  fcntl(fd, F_SETFL, flags);
  return error;
}

// --- QDXASOCK ---

int32_t ProbeSocketType(int32_t family, int32_t type, int32_t protocol) {
  if (family != 2) return 0;
  int kind = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
  if (kind == -1) return 0;
  int fd = socket(AF_INET, kind | SOCK_CLOEXEC, protocol);
  if (fd == -1) return 0;
  close(fd);
  return 1;
}

int32_t CreateSocket(int32_t family, int32_t type, int32_t protocol) {
  HostState& s = State();
  if (family != 2 || type != 1) {
    s.lastError = MapErrno(EAFNOSUPPORT);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd == -1) {
    RecordFailure(s, -1, errno);
    Trace(s, "create socket -> failed");
    return -1;
  }
  // An empty peer marks a socket that is open but not connected; without the entry ConnectSocket
  // would reject the number.
  s.peers[fd] = std::string();
  return fd;
}

int32_t ConnectSocket(int32_t socket, const void* address, int32_t length) {
  HostState& s = State();
  if (s.peers.find(socket) == s.peers.end() || address == nullptr || length < 16) {
    // A bad address is reported ahead of an unknown socket when both are wrong.
    s.lastError = MapErrno(address == nullptr || length < 16 ? EFAULT : ENOTSOCK);
    return -1;
  }
  // Windows Sockets layout: 16-bit family (little-endian), port and address in network order.
  const auto* bytes = static_cast<const uint8_t*>(address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Both sides hold port and address in network order, so the bytes are copied unswapped: 1F 90 is
  // port 8080. The family field is not read; IPv4 is assumed.
  std::memcpy(&to.sin_port, bytes + 2, 2);
  std::memcpy(&to.sin_addr, bytes + 4, 4);
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof(dotted));
  // Set before the attempt, so that the trace and the message of a failed connect can name the
  // address.
  s.peers[socket] = std::string(dotted) + ":" + std::to_string(ntohs(to.sin_port));
  int error = ConnectBounded(socket, to);
  Trace(s, "connect %s -> %s", s.peers[socket].c_str(), ConnectOutcome(error));
  if (error != 0) {
    RecordFailure(s, socket, error);
    return -1;
  }
  // A working connection makes earlier failure texts stale; left in place, they could be blamed
  // for a later, unrelated error.
  s.lastFailure.clear();
  s.stalledPeer.clear();
  s.waitingSocket = -1;
  return 0;
}

int32_t SendSocket(int32_t socket, const void* data, int32_t length, int32_t /*flags*/) {
  HostState& s = State();
  if (length < 0) {
    s.lastError = MapErrno(EINVAL);
    return -1;
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a send to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    sent = send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent == -1 && errno == EINTR);
  if (sent == -1) {
    // errno is saved at once, because the tracing calls below may change it.
    int error = errno;
    s.lastError = MapErrno(error);
    // Would-block is a normal answer that the driver reads through GetLastSocketError, so it
    // leaves no failure text.
    if (s.lastError != SocketErrorWouldBlock) RecordFailure(s, socket, error);
    Trace(s, "send to %s -> %s", PeerOf(s, socket), std::strerror(error));
    return -1;
  }
  Trace(s, "send %d bytes", static_cast<int>(sent));
  // May be less than length; sending the rest is up to the caller.
  return static_cast<int32_t>(sent);
}

int32_t ReceiveSocket(int32_t socket, void* buffer, int32_t size, int32_t /*flags*/,
                      int32_t /*reserved*/) {
  HostState& s = State();
  if (size < 0) {
    s.lastError = MapErrno(EINVAL);
    return -1;
  }
  ssize_t got;
  do {
    got = recv(socket, buffer, static_cast<size_t>(size), 0);
  } while (got == -1 && errno == EINTR);
  if (got == -1) {
    int error = errno;
    s.lastError = MapErrno(error);
    if (s.lastError == SocketErrorWouldBlock) {
      // A wait is one event: the first would-block and the pauses after it.
      if (s.waitingSocket != socket || s.pauseRun == 0) Trace(s, "would block");
      // From here SleepMilliseconds waits on this socket, so data that arrives ends the pause
      // early.
      s.waitingSocket = socket;
      s.stalledPeer = PeerOf(s, socket);
      return -1;
    }
    s.waitingSocket = -1;
    RecordFailure(s, socket, error);
    Trace(s, "receive from %s -> %s", PeerOf(s, socket), std::strerror(error));
    return -1;
  }
  // Data, or the end of the stream, ends the wait: later pauses are plain sleeps and no peer
  // counts as stalled.
  s.waitingSocket = -1;
  s.stalledPeer.clear();
  if (got == 0) {
    // The end of the stream returns 0 and sets no error number, but the text is kept in case the
    // driver then reports a failure.
    s.lastFailure = std::string("connection to ") + PeerOf(s, socket) + " closed by peer";
    Trace(s, "closed");
    return 0;
  }
  Trace(s, "receive %d bytes", static_cast<int>(got));
  return static_cast<int32_t>(got);
}

int32_t CloseSocket(int32_t socket) {
  HostState& s = State();
  // An unknown or already closed number stops here without reaching close(), since the system may
  // have given the same number to another file.
  if (s.peers.erase(socket) == 0) return -1;
  // Descriptor numbers are reused, so a stale value could make a later socket look like the
  // waiting one. stalledPeer is left alone for the message.
  if (s.waitingSocket == socket) s.waitingSocket = -1;
  close(socket);
  Trace(s, "close socket %d", static_cast<int>(socket));
  return 0;
}

// The text belongs to the names map: it stays valid until RememberName changes that entry or
// ForgetNames clears the map.
const char* AddressToName(const uint8_t* address4) {
  if (address4 == nullptr) return nullptr;
  HostState& s = State();
  auto it = s.names.find(AddressKey(address4));
  return it == s.names.end() ? nullptr : it->second.c_str();
}

// The driver's socket numbers are the system's descriptors, so a known one is returned unchanged
// and others give -1.
int32_t GetSystemSocket(int32_t socket) {
  return State().peers.count(socket) != 0 ? socket : -1;
}

int32_t ApplyConnectionSettings(void* /*settings*/, uint32_t* /*connectionMode*/,
                                const HostProc* /*pathTable*/, void* /*settingsTail*/,
                                int32_t /*reserved*/) {
  return State().policy.applyConnectionSettings;
}

int32_t GetLastSocketError() { return State().lastError; }

int32_t PreEnumerationCheck() { return State().policy.allowEnumeration ? 1 : 0; }

// The yes is the address of the host state, which is never null; the no is a null pointer.
void* PreSelectionCheck() {
  HostState& s = State();
  return s.policy.allowSelection ? static_cast<void*>(&s) : nullptr;
}

int32_t SubmitHostName(const char* hostName) {
  Trace(State(), "host name %s", hostName != nullptr ? hostName : "(none)");
  return 0;
}

int32_t HostNameCheck() { return State().policy.hostNameCheck ? 1 : 0; }

// --- QDXOS ---

void SleepMilliseconds(int32_t milliseconds) {
  HostState& s = State();
  // poll takes a negative time as "wait for ever", so it is cut to 0.
  if (milliseconds < 0) milliseconds = 0;
  // With a receive waiting, the pause ends as soon as the socket is readable, with the full time
  // as the upper limit. The test against peers keeps a closed descriptor out of poll.
  if (s.waitingSocket != -1 && s.peers.count(s.waitingSocket) != 0) {
    pollfd p{s.waitingSocket, POLLIN, 0};
    poll(&p, 1, static_cast<int>(milliseconds));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  // Only pauses of exactly 10 ms are gathered into a run, and one cut short by data still counts.
  // Other lengths get their own line, after the run so far.
  if (milliseconds == 10) {
    ++s.pauseRun;
  } else {
    Trace(s, "pause %d ms", static_cast<int>(milliseconds));
  }
}

void NoOperation() {}

// --- HostServices ---

int32_t BindLibrary(const char* name, int32_t /*reserved*/, const HostProc** table);

// Drops the procedure's real type so that it fits a table. A caller must cast the slot back to
// that exact type before the call.
template <typename F>
HostProc Slot(F procedure) {
  return reinterpret_cast<HostProc>(procedure);
}

// The array is wrapped in a struct because a function cannot return a bare array.
struct SocketSlots {
  HostProc slots[SockSlotCount];
};

SocketSlots MakeSocketSlots() {
  SocketSlots t{};
  // Filled first, so that a slot not set below holds a callable procedure rather than null.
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

// Matches the exact library name and answers 0, or 1 for an unknown name or a null argument; on 1
// *table is left untouched.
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

const HostProc* SocketTable() {
  // Built on the first call and kept until exit, so the pointers handed to the driver stay valid
  // and are the same each time.
  static const SocketSlots table = MakeSocketSlots();
  return table.slots;
}

const HostProc* OsTable() {
  static const OsSlots table = MakeOsSlots();
  return table.slots;
}

const HostProc* EmptyTable() { return kEmptyTable; }

const HostProc* HostServicesTable() {
  // Index 2 is the one working entry: through BindLibrary the driver reaches the other tables.
  static const HostProc table[4] = {&NoOperation, &NoOperation, Slot(&BindLibrary),
                                    &NoOperation};
  return table;
}

// A second name for the same address replaces the first.
void RememberName(const uint8_t address[4], const std::string& name) {
  State().names[AddressKey(address)] = name;
}

void ForgetNames() { State().names.clear(); }

void SetPolicy(const Policy& policy) { State().policy = policy; }

// Pauses counted so far belong to the old stream, so they are written before the switch. The
// stream is borrowed: it is flushed here but not closed.
void SetTrace(std::FILE* stream) {
  HostState& s = State();
  FlushPauses(s);
  if (s.trace != nullptr) std::fflush(s.trace);
  s.trace = stream;
}

std::string LastFailureText() { return State().lastFailure; }

std::string StalledPeer() { return State().stalledPeer; }

void CloseAllSockets() {
  HostState& s = State();
  while (!s.peers.empty()) CloseSocket(s.peers.begin()->first);
  // CloseSocket removes its entry on each pass, which is what ends the loop above.
  s.waitingSocket = -1;
}

}  // namespace xmlenum::hostlib

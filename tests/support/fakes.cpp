// Scripted host libraries and the fake platform.
#include "support/fakes.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace xmlenum {

// Plays the socket library, OS library, host services and platform for the driver, through tables
// of plain functions. Those functions carry no object, so a fake stores itself in a static
// `current` pointer while it lives, and two of one kind cannot be used together. Bytes sent on a
// connection are cut into whole requests; a request takes a scripted answer from its peer, whose
// events wait on the connection until receives play them. Socket slot calls are recorded with
// their results, and scripted faults are picked by call or byte number.
void PrintTo(const Code& code, std::ostream* os) {
  switch (code.domain()) {
    case Code::Domain::kNone:
      *os << "ok";
      return;
    case Code::Domain::kInternal:
      *os << "internal ";
      break;
    case Code::Domain::kService:
      *os << "service ";
      break;
    case Code::Domain::kSocket:
      *os << "socket ";
      break;
  }
  *os << code.value();
}

}  // namespace xmlenum

namespace xmlenum::test {

ScriptedSockets* ScriptedSockets::current = nullptr;
CountingOs* CountingOs::current = nullptr;
FakeHostServices* FakeHostServices::current = nullptr;
FakePlatform* FakePlatform::current = nullptr;

Event Data(std::string bytes) {
  Event e;
  e.kind = Event::kData;
  e.data = std::move(bytes);
  return e;
}
// Receive lowers the count before testing it, so 3 blocks three receives, while 0 or less still
// blocks one.
Event WouldBlock(int32_t times) {
  Event e;
  e.kind = Event::kWouldBlock;
  e.count = times;
  return e;
}
Event Closed() {
  Event e;
  e.kind = Event::kClose;
  return e;
}
Event Fail(int32_t code) {
  Event e;
  e.kind = Event::kError;
  e.code = code;
  return e;
}

// Ten bytes in pieces of 4 give events of 4, 4 and 2 bytes; no bytes give no events. pieceSize
// must be above 0, or the loop would not advance.
std::vector<Event> Pieces(const std::string& bytes, size_t pieceSize) {
  std::vector<Event> out;
  for (size_t i = 0; i < bytes.size(); i += pieceSize)
    out.push_back(Data(bytes.substr(i, pieceSize)));
  return out;
}

std::string HttpOk(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/xml\r\n\r\n" + body;
}

// Chunk sizes are hexadecimal: a piece of 26 bytes goes out as "1a", CRLF, the piece, CRLF. An
// empty piece would read as the final chunk, and the loops that call this never make one.
static std::string ChunkOf(const std::string& piece) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

static const char kChunkedHead[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/xml\r\n\r\n";

std::string HttpChunked(const std::string& body, size_t chunkSize) {
  std::string out = kChunkedHead;
  for (size_t i = 0; i < body.size(); i += chunkSize) out += ChunkOf(body.substr(i, chunkSize));
  return out + "0\r\n\r\n";
}

// Produces the same bytes as HttpChunked, but the head, the chunks and the terminator are separate
// events. Receive never joins two events, so reads break at those borders.
Answer ChunkedAnswer(const std::string& body, size_t chunkSize) {
  Answer out{Data(kChunkedHead)};
  for (size_t i = 0; i < body.size(); i += chunkSize)
    out.push_back(Data(ChunkOf(body.substr(i, chunkSize))));
  out.push_back(Data("0\r\n\r\n"));
  return out;
}

// The first blank line ends the head, and 4 is the length of its two CRLFs. A message without one
// gives an empty string, just like a message with an empty body.
std::string BodyOf(const std::string& message) {
  size_t end = message.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// Reads an IPv4 socket address by byte: the port sits in bytes 2 and 3, high byte first, and the
// address in 4 to 7. Port bytes 0x1F 0x90 give 31 * 256 + 144 = 8080. The result is the key form
// that PeerFor looks up.
std::string AddressKey(const void* socketAddress) {
  const auto* b = static_cast<const uint8_t*>(socketAddress);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", b[4], b[5], b[6], b[7], (b[2] << 8) | b[3]);
  return text;
}

uint32_t Ipv4(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) ADD_FAILURE() << "not an address: " << dotted;
  uint32_t v;
  std::memcpy(&v, &a, 4);
  return v;
}

// ---- ScriptedSockets --------------------------------------------------------

struct SocketSlots {
  static ScriptedSockets& S() {
    // A reference has to be returned, so with no fake alive there is nothing to go on with, and a
    // test failure alone would not stop the call.
    if (ScriptedSockets::current == nullptr) std::abort();
    return *ScriptedSockets::current;
  }
  // Hands the result back so that a slot can log and answer in one return statement. Slots pass -1
  // for a socket or length that does not apply.
  static int32_t Record(int slot, int32_t socket, int32_t length, int32_t result) {
    S().calls.push_back(Call{slot, socket, length, result});
    return result;
  }
  // -1 is no socket: a driver that hands it to a slot has lost track of its own.
  static void ExpectSocket(int slot, int32_t socket) {
    EXPECT_NE(socket, -1) << "socket slot " << slot << " called with the handle -1";
  }
  // Counts a create, connect, send or receive; true when this one is the failing one.
  static bool Injected() {
    auto& s = S();
    ++s.socketCalls;
    // The number counts from 1 across all four kinds of call, and 0 turns the fault off. With 3,
    // the third call fails whatever its kind, and later ones pass because the counter has moved
    // on.
    if (s.failSocketCallAt == 0 || s.socketCalls != s.failSocketCallAt) return false;
    s.lastError = s.failSocketCallError;
    return true;
  }
  static int32_t Probe(int32_t f, int32_t t, int32_t p) {
    EXPECT_EQ(f, 2);
    EXPECT_EQ(t, 2);
    EXPECT_EQ(p, 17);
    // Probing adds no connection and does not pass through Injected, so it leaves the numbering of
    // scripted faults alone.
    return Record(SockSlotProbeSocketType, -1, -1, S().probeAnswer);
  }
  static int32_t Create(int32_t f, int32_t t, int32_t p) {
    auto& s = S();
    EXPECT_EQ(f, 2);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(p, 6);
    if (Injected()) return Record(SockSlotCreateSocket, -1, -1, -1);
    // createFailures holds creation numbers counted from 1. Creates failed by Injected return
    // earlier and do not advance this count.
    if (s.createFailures.count(++s.creates_) != 0) {
      s.lastError = 10024;
      return Record(SockSlotCreateSocket, -1, -1, -1);
    }
    Connection c;
    // Handles only go up, so a closed handle is not given out again and its connection record
    // stays distinct.
    c.handle = s.nextHandle_++;
    s.connections.push_back(c);
    return Record(SockSlotCreateSocket, c.handle, -1, c.handle);
  }
  static int32_t Connect(int32_t socket, const void* address, int32_t length) {
    auto& s = S();
    EXPECT_EQ(length, 16);
    ExpectSocket(SockSlotConnectSocket, socket);
    if (Injected()) return Record(SockSlotConnectSocket, socket, length, -1);
    Connection* c = s.Find(socket);
    std::string key = AddressKey(address);
    Peer* peer = s.PeerFor(key);
    // This error stands when the address has no peer of its own and AnyPeer has not been enabled.
    int32_t error = 10061;
    if (c == nullptr) {
      error = 10038;  // not a socket
    } else if (peer != nullptr) {
      ++peer->connects;
      // Queued errors are used up one per connect, then connectError applies to the rest. An error
      // of 0 means success, so a queue of {10061, 0} refuses the first connect and accepts the
      // second.
      if (!peer->connectErrors.empty()) {
        error = peer->connectErrors.front();
        peer->connectErrors.pop_front();
      } else {
        error = peer->connectError;
      }
    }
    // An unknown handle has set 10038 by now, so c is not null past this test.
    if (error != 0) {
      s.lastError = error;
      return Record(SockSlotConnectSocket, socket, length, -1);
    }
    // SplitRequests later finds the peer by this key, so it must be stored before anything is
    // sent.
    c->peer = key;
    c->connected = true;
    s.lastError = 0;
    return Record(SockSlotConnectSocket, socket, length, 0);
  }
  static int32_t Send(int32_t socket, const void* data, int32_t length, int32_t flags) {
    auto& s = S();
    EXPECT_EQ(flags, 0);
    ExpectSocket(SockSlotSendSocket, socket);
    if (Injected()) return Record(SockSlotSendSocket, socket, length, -1);
    Connection* c = s.Find(socket);
    // Sends are numbered from 1 over all connections together, and the number maps to the error to
    // report. A scripted failure takes precedence over the one for an unconnected socket.
    auto failure = s.sendFailures.find(++s.sends_);
    if (failure != s.sendFailures.end() || c == nullptr || !c->connected) {
      s.lastError = failure != s.sendFailures.end() ? failure->second : 10057;
      return Record(SockSlotSendSocket, socket, length, -1);
    }
    int32_t n = length;
    // With a limit of 10, a send of 25 bytes takes 10 and returns 10, leaving the caller to send
    // the other 15. A limit of 0 takes everything.
    if (s.sendLimit > 0 && n > s.sendLimit) n = s.sendLimit;
    if (n > 0) c->sent.append(static_cast<const char*>(data), static_cast<size_t>(n));
    // Runs after the append, so the send that completes a request also queues its answer, ready
    // for the next receive.
    s.SplitRequests(*c);
    return Record(SockSlotSendSocket, socket, length, n);
  }
  static int32_t Receive(int32_t socket, void* buffer, int32_t size, int32_t flags,
                         int32_t reserved) {
    auto& s = S();
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(reserved, 0);
    ExpectSocket(SockSlotReceiveSocket, socket);
    if (Injected()) return Record(SockSlotReceiveSocket, socket, size, -1);
    Connection* c = s.Find(socket);
    if (c == nullptr || !c->connected) {
      s.lastError = 10057;
      return Record(SockSlotReceiveSocket, socket, size, -1);
    }
    // Receives are numbered over all connections, but only the connection that makes the matching
    // one falls silent. It stays so, and its queued events are kept unplayed.
    if (++s.receives == s.silentFromReceive) c->silent = true;
    if (c->silent) {
      s.lastError = SocketErrorWouldBlock;
      return Record(SockSlotReceiveSocket, socket, size, -1);
    }
    // Only an empty data event goes round again; every other event returns. It is popped first, or
    // the loop would meet it forever.
    while (!c->pending.empty()) {
      Event& e = c->pending.front();
      switch (e.kind) {
        case Event::kData: {
          if (e.data.empty()) {
            c->pending.pop_front();
            continue;
          }
          // A short buffer takes the front of the event and the remainder stays queued for the
          // next receive.
          size_t n = std::min(e.data.size(), static_cast<size_t>(size));
          // closeBeforeByte counts from 1 over the bytes delivered on all connections. With a cut
          // at 10, 6 delivered and 8 ready, 10 lies in 7 to 14, so n becomes 10 - 1 - 6 = 3. If
          // the cut falls on the very next byte, n is 0 and this receive itself reports the close.
          if (s.closeBeforeByte > s.bytesDelivered &&
              s.closeBeforeByte <= s.bytesDelivered + static_cast<int64_t>(n)) {
            // The bytes before the cut arrive (if any), then the close; the cut byte
            // counts as passed, so that the fault is spent.
            n = static_cast<size_t>(s.closeBeforeByte - 1 - s.bytesDelivered);
            std::memcpy(buffer, e.data.data(), n);
            s.bytesDelivered = s.closeBeforeByte;
            c->pending.clear();
            c->peerClosed = true;
            return Record(SockSlotReceiveSocket, socket, size, static_cast<int32_t>(n));
          }
          s.bytesDelivered += static_cast<int64_t>(n);
          std::memcpy(buffer, e.data.data(), n);
          e.data.erase(0, n);
          if (e.data.empty()) c->pending.pop_front();
          return Record(SockSlotReceiveSocket, socket, size, static_cast<int32_t>(n));
        }
        case Event::kWouldBlock:
          if (--e.count <= 0) c->pending.pop_front();
          s.lastError = SocketErrorWouldBlock;
          return Record(SockSlotReceiveSocket, socket, size, -1);
        case Event::kClose:
          // Unlike the cut above, the queue is not cleared: events scripted after the close are
          // still played, and peerClosed only matters once the queue is empty.
          c->pending.pop_front();
          c->peerClosed = true;
          return Record(SockSlotReceiveSocket, socket, size, 0);
        case Event::kError:
          // The code is read before the pop, which destroys the event that e refers to.
          s.lastError = e.code;
          c->pending.pop_front();
          return Record(SockSlotReceiveSocket, socket, size, -1);
      }
    }
    // With nothing queued, a closed peer keeps answering 0, while an open one reports that the
    // call would block.
    if (c->peerClosed) return Record(SockSlotReceiveSocket, socket, size, 0);
    s.lastError = SocketErrorWouldBlock;
    return Record(SockSlotReceiveSocket, socket, size, -1);
  }
  static int32_t CloseSocket(int32_t socket) {
    auto& s = S();
    // The record stays in the list after closing, which is how a second close is noticed and why
    // the sent bytes can still be examined.
    Connection* c = s.Find(socket);
    EXPECT_NE(c, nullptr) << "closing unknown socket " << socket;
    if (c != nullptr) {
      EXPECT_FALSE(c->closedByDriver) << "socket " << socket << " closed twice";
      c->closedByDriver = true;
    }
    return Record(SockSlotCloseSocket, socket, -1, 0);
  }
  static const char* AddressToName(const uint8_t* address4) {
    auto& s = S();
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address4[0], address4[1], address4[2],
                  address4[3]);
    Record(SockSlotAddressToName, -1, -1, 0);
    auto it = s.names.find(text);
    // The pointer leads into the `names` entry, so it holds only as long as that entry is
    // unchanged. An address without a name gives null.
    return it == s.names.end() ? nullptr : it->second.c_str();
  }
  static int32_t GetSystemSocket(int32_t socket) {
    ExpectSocket(SockSlotGetSystemSocket, socket);
    // The offset keeps system sockets apart from library handles: handle 7 becomes 5007, and a
    // negative handle gives -1.
    return Record(SockSlotGetSystemSocket, socket, -1, socket < 0 ? -1 : socket + 5000);
  }
  static int32_t Apply(void* settings, uint32_t* mode, const HostProc* path, void* tail,
                       int32_t zero) {
    auto& s = S();
    // A test's own `apply` decides the result and can work through the pointers it is given;
    // otherwise the fixed applyAnswer is returned.
    int32_t r = s.apply ? s.apply(settings, mode, path, tail, zero) : s.applyAnswer;
    return Record(SockSlotApplyConnectionSettings, -1, -1, r);
  }
  static int32_t LastError() { return Record(SockSlotGetLastSocketError, -1, -1, S().lastError); }
  static int32_t PreEnumeration() {
    return Record(SockSlotPreEnumerationCheck, -1, -1, S().enumerationCheck);
  }
  static void* PreSelection() {
    // The answer is a pointer where null means refusal, so the address of this static serves as
    // the non-null one. The log stores 1 or 0 instead.
    static int token;
    bool allow = S().selectionCheck;
    Record(SockSlotPreSelectionCheck, -1, -1, allow ? 1 : 0);
    return allow ? &token : nullptr;
  }
  static int32_t Submit(const char* name) {
    S().submittedNames.emplace_back(name);
    return Record(SockSlotSubmitHostName, -1, -1, 0);
  }
  static int32_t HostNameCheck() {
    return Record(SockSlotHostNameCheck, -1, -1, S().hostNameCheck);
  }
  static void Unexpected() { ADD_FAILURE() << "the driver called a socket slot it does not use"; }
};

// Erases the signature so that different functions fit one table. A caller must cast back to the
// function's exact type, because calling through another type is undefined.
template <typename F>
static HostProc P(F f) {
  return reinterpret_cast<HostProc>(f);
}

// One table serves every ScriptedSockets in turn: its functions find their state through
// `current`, so it needs filling only once.
static const HostProc* SocketTableStorage() {
  static HostProc table[SockSlotCount];
  static bool filled = false;
  if (!filled) {
    // Filling every slot first means that a slot not assigned below fails the test when called,
    // instead of jumping through null.
    for (auto& slot : table) slot = P(&SocketSlots::Unexpected);
    table[SockSlotProbeSocketType] = P(&SocketSlots::Probe);
    table[SockSlotCreateSocket] = P(&SocketSlots::Create);
    table[SockSlotConnectSocket] = P(&SocketSlots::Connect);
    table[SockSlotSendSocket] = P(&SocketSlots::Send);
    table[SockSlotReceiveSocket] = P(&SocketSlots::Receive);
    table[SockSlotCloseSocket] = P(&SocketSlots::CloseSocket);
    table[SockSlotAddressToName] = P(&SocketSlots::AddressToName);
    table[SockSlotGetSystemSocket] = P(&SocketSlots::GetSystemSocket);
    table[SockSlotApplyConnectionSettings] = P(&SocketSlots::Apply);
    table[SockSlotGetLastSocketError] = P(&SocketSlots::LastError);
    table[SockSlotPreEnumerationCheck] = P(&SocketSlots::PreEnumeration);
    table[SockSlotPreSelectionCheck] = P(&SocketSlots::PreSelection);
    table[SockSlotSubmitHostName] = P(&SocketSlots::Submit);
    table[SockSlotHostNameCheck] = P(&SocketSlots::HostNameCheck);
    filled = true;
  }
  return table;
}

ScriptedSockets::ScriptedSockets() {
  if (current != nullptr) ADD_FAILURE() << "two scripted socket libraries at once";
  current = this;
}
// Clearing the pointer lets the next test build its own fake, and makes a slot that needs the
// state abort if it is called too late.
ScriptedSockets::~ScriptedSockets() { current = nullptr; }

const HostProc* ScriptedSockets::Table() const { return SocketTableStorage(); }

Peer& ScriptedSockets::PeerAt(const std::string& hostPort) { return peers_[hostPort]; }

Peer& ScriptedSockets::AnyPeer() {
  // Asking for this peer is what enables it, as the fallback for addresses without an entry of
  // their own.
  anyEnabled_ = true;
  return any_;
}

Peer* ScriptedSockets::PeerFor(const std::string& key) {
  auto it = peers_.find(key);
  if (it != peers_.end()) return &it->second;
  return anyEnabled_ ? &any_ : nullptr;
}

static size_t ContentLengthOf(const std::string& head) {
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Header names ignore case, hence the lowered copy. The leading CRLF keeps a longer name that
  // ends in the same words from matching, and the 17 below is the length of this search text.
  // Without the header the length is 0 and the request ends with its head.
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoul(lower.c_str() + at + 17, nullptr, 10));
}

// c.parsed is the offset of the first byte not yet part of a whole request. A head of 100 bytes
// announcing 20 more needs 120; at 110 it returns with the offset unmoved, and the next send tries
// again. The loop serves several requests that arrive in one send.
void ScriptedSockets::SplitRequests(Connection& c) {
  for (;;) {
    size_t headEnd = c.sent.find("\r\n\r\n", c.parsed);
    if (headEnd == std::string::npos) return;
    std::string head = c.sent.substr(c.parsed, headEnd + 4 - c.parsed);
    size_t total = head.size() + ContentLengthOf(head);
    if (c.sent.size() - c.parsed < total) return;
    std::string request = c.sent.substr(c.parsed, total);
    c.parsed += total;
    Peer* peer = PeerFor(c.peer);
    if (peer == nullptr) continue;
    peer->requests.push_back(request);
    // Queued answers go first, one per request, and the responder is asked only when none is left.
    // With neither, nothing is queued and a receive on an idle open connection would block.
    if (!peer->answers.empty()) {
      for (auto& e : peer->answers.front()) c.pending.push_back(e);
      peer->answers.pop_front();
    } else if (peer->responder) {
      for (auto& e : peer->responder(request)) c.pending.push_back(e);
    }
  }
}

int ScriptedSockets::CountCalls(int slot) const {
  return static_cast<int>(
      std::count_if(calls.begin(), calls.end(), [slot](const Call& c) { return c.slot == slot; }));
}

const Connection& ScriptedSockets::LastConnection() const {
  if (connections.empty()) std::abort();
  return connections.back();
}

Connection* ScriptedSockets::Find(int32_t handle) {
  // Closed connections are found too, which CloseSocket relies on to detect a second close.
  for (auto& c : connections)
    if (c.handle == handle) return &c;
  return nullptr;
}

std::string ScriptedSockets::AllSent() const {
  std::string out;
  for (const auto& c : connections) out += c.sent;
  return out;
}

std::vector<int> ScriptedSockets::SlotOrder() const {
  std::vector<int> out;
  for (const auto& c : calls) out.push_back(c.slot);
  return out;
}

// ---- CountingOs ---------------------------------------------------------------

static void CountingPause(int32_t milliseconds) {
  CountingOs* os = CountingOs::current;
  if (os == nullptr) std::abort();
  ++os->pauses;
  os->pauseArguments.push_back(milliseconds);
  // Nothing really waits. The callback runs after the counting, so it sees the current pause
  // included.
  if (os->onPause) os->onPause();
}

static void UnexpectedOs() { ADD_FAILURE() << "the driver called a QDXOS slot it does not use"; }

CountingOs::CountingOs() {
  if (current != nullptr) ADD_FAILURE() << "two counting OS libraries at once";
  current = this;
}
CountingOs::~CountingOs() { current = nullptr; }

const HostProc* CountingOs::Table() const {
  static HostProc table[OsSlotCount];
  static bool filled = false;
  if (!filled) {
    for (auto& slot : table) slot = P(&UnexpectedOs);
    table[OsSlotSleepMilliseconds] = P(&CountingPause);
    filled = true;
  }
  return table;
}

// ---- Trap tables --------------------------------------------------------------

constexpr int kTrapSlots = 64;

// A called slot is not told its own number, so each library and slot pair gets its own function,
// with both values fixed in the template arguments for the message.
template <int Library, int SlotNumber>
static void Trap() {
  static const char* const names[] = {"QDXLOG", "QDXCLIB", "QDXMEM", "QDXPATH", "other"};
  ADD_FAILURE() << "the driver called slot " << SlotNumber << " of " << names[Library];
}

template <int Library, int... Slots>
static const HostProc* TrapStorage(std::integer_sequence<int, Slots...>) {
  static const HostProc table[] = {P(&Trap<Library, Slots>)...};
  return table;
}

// Names not listed share the table reported as "other". A table has kTrapSlots entries, and an
// index beyond them would read past its end.
const HostProc* TrapTable(const char* libraryName) {
  using Seq = std::make_integer_sequence<int, kTrapSlots>;
  std::string name = libraryName;
  if (name == "QDXLOG") return TrapStorage<0>(Seq{});
  if (name == "QDXCLIB") return TrapStorage<1>(Seq{});
  if (name == "QDXMEM") return TrapStorage<2>(Seq{});
  if (name == "QDXPATH") return TrapStorage<3>(Seq{});
  return TrapStorage<4>(Seq{});
}

// ---- FakeHostServices ---------------------------------------------------------

static int32_t FakeBind(const char* name, int32_t reserved, const HostProc** table) {
  FakeHostServices* h = FakeHostServices::current;
  if (h == nullptr) std::abort();
  // Logged before the outcome is known, so refused names appear in the list as well. A name in
  // `missing` is refused even if it has a table, and a refusal leaves *table unwritten.
  h->bound.emplace_back(name);
  h->reserved.push_back(reserved);
  if (h->missing.count(name) != 0) return 1;
  auto it = h->tables.find(name);
  if (it == h->tables.end()) return 1;
  *table = it->second;
  return 0;
}

static void UnexpectedHostService() {
  ADD_FAILURE() << "the driver called a host service slot other than 2";
}

FakeHostServices::FakeHostServices() {
  if (current != nullptr) ADD_FAILURE() << "two host services at once";
  current = this;
}
FakeHostServices::~FakeHostServices() { current = nullptr; }

const HostProc* FakeHostServices::Table() const {
  static const HostProc table[] = {P(&UnexpectedHostService), P(&UnexpectedHostService),
                                   P(&FakeBind), P(&UnexpectedHostService)};
  return table;
}

// ---- FakePlatform -------------------------------------------------------------

struct PlatformSlots {
  static FakePlatform& F() {
    if (FakePlatform::current == nullptr) std::abort();
    return *FakePlatform::current;
  }
  static int32_t Start() {
    ++F().starts;
    return F().startResult;
  }
  static void Stop() { ++F().stops; }
  static uint32_t Dotted(const char* text) {
    const auto v = inet_addr(text);
    static_assert(sizeof(v) == 4, "inet_addr");
    uint32_t out;
    // Copied byte for byte, so the value keeps network order like Ipv4 does.
    std::memcpy(&out, &v, 4);
    return out;
  }
  static int32_t LookUp(const char* name, uint32_t* addresses, int32_t capacity) {
    auto& f = F();
    f.lookups.emplace_back(name);
    // The current name is already in the list, so failLookupAt counts from 1, and 0 turns the
    // fault off. The failure looks the same as an unknown name: 0 addresses.
    if (f.failLookupAt != 0 && static_cast<int32_t>(f.lookups.size()) == f.failLookupAt) return 0;
    auto it = f.hosts.find(name);
    if (it == f.hosts.end()) return 0;
    int32_t n = 0;
    for (const auto& a : it->second) {
      // Three addresses with a capacity of 2 write two and return 2.
      if (n == capacity) break;
      addresses[n++] = Ipv4(a);
    }
    return n;
  }
  static int32_t NonBlocking(int32_t s) {
    F().nonBlockingSockets.push_back(s);
    return F().nonBlockingResult;
  }
  static int32_t Version(OsVersion* v) {
    // An unreadable version leaves *v untouched.
    if (!F().versionReadable) return 0;
    *v = F().version;
    return 1;
  }
  static uint32_t CodePage() { return F().codePage; }
  static void Upper(char* text) {
    // Changes ASCII letters only; other bytes pass through whatever code page is set.
    for (; *text; ++text)
      if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
  static bool Fails() {
    auto& f = F();
    // Allocate and Reallocate share this count, so failing number 3 may hit either of them.
    ++f.allocations;
    return f.failAllocationAt != 0 && f.allocations == f.failAllocationAt;
  }
  static void* Allocate(size_t size) {
    if (Fails()) return nullptr;
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) ++F().liveBlocks;
    return p;
  }
  static void* Reallocate(void* block, size_t size) {
    if (Fails()) return nullptr;
    void* p = std::realloc(block, size == 0 ? 1 : size);
    // Only a null block makes this a new allocation; resizing keeps the number of live blocks. On
    // failure the old block remains the caller's to release.
    if (p != nullptr && block == nullptr) ++F().liveBlocks;
    return p;
  }
  static void Release(void* block) {
    // Releasing null is allowed and not counted, so liveBlocks returns to 0 once everything
    // allocated here is given back.
    if (block != nullptr) --F().liveBlocks;
    std::free(block);
  }
};

// The entries are matched by position, so their order must follow the fields of Platform.
static const Platform kFakePlatform = {
    PlatformSlots::Start,      PlatformSlots::Stop,        PlatformSlots::Dotted,
    PlatformSlots::LookUp,     PlatformSlots::NonBlocking, PlatformSlots::Version,
    PlatformSlots::CodePage,   PlatformSlots::Upper,       PlatformSlots::Allocate,
    PlatformSlots::Reallocate, PlatformSlots::Release,
};

FakePlatform::FakePlatform() {
  if (current != nullptr) ADD_FAILURE() << "two fake platforms at once";
  current = this;
}
FakePlatform::~FakePlatform() { current = nullptr; }
const Platform& FakePlatform::Get() const { return kFakePlatform; }

// ---- FakeHost -----------------------------------------------------------------

FakeHost::FakeHost() {
  // These four libraries can be bound, but calling any of their slots fails the test.
  for (const char* name : {"QDXLOG", "QDXCLIB", "QDXMEM", "QDXPATH"})
    binder.tables[name] = TrapTable(name);
  binder.tables["QDXOS"] = os.Table();
  binder.tables["QDXASOCK"] = sockets.Table();
  // The same tables are reachable by name through the binder and directly through services, so
  // both routes end in the same fakes.
  services.sockets.table = sockets.Table();
  services.os.table = os.Table();
  services.platform = &platform.Get();
}

}  // namespace xmlenum::test

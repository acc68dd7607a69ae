// Scripted host libraries and a fake platform for the driver's tests.
//
// ScriptedSockets plays one or more directory servers behind QDXASOCK. Each server
// (a Peer, keyed "a.b.c.d:port") holds the answers it gives, one per complete HTTP
// request it receives, in order; an answer is a list of events that the connection
// then delivers to ReceiveSocket: bytes, would-blocks, a close, an error. When the
// pending events run out the socket would block (a silent server). Every call is
// recorded, so tests can assert exact request bytes and call orders; a socket slot
// called with the handle -1 fails the running test.
#ifndef XMLENUM_TESTS_SUPPORT_FAKES_H
#define XMLENUM_TESTS_SUPPORT_FAKES_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host/codes.h"
#include "host/host.h"
#include "platform/platform.h"
// Tests, fuzz targets and benchmarks hold connections of their own and look inside.
#include "transport/connection_state.h"
#include "xmlenum/host_libraries.h"

namespace xmlenum {
// A code as its domain and number, for the tests' messages.
void PrintTo(const Code& code, std::ostream* os);
}  // namespace xmlenum

namespace xmlenum::test {

struct Event {
  enum Kind { kData, kWouldBlock, kClose, kError } kind = kData;
  std::string data;
  int32_t code = 0;   // kError: the last error
  int32_t count = 1;  // kWouldBlock: how many receives would block
};
Event Data(std::string bytes);
Event WouldBlock(int32_t times = 1);
Event Closed();
Event Fail(int32_t code);
// The bytes as data events of at most pieceSize bytes each.
std::vector<Event> Pieces(const std::string& bytes, size_t pieceSize);

using Answer = std::vector<Event>;

// Answer helpers: a 200 answer framed by Content-Length, or chunked in pieces of
// chunkSize bytes (each chunk its own delivery), with the last chunk and empty trailer.
std::string HttpOk(const std::string& body);
std::string HttpChunked(const std::string& body, size_t chunkSize);
// Same as Pieces(HttpChunked(...)) with one data event per chunk line group.
Answer ChunkedAnswer(const std::string& body, size_t chunkSize);

struct Peer {
  // Per connect attempt, in order (0: success); once empty, connectError applies.
  std::deque<int32_t> connectErrors;
  int32_t connectError = 0;
  // The i-th complete request this peer receives gets answers[i].
  std::deque<Answer> answers;
  // Asked for an answer once `answers` is empty; without it the server stays silent.
  std::function<Answer(const std::string& request)> responder;
  // Every complete request received (head and body), in order.
  std::vector<std::string> requests;
  int32_t connects = 0;
};

struct Connection {
  int32_t handle = -1;
  std::string peer;  // "a.b.c.d:port" once connected
  bool connected = false;
  bool closedByDriver = false;
  bool peerClosed = false;
  bool silent = false;  // the server stopped answering (silentFromReceive)
  std::string sent;
  size_t parsed = 0;  // bytes of `sent` already split into requests
  std::deque<Event> pending;
};

struct Call {
  int slot;
  int32_t socket;
  int32_t length;  // size asked or given; -1 where there is none
  int32_t result;
};

// Text of the body of an HTTP request or answer (after the empty line).
std::string BodyOf(const std::string& message);
// "a.b.c.d:port" of a 16-byte IPv4 socket address.
std::string AddressKey(const void* socketAddress);

class ScriptedSockets {
 public:
  ScriptedSockets();  // becomes the library the table calls into
  ~ScriptedSockets();
  ScriptedSockets(const ScriptedSockets&) = delete;
  ScriptedSockets& operator=(const ScriptedSockets&) = delete;

  const HostProc* Table() const;

  // The server at "a.b.c.d:port".
  Peer& PeerAt(const std::string& hostPort);
  // The server for every address that has no peer of its own. Until it is asked for,
  // connects to such addresses are refused (10061).
  Peer& AnyPeer();

  // Sends accept at most this many bytes a call (0: everything).
  int32_t sendLimit = 0;
  // Send call number (1-based, over all sockets) -> error code of a failing send.
  std::map<int, int32_t> sendFailures;
  // Create call numbers (1-based) that fail.
  std::set<int> createFailures;
  // Counting create, connect, send and receive calls together (1-based, over all
  // sockets), the call with this number fails with failSocketCallError; 0: none.
  int failSocketCallAt = 0;
  int32_t failSocketCallError = 10054;
  int socketCalls = 0;  // such calls so far
  // Counting the bytes receives deliver (1-based, over all sockets), the server closes
  // its connection just before this byte: that receive delivers the bytes before it,
  // the rest of the answer is dropped, and later receives there answer 0; 0: none.
  int64_t closeBeforeByte = 0;
  int64_t bytesDelivered = 0;
  // The receive call with this number (1-based, over all sockets) finds its server
  // gone silent: it and every later receive on that connection would block; 0: none.
  int silentFromReceive = 0;
  int receives = 0;  // receive calls so far
  // AddressToName answers, by "a.b.c.d".
  std::map<std::string, std::string> names;

  int32_t probeAnswer = 0;  // slot 13
  // Slot 34; by default answers applyAnswer and leaves the mode as it is.
  std::function<int32_t(void* settings, uint32_t* mode, const HostProc* path, void* tail,
                        int32_t zero)>
      apply;
  int32_t applyAnswer = 0;
  int32_t enumerationCheck = 1;             // slot 37
  bool selectionCheck = true;               // slot 38: non-null when true
  int32_t hostNameCheck = 1;                // slot 40
  std::vector<std::string> submittedNames;  // slot 39

  std::vector<Call> calls;
  std::vector<Connection> connections;  // in creation order
  int32_t lastError = 0;

  int CountCalls(int slot) const;
  const Connection& LastConnection() const;
  Connection* Find(int32_t handle);
  // Everything sent on every connection, in order.
  std::string AllSent() const;
  // Slot numbers of the calls, in order.
  std::vector<int> SlotOrder() const;

  static ScriptedSockets* current;

 private:
  Peer any_;
  bool anyEnabled_ = false;
  std::map<std::string, Peer> peers_;
  int sends_ = 0;
  int creates_ = 0;
  int32_t nextHandle_ = 100;

  friend struct SocketSlots;
  void SplitRequests(Connection& c);
  Peer* PeerFor(const std::string& key);
};

// QDXOS whose pause returns at once and counts.
class CountingOs {
 public:
  CountingOs();
  ~CountingOs();
  CountingOs(const CountingOs&) = delete;
  CountingOs& operator=(const CountingOs&) = delete;
  const HostProc* Table() const;
  int32_t pauses = 0;
  std::vector<int32_t> pauseArguments;
  std::function<void()> onPause;
  static CountingOs* current;
};

// A table each of whose slots fails the running test when called.
const HostProc* TrapTable(const char* libraryName);

// HostServices whose slot 2 hands out the given tables by name and records the names.
class FakeHostServices {
 public:
  FakeHostServices();
  ~FakeHostServices();
  FakeHostServices(const FakeHostServices&) = delete;
  FakeHostServices& operator=(const FakeHostServices&) = delete;
  const HostProc* Table() const;
  std::map<std::string, const HostProc*> tables;
  std::set<std::string> missing;  // these names get no table
  std::vector<std::string> bound;
  std::vector<int32_t> reserved;  // the second argument of each call
  static FakeHostServices* current;
};

// The platform with answers a test sets.
class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;
  const Platform& Get() const;

  int32_t startResult = 0;
  int32_t starts = 0, stops = 0;
  bool versionReadable = true;
  OsVersion version{2, 6, 1};
  uint32_t codePage = 1252;
  int32_t nonBlockingResult = 0;
  std::vector<int32_t> nonBlockingSockets;
  // Name lookups: upper-cased names as the driver asks them -> addresses "a.b.c.d".
  std::map<std::string, std::vector<std::string>> hosts;
  std::vector<std::string> lookups;
  // Lookup number (1-based) that finds no address, as an unknown name does; 0: none.
  int32_t failLookupAt = 0;
  // Allocation number (1-based) that fails; 0: none fails.
  int32_t failAllocationAt = 0;
  int32_t allocations = 0;  // Allocate calls, and Reallocate calls that grow a block
  int32_t liveBlocks = 0;

  static FakePlatform* current;
};

uint32_t Ipv4(const std::string& dotted);  // network-order bytes as they lie in memory

// Everything a procedure of the driver calls, wired to fresh fakes: scripted
// sockets, the counting pause, traps for the four unused libraries, the fake
// platform and a host services binder that hands them out.
struct FakeHost {
  FakePlatform platform;
  ScriptedSockets sockets;
  CountingOs os;
  FakeHostServices binder;
  Services services;
  FakeHost();
};

}  // namespace xmlenum::test

#endif  // XMLENUM_TESTS_SUPPORT_FAKES_H

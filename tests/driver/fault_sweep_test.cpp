// Whole-driver fault sweeps: a small directory service is opened, asked for each
// list class and closed again and again, with the N-th fault point of each run hit,
// until a run meets no fault: the N-th allocation or socket call fails, the server
// closes before byte N of what it sends, sends take at most N bytes, the N-th name
// lookup finds nothing, the server falls silent at the N-th receive. Every run must end
// in an allowed result, with nothing leaked, every socket closed, every wait bounded
// and the driver able to carry on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/driver.h"
#include "support/driver_fixture.h"
#include "support/fakes.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {
namespace {

constexpr char kClient[] = "pc-7&co";

// ---- The directory service -------------------------------------------------

std::string ServerItems() {
  // Long enough to take several deliveries, so the walk carries tails over refills.
  std::string items;
  for (int i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "server-%03d", i);
    items += std::string("<ServerData><ServerName>") + name + "</ServerName></ServerData>";
  }
  return items;
}
std::string ServerNames() {
  std::string out;
  for (int i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "server-%03d", i);
    out += (i == 0 ? "" : "|") + std::string(name);
  }
  return out;
}

struct ListClass {
  const char* name;
  uint16_t kind;
  uint8_t flags;
  const char* requestElement;
  std::string (*names)();
};
const ListClass kClasses[] = {
    {"servers", EnumKindServerOrApp, 0, "RequestServerData", ServerNames},
    {"applications", EnumKindServerOrApp, EnumFlagApps, "RequestAppData",
     [] { return std::string("Word|R&D Tools|Mail"); }},
    {"farms", EnumKindServerFarm, 0, "RequestServerFarmData",
     [] { return std::string("East|<West>"); }},
    {"sessions", EnumKindDiscSession, 0, "RequestDiscSessionData",
     [] { return std::string("1:Mail|2:Desk"); }},
};

// The answer to one list request, framed by length or chunked, as the service might.
Answer ListAnswer(const std::string& body, const std::string& version) {
  if (body.find("RequestServerData") != std::string::npos) {
    return Ok(ServiceDocument("<ResponseServerData>" + ServerItems() + "</ResponseServerData>",
                              version.c_str()));
  }
  if (body.find("RequestAppData") != std::string::npos) {
    return ChunkedAnswer(
        ServiceDocument("<ResponseAppData><AppData><InName>Word</InName></AppData>"
                        "<AppData><InName>R&amp;D Tools</InName></AppData>"
                        "<AppData><InName>Mail</InName></AppData></ResponseAppData>",
                        version.c_str()),
        48);
  }
  if (body.find("RequestServerFarmData") != std::string::npos) {
    return Ok(
        ServiceDocument("<ResponseServerFarmData><ServerFarmName>East</ServerFarmName>"
                        "<ServerFarmName>&lt;West&gt;</ServerFarmName>"
                        "</ResponseServerFarmData>",
                        version.c_str()));
  }
  if (body.find("<ClientName>pc-7&amp;co</ClientName>") != std::string::npos) {
    return ChunkedAnswer(
        ServiceDocument("<ResponseDiscSessionData>"
                        "<AppData><DataType value=\"app\" /><InName>Mail</InName></AppData>"
                        "<AppData><DataType value=\"server\" /><InName>Desk</InName></AppData>"
                        "</ResponseDiscSessionData>",
                        version.c_str()),
        100);
  }
  return Ok(ServiceDocument("<ErrorId>bad-request</ErrorId>", version.c_str()));
}

// A directory server: accepts negotiation (after a mismatch for 1.1 when asked to)
// and, when it serves lists, answers them only in the version it speaks, so a driver
// that lost track of the negotiated version fails loudly with 50.
void Serve(Peer& peer, const std::string& accept, bool mismatchFirst, bool lists) {
  peer.responder = [=](const std::string& request) -> Answer {
    const std::string body = BodyOf(request);
    const bool v11 = body.find("version=\"1.1\"") != std::string::npos;
    if (body.find("RequestProtocolInfo") != std::string::npos) {
      return Ok(mismatchFirst && v11 ? MismatchBody() : accept);
    }
    if (!lists) return {};
    const std::string speaks = mismatchFirst ? "1" : "1.1";
    if (body.find("version=\"" + speaks + "\"") == std::string::npos) {
      return Ok(ServiceDocument("<ErrorId>version-mismatch</ErrorId>", speaks.c_str()));
    }
    return ListAnswer(body, speaks);
  };
}

struct Scenario {
  const char* name;
  const char* entries[3];  // entry 0 is also the primary name
  void (*script)(FakeHost&);
  bool looksUp = false;  // the driver asks the platform for an address by name
};
const Scenario kScenarios[] = {
    {"one_server",
     {"10.0.0.1:80"},
     [](FakeHost& h) { Serve(h.sockets.PeerAt("10.0.0.1:80"), AcceptBody(), false, true); }},
    {"first_refuses",
     {"10.0.0.1:80", "10.0.0.2:80"},
     [](FakeHost& h) {
       h.sockets.PeerAt("10.0.0.1:80").connectError = 10061;
       Serve(h.sockets.PeerAt("10.0.0.2:80"), AcceptBody(), false, true);
     }},
    {"moved_to_named_address",
     {"10.0.0.1:80"},
     [](FakeHost& h) {
       Serve(h.sockets.PeerAt("10.0.0.1:80"), AcceptBody("dot-port", "10.0.0.9:8080"), false,
             false);
       Serve(h.sockets.PeerAt("10.0.0.9:8080"), AcceptBody(), false, true);
     }},
    {"version_one_after_mismatch",
     {"10.0.0.1:80"},
     [](FakeHost& h) { Serve(h.sockets.PeerAt("10.0.0.1:80"), AcceptBody(), true, true); }},
    // The service names its server by DNS name, which the driver looks up.
    {"moved_to_named_host",
     {"10.0.0.1:80"},
     [](FakeHost& h) {
       h.platform.hosts["srv.example"] = {"10.0.0.9"};
       Serve(h.sockets.PeerAt("10.0.0.1:80"), AcceptBody("dns-port", "srv.example:8080"), false,
             false);
       Serve(h.sockets.PeerAt("10.0.0.9:8080"), AcceptBody(), false, true);
     },
     true},
    // A name with two addresses: Open builds an address array, the first one refuses.
    {"looked_up_name",
     {"dir.example:80"},
     [](FakeHost& h) {
       h.platform.hosts["DIR.EXAMPLE"] = {"10.0.0.5", "10.0.0.1"};
       h.sockets.PeerAt("10.0.0.5:80").connectError = 10061;
       Serve(h.sockets.PeerAt("10.0.0.1:80"), AcceptBody(), false, true);
     },
     true},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// ---- The faults ---------------------------------------------------------------

enum class FaultKind {
  kAllocation,  // allocation N fails
  kSocketCall,  // create, connect, send or receive call N fails
  kPeerClose,   // the server closes just before byte N of what it sends in the run
  kShortSends,  // every send takes at most N bytes
  kLookup,      // name lookup N finds nothing
  kSilence,     // at receive N the server falls silent, so that wait runs out
};

// Allowed results, from the failure tables:
// - Allocation: Open allocates only the address arrays of the server list, so
//   ResultOpenNoMemory. Negotiation allocates nothing; the exchange allocates its buffer,
//   the NameList and the empty list, all ResultNoMemory (as kCodeNoMemory maps). A
//   ResultFailed would report lost memory as an unusable answer, so it is not allowed.
// - Socket error 10054 (below the mapped ranges): Open's first socket fails with
//   ResultOpenNoSocket while the probe answers 0. Enumerate: a failed connect, send or
//   receive is kCodeFailed explained by 10054, which maps to ResultFailed; a failed
//   create is kCodeNoSocket, ResultNoSocket.
// - Socket error 1000005 (in the first mapped range), probe answering nonzero: Open
//   gives ResultOpenSocketRefused; Enumerate gives 1205 for connect, send and receive,
//   whether passed up as the socket code or as kCodeFailed explained by it, and
//   ResultNoSocket for a create.
// - A close inside an answer is kCodeFailed with no socket error, ResultFailed, in
//   negotiation and exchange alike: every answer here is framed, so a cut one never
//   reads as whole.
// - Short sends are no fault at all: every run succeeds.
// - A failed lookup in Open leaves its entry unresolved, so no server is tried
//   (ResultFailed); one of a named address rejects the answer naming it
//   (ResultServiceError).
// - Silence is kCodeTimedOut, which maps to ResultFailed.
struct Fault {
  const char* name;
  FaultKind kind;
  int32_t socketError;
  int32_t probeAnswer;
  std::set<uint32_t> open;
  std::set<uint32_t> enumerate;
};
const Fault kFaults[] = {
    {"allocation",
     FaultKind::kAllocation,
     0,
     0,
     {ResultOk, ResultOpenNoMemory},
     {ResultOk, ResultNoMemory}},
    {"socket_10054",
     FaultKind::kSocketCall,
     10054,
     0,
     {ResultOk, ResultOpenNoSocket},
     {ResultOk, ResultFailed, ResultNoSocket}},
    {"socket_1000005",
     FaultKind::kSocketCall,
     1000005,
     1,
     {ResultOk, ResultOpenSocketRefused},
     {ResultOk, ResultNoSocket, 1205}},
    {"peer_close", FaultKind::kPeerClose, 0, 0, {ResultOk}, {ResultOk, ResultFailed}},
    {"short_sends", FaultKind::kShortSends, 0, 0, {ResultOk}, {ResultOk}},
    {"silence", FaultKind::kSilence, 0, 0, {ResultOk}, {ResultOk, ResultFailed}},
};
const Fault kLookupFault = {
    "lookup", FaultKind::kLookup, 0, 0, {ResultOk}, {ResultOk, ResultFailed, ResultServiceError}};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// The longest wait: 6000 pauses of 10 ms once an answer has begun, and one more
// before the limit is seen to be passed.
constexpr int32_t kLongestWait = 6001;

// ---- One run ----------------------------------------------------------------------

struct Rig {
  FakeHost host;
  std::unique_ptr<Driver> d = std::make_unique<Driver>();
  OpenParameters params{};
  char primary[kEntrySize] = {};
  char list[kServerEntries][kEntrySize] = {};

  explicit Rig(const Scenario& s) {
    InitDriver(*d, host.platform.Get());
    d->hostServices = host.binder.Table();
    params.PrimaryServer = primary;
    params.ServerListData = &list[0][0];
    params.ReceiveTimeout = 200;
    std::strncpy(primary, s.entries[0], kEntrySize - 1);
    for (int i = 0; i < 3 && s.entries[i] != nullptr; ++i) {
      std::strncpy(list[i], s.entries[i], kEntrySize - 1);
    }
    s.script(host);
  }
  int OpenSockets() const {
    int open = 0;
    for (const Connection& c : host.sockets.connections) open += c.closedByDriver ? 0 : 1;
    return open;
  }
  void Inject(const Fault& f, int n) {
    ScriptedSockets& sockets = host.sockets;
    switch (f.kind) {
      case FaultKind::kAllocation:
        host.platform.failAllocationAt = n;
        break;
      case FaultKind::kSocketCall:
        sockets.failSocketCallAt = n;
        sockets.failSocketCallError = f.socketError;
        sockets.probeAnswer = f.probeAnswer;
        break;
      case FaultKind::kPeerClose:
        sockets.closeBeforeByte = n;
        break;
      case FaultKind::kShortSends:
        sockets.sendLimit = n;
        break;
      case FaultKind::kLookup:
        host.platform.failLookupAt = n;
        break;
      case FaultKind::kSilence:
        sockets.silentFromReceive = n;
        break;
    }
  }
  // Whether the run reached fault point n.
  bool Met(const Fault& f, int n) const {
    const ScriptedSockets& sockets = host.sockets;
    switch (f.kind) {
      case FaultKind::kAllocation:
        return host.platform.allocations >= n;
      case FaultKind::kSocketCall:
        return sockets.socketCalls >= n;
      case FaultKind::kPeerClose:
        return sockets.bytesDelivered >= n;
      case FaultKind::kShortSends:
        for (const Call& c : sockets.calls) {
          if (c.slot == SockSlotSendSocket && c.length > n) return true;
        }
        return false;
      case FaultKind::kLookup:
        return static_cast<int>(host.platform.lookups.size()) >= n;
      case FaultKind::kSilence:
        return sockets.receives >= n;
    }
    return false;
  }
};

// One Enumerate of the class; checks what a success hands over or a failure leaves
// in the record, frees the list. Its result.
uint32_t EnumerateOnce(Rig& rig, const ListClass& c, const std::set<uint32_t>& allowed) {
  char mark = 'x';  // the host's own byte, which a failure must clear
  EnumRequest r{};
  r.Result = &mark;
  r.ResultLength = 77;
  r.Kind = c.kind;
  r.Flags = c.flags;
  r.ClientName = kClient;
  uint16_t size = 0;
  const uint32_t result = Enumerate(*rig.d, &r, &size);
  EXPECT_EQ(allowed.count(result), 1u) << c.name << " gave " << result;
  EXPECT_EQ(size, sizeof(EnumRequest));
  if (result == ResultOk) {
    EXPECT_NE(r.Result, &mark);
    const std::string names = JoinedNames(r);
    EXPECT_EQ(names, c.names()) << c.name;
    // Each entry and its NUL, plus the closing NUL.
    size_t expected = names.size() + 2;
    EXPECT_EQ(r.ResultLength, expected) << c.name;
    rig.host.platform.Get().Release(r.Result);
  } else {
    EXPECT_EQ(r.Result, &mark) << c.name;
    EXPECT_EQ(mark, '\0') << c.name;
    EXPECT_EQ(r.ResultLength, 0u) << c.name;
  }
  EXPECT_LE(rig.OpenSockets(), 1) << "a replaced socket was left open after " << c.name;
  return result;
}

struct RunReport {
  bool faultMet = false;
};

RunReport RunOnce(const Scenario& s, const Fault& f, int n) {
  Rig rig(s);
  rig.Inject(f, n);
  RunReport report;

  uint16_t size = 0;
  uint32_t opened = Open(*rig.d, &rig.params, &size);
  EXPECT_EQ(f.open.count(opened), 1u) << "Open gave " << opened;
  EXPECT_EQ(rig.d->data.Opened, opened == ResultOk ? 1 : 0);
  EXPECT_LE(rig.OpenSockets(), 1);
  if (opened != ResultOk) {
    // A failed Open undoes nothing; the host may simply open again.
    opened = Open(*rig.d, &rig.params, &size);
    EXPECT_EQ(opened, ResultOk) << "a second Open after a failed one";
  }
  // An entry whose lookup failed stays unresolved until the host opens again.
  const bool reopenToRecover = f.kind == FaultKind::kLookup && rig.Met(f, n);

  if (opened == ResultOk) {
    for (const ListClass& c : kClasses) {
      if (EnumerateOnce(rig, c, f.enumerate) == ResultOk || reopenToRecover) continue;
      // The fault is spent: the driver must carry on with the same request.
      EXPECT_EQ(EnumerateOnce(rig, c, {ResultOk, ResultFailed}), ResultOk)
          << "no recovery after a failed " << c.name;
    }
  }
  if (reopenToRecover) {
    Close(*rig.d);
    EXPECT_EQ(Open(*rig.d, &rig.params, &size), ResultOk) << "Open after the failed lookup";
    for (const ListClass& c : kClasses) {
      EXPECT_EQ(EnumerateOnce(rig, c, {ResultOk}), ResultOk) << "no recovery after reopening";
    }
  }
  if (f.kind == FaultKind::kSilence) {
    EXPECT_LE(rig.host.os.pauses, kLongestWait) << "the silent server's wait was not bounded";
  } else {
    EXPECT_EQ(rig.host.os.pauses, 0) << "a wait on a server that always answers";
  }

  Close(*rig.d);
  EXPECT_EQ(rig.host.platform.liveBlocks, 0) << "heap blocks leaked";
  for (const Connection& c : rig.host.sockets.connections) {
    EXPECT_TRUE(c.closedByDriver) << "socket " << c.handle << " left open after Close";
  }
  report.faultMet = rig.Met(f, n);
  return report;
}

// The fault points of a sweep: every one, but past the first 2048 bytes of a run only
// every 7th, since a close inside the long server list is the same fault at each byte.
int NextPoint(const Fault& f, int n) {
  return f.kind == FaultKind::kPeerClose && n >= 2048 ? n + 7 : n + 1;
}

class FaultSweep : public ::testing::TestWithParam<std::tuple<Scenario, Fault>> {};

TEST_P(FaultSweep, EveryFaultEndsCleanAndTheDriverCarriesOn) {
  const Scenario& s = std::get<0>(GetParam());
  const Fault& f = std::get<1>(GetParam());
  constexpr int kLastPoint = 20000;
  int n = 1;
  for (; n <= kLastPoint; n = NextPoint(f, n)) {
    std::ostringstream trace;
    trace << s.name << ", " << f.name << " fault at point " << n;
    SCOPED_TRACE(trace.str());
    const RunReport report = RunOnce(s, f, n);
    if (!report.faultMet) {
      EXPECT_GT(n, 1) << "the first run met no fault: the sweep covered nothing";
      break;
    }
    if (HasFailure()) break;  // the first failing N is the one worth reading
  }
  EXPECT_LE(n, kLastPoint) << "the sweep did not run out of fault points";
}

std::string SweepName(const ::testing::TestParamInfo<FaultSweep::ParamType>& p) {
  return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(Driver, FaultSweep,
                         ::testing::Combine(::testing::ValuesIn(kScenarios),
                                            ::testing::ValuesIn(kFaults)),
                         SweepName);

std::vector<Scenario> LookingUp() {
  std::vector<Scenario> out;
  for (const Scenario& s : kScenarios) {
    if (s.looksUp) out.push_back(s);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Lookups, FaultSweep,
                         ::testing::Combine(::testing::ValuesIn(LookingUp()),
                                            ::testing::Values(kLookupFault)),
                         SweepName);

}  // namespace
}  // namespace xmlenum::test

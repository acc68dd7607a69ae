// Server selection and negotiation, through Enumerate over scripted directory servers:
// versions, fallbacks, moves to named addresses, the host's gates, the connection kept
// or replaced, and answers split over many deliveries.
#include "selection/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/driver_fixture.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {
namespace {

// These strings serve as list entry, as PeerAt key and as the value compared with Key(), so they
// must keep the plain "address:port" form. kNamed is not configured by any test; the driver can
// learn of it only from a ServerAddress answer.
constexpr char kA[] = "10.0.0.1:8080";
constexpr char kB[] = "10.0.0.2:8080";
constexpr char kNamed[] = "10.0.0.9:9000";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// Tells the two request types apart by element name, since list requests carry RequestServerData
// or similar instead. It is also passed as the predicate that counts negotiations among the
// recorded requests.
bool IsNegotiation(const std::string& request) { return Contains(request, "RequestProtocolInfo"); }

// A server that answers each negotiation from `negotiation` in turn and every list
// request with the given servers, keeping the connection open.
void Serve(Peer& peer, std::vector<std::string> negotiation,
           std::string list = ServersBody({"S1", "S2"})) {
  // The answers and the position live behind shared pointers because the responder outlives this
  // function, and copies of the lambda must advance one common position.
  auto answers = std::make_shared<std::vector<std::string>>(std::move(negotiation));
  auto next = std::make_shared<size_t>(0);
  peer.responder = [answers, next, list](const std::string& request) -> Answer {
    // A list request returns before the position is touched, so it does not use up a scripted
    // negotiation answer.
    if (!IsNegotiation(request)) return Ok(list);
    // Once the script runs out, further negotiations are refused. An empty script is therefore a
    // server that refuses from the start, and an unplanned extra negotiation shows up as a failure
    // instead of being accepted.
    if (*next >= answers->size()) return Ok(NeitherBody());
    return Ok((*answers)[(*next)++]);
  };
}

using SelectionTest = DriverFixture;

TEST_F(SelectionTest, AcceptedVersion11KeepsTheContactedServerAndItsConnection) {
  Configure({kA});
  Serve(host.sockets.PeerAt(kA), {AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1|S2");

  // The stored version is an index, not the number sent: the tests here pair 1 with "1.1", 0 with
  // "1" and 2 with "4.1" in the request text.
  EXPECT_EQ(d.selection.protocolVersion, 1u);
  EXPECT_EQ(d.selection.negotiationDone, 1u);
  EXPECT_EQ(Key(d.selection.currentServerAddress), kA);
  const Peer& a = host.sockets.PeerAt(kA);
  // One request is the negotiation and the other the server list; with a single connect, both must
  // have travelled over the same connection.
  ASSERT_EQ(a.requests.size(), 2u);
  EXPECT_EQ(a.connects, 1) << "the enumeration reuses the negotiation's connection";
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n"
      "<TarvoProtocol version=\"1.1\"><RequestProtocolInfo><ServerAddress addresstype=\"dot-port\" "
      "/></RequestProtocolInfo></TarvoProtocol>\r\n";
  EXPECT_EQ(BodyOf(a.requests[0]).size(), 220u);
  EXPECT_EQ(BodyOf(a.requests[0]), expected);
  EXPECT_TRUE(Contains(a.requests[1], "<TarvoProtocol version=\"1.1\"><RequestServerData>"));
}

TEST_F(SelectionTest, VersionMismatchFallsBackToVersion1OnAFreshSocket) {
  Configure({kA});
  params.PreferDnsAddresses = 1;
  // The first answer rejects version 1.1 and the second accepts version 1, so one server is asked
  // twice before the list request follows.
  Serve(host.sockets.PeerAt(kA), {MismatchBody(), AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1|S2");

  EXPECT_EQ(d.selection.protocolVersion, 0u);
  const Peer& a = host.sockets.PeerAt(kA);
  ASSERT_EQ(a.requests.size(), 3u);
  EXPECT_TRUE(Contains(a.requests[0],
                       "version=\"1.1\"><RequestProtocolInfo><ServerAddress "
                       "addresstype=\"dns-port\" />"));
  EXPECT_TRUE(Contains(a.requests[1],
                       "version=\"1\"><RequestProtocolInfo><ServerAddress "
                       "addresstype=\"dns-port\" />"));
  // Two bytes fewer than the 220 of the version 1.1 request: "1" replaces "1.1", while "dns-port"
  // is exactly as long as "dot-port".
  EXPECT_EQ(BodyOf(a.requests[1]).size(), 218u);
  EXPECT_TRUE(Contains(a.requests[2], "<TarvoProtocol version=\"1\"><RequestServerData>"));
  // The second connect belongs to the version 1 negotiation, and the list request, the third
  // request, reuses it. A third connect would mean that an accepted connection had been thrown
  // away.
  EXPECT_EQ(a.connects, 2) << "each negotiation request on its own socket";
}

TEST_F(SelectionTest, FirstServerRefusesSecondAccepts) {
  Configure({kA, kB});
  Serve(host.sockets.PeerAt(kA), {NeitherBody()});
  Serve(host.sockets.PeerAt(kB), {AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1|S2");
  EXPECT_EQ(Key(d.selection.currentServerAddress), kB);
  // A single request shows that this refusal is final for the address. Only a version mismatch
  // leads to a second try with version 1 at the same server.
  EXPECT_EQ(host.sockets.PeerAt(kA).requests.size(), 1u);
}

TEST_F(SelectionTest, NonOkStatusMovesToTheNextAddress) {
  Configure({kA, kB});
  // The response is complete, with a declared length of zero, so the status alone has to make the
  // attempt fail; there is no missing data to wait for.
  host.sockets.PeerAt(kA).answers.push_back(
      {Data("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
  Serve(host.sockets.PeerAt(kB), {AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1|S2");
  EXPECT_EQ(Key(d.selection.currentServerAddress), kB);
}

// One way for the last of two servers to fail, with the outcome expected at two levels: the
// internal Code and the number the host receives. The first server fails with another error that
// matches no expected value.
struct AllFailCase {
  const char* name;
  int32_t lastConnectError;  // 0: the last server connects and answers NeitherBody
  // The Code returned by calling NegotiateProtocol directly, before it is turned into a host
  // result.
  Code negotiation;
  // The result of the same failure as seen through Enumerate. For example, socket code 1000061 is
  // kept as it is in the Code but reaches the host as 1261.
  uint32_t host;
};
void PrintTo(const AllFailCase& c, std::ostream* os) { *os << c.name; }

class AllFailTest : public DriverFixture, public ::testing::WithParamInterface<AllFailCase> {};

TEST_P(AllFailTest, TheLastAttemptDecides) {
  const AllFailCase& c = GetParam();
  Configure({kA, kB});
  // If the first failure were reported instead of the last, this number would surface and no case
  // would match.
  host.sockets.PeerAt(kA).connectError = 1000010;
  if (c.lastConnectError != 0) {
    host.sockets.PeerAt(kB).connectError = c.lastConnectError;
  } else {
    Serve(host.sockets.PeerAt(kB), {NeitherBody()});
  }
  ASSERT_EQ(OpenDriver(), 0u);
  ResolvedAddress before = d.selection.currentServerAddress;

  // The buffer and the length start out non-empty, so the checks below can tell a cleared result
  // from one that was not touched.
  char own[8] = "keep";
  EnumRequest r{};
  r.Result = own;
  r.ResultLength = 77;
  EXPECT_EQ(Run(r), c.host);
  EXPECT_EQ(r.ResultLength, 0u);
  EXPECT_EQ(own[0], '\0');
  // The whole record is compared byte for byte, because a round in which every server fails must
  // not leave a half-written address or port behind.
  EXPECT_EQ(std::memcmp(&before, &d.selection.currentServerAddress, sizeof before), 0);
  EXPECT_EQ(d.selection.negotiationDone, 0u);

  // The failed run left negotiationDone at 0 and the peers still fail the same way, so a second
  // negotiation can be run directly to see its Code. In the case that answers, the single scripted
  // refusal is already used up and the exhausted-script branch of Serve repeats it.
  SelectionContext cx{d.selection, d.servers, d.connection, d.services};
  EXPECT_EQ(NegotiateProtocol(cx, 0), c.negotiation);
}

// The first case ends in a service error because the last server did answer. The other two differ
// in the kind of connect error: 10061 collapses into the general failure, while 1000061 keeps its
// own number.
const AllFailCase kAllFail[] = {
    {"last_answers_neither", 0, Code::Service(ResultServiceError), ResultServiceError},
    {"last_refuses_connection", 10061, kCodeFailed, ResultFailed},
    {"last_host_library_code", 1000061, Code::Socket(1000061), 1261},
};
INSTANTIATE_TEST_SUITE_P(Negotiation, AllFailTest, ::testing::ValuesIn(kAllFail),
                         [](const auto& p) { return std::string(p.param.name); });

// The ServerAddress element that the contacted server returns: type is its addresstype attribute
// and content its text. Both cases must lead to the same server, one directly and one through a
// name lookup.
struct MoveCase {
  const char* name;
  const char* type;
  const char* content;
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class NamedAddressTest : public DriverFixture, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(NamedAddressTest, MovesToTheNamedServer) {
  const MoveCase& c = GetParam();
  Configure({kA});
  host.platform.hosts["farm.test"] = {"10.0.0.9", "10.0.0.10"};
  Serve(host.sockets.PeerAt(kA), {AcceptBody(c.type, c.content)});
  Serve(host.sockets.PeerAt(kNamed), {AcceptBody()}, ServersBody({"N1"}));
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "N1");

  EXPECT_EQ(Key(d.selection.currentServerAddress), kNamed);
  EXPECT_EQ(Key(d.servers.resolved[0]), kNamed) << "the configured record is overwritten";
  EXPECT_EQ(d.selection.protocolVersion, 1u);
  const Peer& named = host.sockets.PeerAt(kNamed);
  // The named server is negotiated with in its own right before it gets the list request, which
  // makes two requests on one connection. The contacted server sees only its single negotiation.
  ASSERT_EQ(named.requests.size(), 2u);
  EXPECT_TRUE(Contains(named.requests[0], "version=\"1.1\"><RequestProtocolInfo>"));
  EXPECT_EQ(named.connects, 1);
  EXPECT_EQ(host.sockets.PeerAt(kA).requests.size(), 1u);
  EXPECT_TRUE(host.sockets.connections[1].closedByDriver) << "the contacted connection is given up";
}

const MoveCase kMoves[] = {
    {"dotted", "dot-port", "10.0.0.9:9000"},
    {"dns_name", "dns-port", "farm.test:9000"},
};
INSTANTIATE_TEST_SUITE_P(Answers, NamedAddressTest, ::testing::ValuesIn(kMoves),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SelectionTest, NamedServerFallsBackToVersion1) {
  Configure({kA});
  Serve(host.sockets.PeerAt(kA), {AcceptBody("dot-port", kNamed)});
  // Version fallback starts afresh at the named server: it is asked with 1.1 although another
  // server sent the driver there, rejects that, and accepts 1. The second of its two connections
  // then also carries the list request.
  Serve(host.sockets.PeerAt(kNamed), {MismatchBody(), AcceptBody()}, ServersBody({"N1"}));
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "N1");
  EXPECT_EQ(d.selection.protocolVersion, 0u);
  EXPECT_EQ(host.sockets.PeerAt(kNamed).connects, 2);
}

TEST_F(SelectionTest, SameAddressOtherPortKeepsTheContactedServer) {
  Configure({kA});
  Serve(host.sockets.PeerAt(kA), {AcceptBody("dot-port", "10.0.0.1:9999")});
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1|S2");
  EXPECT_EQ(Key(d.selection.currentServerAddress), kA);
  EXPECT_EQ(Key(d.servers.resolved[0]), kA);
  EXPECT_EQ(host.sockets.PeerAt("10.0.0.1:9999").connects, 0);
}

TEST_F(SelectionTest, FailingNamedServerMovesOnToTheNextAddress) {
  Configure({kA, kB});
  Serve(host.sockets.PeerAt(kA), {AcceptBody("dot-port", kNamed)});
  // The empty script makes the named server refuse its first negotiation, after which the driver
  // goes on to kB without asking the named server again.
  Serve(host.sockets.PeerAt(kNamed), {});
  Serve(host.sockets.PeerAt(kB), {AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1|S2");
  EXPECT_EQ(Key(d.selection.currentServerAddress), kB);
  EXPECT_EQ(Key(d.servers.resolved[0]), kA) << "a failed move leaves the record";
  EXPECT_EQ(host.sockets.PeerAt(kNamed).requests.size(), 1u);
}

// 0.0.0.0 names no server, dotted or looked up: the attempt ends as for a name that
// does not resolve, and the next address is tried; nothing connects to it.
TEST_F(SelectionTest, NamedAllZeroAddressIsNotFollowed) {
  for (const char* type : {"dot-port", "dns-port"}) {
    SCOPED_TRACE(type);
    // The second round reuses the driver opened by the first, so it has to be closed before it is
    // configured again. In the first round this runs before the test has opened anything.
    Close(d);
    host.platform.hosts["zero.test"] = {"0.0.0.0"};
    const char* named = std::string(type) == "dot-port" ? "0.0.0.0:9000" : "zero.test:9000";
    Configure({kA, kB});
    Serve(host.sockets.PeerAt(kA), {AcceptBody(type, named)});
    Serve(host.sockets.PeerAt(kB), {AcceptBody()});
    // A working server waits at the zero address with a list of its own. If the driver did follow
    // the answer, the result would be "Z" and not just another failed attempt.
    Serve(host.sockets.PeerAt("0.0.0.0:9000"), {AcceptBody()}, ServersBody({"Z"}));
    ASSERT_EQ(OpenDriver(), 0u);

    EXPECT_EQ(EnumerateServers(), "S1|S2");
    EXPECT_EQ(Key(d.selection.currentServerAddress), kB);
    EXPECT_EQ(host.sockets.PeerAt("0.0.0.0:9000").connects, 0);
  }
}

// The named server answers neither: 52, although the commit point was passed. The
// failed negotiation adopted nothing, so the next Enumerate negotiates again rather
// than sending to an address no negotiation chose.
TEST_F(SelectionTest, AFailedNegotiationPastItsCommitPointIsRunAgain) {
  Configure({kA});
  // The two answers belong to two separate Enumerate calls: the first sends the driver to the
  // named server, which refuses, and the second lets it stay here.
  Serve(host.sockets.PeerAt(kA), {AcceptBody("dot-port", kNamed), AcceptBody("no-change", "")});
  Serve(host.sockets.PeerAt(kNamed), {NeitherBody()});
  ASSERT_EQ(OpenDriver(), 0u);

  EnumRequest r{};
  EXPECT_EQ(Run(r), ResultParserError);
  EXPECT_EQ(d.selection.negotiationDone, 0u);
  EXPECT_EQ(EnumerateServers(), "S1|S2");
  // The three requests are the negotiation that named the other server, the repeated negotiation,
  // and the list request after it.
  EXPECT_EQ(host.sockets.PeerAt(kA).requests.size(), 3u);
  EXPECT_EQ(d.selection.negotiationDone, 1u);
}

// A combination of host checks and server answer that must end in refusal. The host name check
// fails in all cases, so they differ in which gate is reached first.
struct GateCase {
  const char* name;
  bool selectionCheck;
  const char* answerType;  // the first server's ServerAddress
  const char* answerContent;
  // False when the refusal has to come before the first byte is sent, true when it can only come
  // after a server's answer has been read.
  bool sendsAnything;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateTest : public DriverFixture, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, RefusesWith3) {
  const GateCase& c = GetParam();
  Configure({kA, kB});
  params.ConnectionMode = 1;  // with an empty text: both option bits
  host.sockets.selectionCheck = c.selectionCheck;
  host.sockets.hostNameCheck = 0;
  Serve(host.sockets.PeerAt(kA), {AcceptBody(c.answerType, c.answerContent)});
  Serve(host.sockets.PeerAt(kB), {AcceptBody(c.answerType, c.answerContent)});
  ASSERT_EQ(OpenDriver(), 0u);
  ASSERT_EQ(d.data.OptionFlags, uint32_t{OptionConnectionMode | OptionDnsAddresses});

  EnumRequest r{};
  EXPECT_EQ(Run(r), ResultSelectionRefused);
  // The expected flag is inverted because the check asks whether the record of sent data is empty.
  EXPECT_EQ(host.sockets.AllSent().empty(), !c.sendsAnything);
  EXPECT_EQ(d.selection.negotiationDone, 0u);
}

// The first case pairs a harmless "no-change" answer with a failing selection check, so only the
// gate before sending can refuse. The others pass that check and are refused for the numeric
// address in the answer, which counts even when the type says dns-port and no port is given.
const GateCase kGates[] = {
    {"no_selection_and_no_host_name", false, "no-change", "", false},
    {"dotted_answer_without_host_name", true, "dot-port", "10.0.0.9:9000", true},
    {"numeric_dns_answer_without_host_name", true, "dns-port", "10.0.0.9", true},
};
INSTANTIATE_TEST_SUITE_P(Host, GateTest, ::testing::ValuesIn(kGates),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SelectionTest, PreSelectionRefusalWithoutDnsBitIsNoRefusal) {
  Configure({kA});
  params.ConnectionMode = 1;
  // A non-empty text leaves the DNS option bit unset. The host checks fail exactly as in the first
  // gate case, so the missing bit alone explains why enumeration succeeds here.
  std::strcpy(params.ConnectionModeText, "proxy");
  host.sockets.selectionCheck = false;
  host.sockets.hostNameCheck = 0;
  Serve(host.sockets.PeerAt(kA), {AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);
  ASSERT_EQ(d.data.OptionFlags, uint32_t{OptionConnectionMode});

  EXPECT_EQ(EnumerateServers(), "S1|S2");
}

TEST_F(SelectionTest, PreEnumerationRefusalTouchesNothing) {
  Configure({kA});
  params.ConnectionMode = 1;
  host.sockets.enumerationCheck = 0;
  ASSERT_EQ(OpenDriver(), 0u);
  const size_t callsBefore = host.sockets.calls.size();

  char own[4] = "abc";
  EnumRequest r{};
  r.Result = own;
  r.ResultLength = 9;
  r.Kind = EnumKindServerOrApp;
  uint16_t size = 0x5555;
  // Enumerate is called directly so that the test can pass its own size variable; the odd starting
  // value shows whether anything was written to it.
  EXPECT_EQ(Enumerate(d, &r, &size), 1304u);
  EXPECT_EQ(size, 0x5555);
  EXPECT_EQ(r.ResultLength, 9u);
  EXPECT_STREQ(own, "abc");
  // Exactly one more host call, the check itself, proves that the refusal came before any socket
  // was created or used.
  ASSERT_EQ(host.sockets.calls.size(), callsBefore + 1);
  EXPECT_EQ(host.sockets.calls.back().slot, SockSlotPreEnumerationCheck);
}

TEST_F(SelectionTest, HostNameSlotGetsTheEntryCutAtItsFirstColon) {
  // The list resolves "A:B" (split at the last colon); the host is told "a".
  Configure({"a:b:8080"});
  host.platform.hosts["A:B"] = {"10.0.0.1"};
  host.sockets.hostNameCheck = 0;
  Serve(host.sockets.PeerAt(kA), {AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);
  // Taken before the run to show that the name is cut at its colon in a copy: the stored entry
  // must still hold the full text afterwards.
  const std::string entry = d.servers.entries[0];

  EnumRequest r{};
  // The result does not matter here, only the name that was handed to the host, so the return
  // value is ignored and the result just freed.
  Run(r);
  Free(r);

  ASSERT_FALSE(host.sockets.submittedNames.empty());
  EXPECT_EQ(host.sockets.submittedNames[0], "a");
  EXPECT_EQ(std::string(d.servers.entries[0]), entry);
}

TEST_F(SelectionTest, EveryLaterEnumerationStartsOnAFreshConnection) {
  Configure({kA});
  Serve(host.sockets.PeerAt(kA), {AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1|S2");
  const size_t connectionsAfterFirst = host.sockets.connections.size();
  EXPECT_EQ(EnumerateServers(), "S1|S2");
  EXPECT_EQ(EnumerateServers(), "S1|S2");

  const Peer& a = host.sockets.PeerAt(kA);
  // The first enumeration shares the negotiation's connection, and each of the two later ones
  // opens its own: 1 + 2 = 3. The negotiation itself is not repeated.
  EXPECT_EQ(a.connects, 3);
  EXPECT_EQ(host.sockets.connections.size(), connectionsAfterFirst + 2);
  EXPECT_EQ(std::count_if(a.requests.begin(), a.requests.end(), IsNegotiation), 1);
  // Only the newest connection may still be open, so the loop stops one short of the end. Writing
  // the bound as i + 1 also keeps it correct for an empty list, where size() - 1 would wrap
  // around.
  for (size_t i = 0; i + 1 < host.sockets.connections.size(); ++i) {
    EXPECT_TRUE(host.sockets.connections[i].closedByDriver) << i;
  }
}

TEST_F(SelectionTest, WithoutNegotiationRequestsCarry41ToTheZeroAddress) {
  // Only a separator: nothing resolves and no terminator is met.
  Configure({"-----"});
  // With no entry resolved there is no address to adopt, so the request goes to the all-zero
  // record, which the fake sockets know under this key.
  host.sockets.PeerAt("0.0.0.0:0").answers.push_back(Ok(ServersBody({"Z"})));
  ASSERT_EQ(OpenDriver(), 0u);
  ASSERT_EQ(d.selection.skipNegotiation, 1u);

  EXPECT_EQ(EnumerateServers(), "Z");
  const Peer& zero = host.sockets.PeerAt("0.0.0.0:0");
  ASSERT_EQ(zero.requests.size(), 1u);
  EXPECT_TRUE(Contains(zero.requests[0], "<TarvoProtocol version=\"4.1\"><RequestServerData>"));
  EXPECT_EQ(d.selection.protocolVersion, 2u);
}

// The error text is read as hexadecimal: 3EC is 3*256 + 14*16 + 12 = 1004. This failure leaves the
// caller's length at 41 but still empties the buffer, unlike the other failures tested here, which
// set the length to 0.
TEST_F(SelectionTest, ServiceErrorValue1004KeepsResultLength) {
  Configure({kA});
  Serve(host.sockets.PeerAt(kA), {AcceptBody()},
        ServiceDocument("<BrowserError>3EC</BrowserError>"));
  ASSERT_EQ(OpenDriver(), 0u);

  char own[4] = "abc";
  EnumRequest r{};
  r.Result = own;
  r.ResultLength = 41;
  EXPECT_EQ(Run(r), ResultBufferTooSmall);
  EXPECT_EQ(r.ResultLength, 41u);
  EXPECT_EQ(own[0], '\0');
}

TEST_F(SelectionTest, UnsupportedKindIsRefusedAfterNegotiation) {
  Configure({kA});
  Serve(host.sockets.PeerAt(kA), {AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);

  EnumRequest r{};
  r.ResultLength = 5;
  EXPECT_EQ(Run(r, 5), ResultFailed);
  EXPECT_EQ(r.ResultLength, 0u);
  EXPECT_EQ(d.selection.negotiationDone, 1u);
  // The only request is the negotiation. The unsupported kind is rejected before a list request is
  // sent, yet the negotiated state is kept.
  EXPECT_EQ(host.sockets.PeerAt(kA).requests.size(), 1u);
}

// A chunked answer whose declaration, DOCTYPE and body come as separate small chunks
// is judged on all of them, not on its first chunk.
struct SplitCase {
  const char* name;
  bool mismatchFirst;
  bool named;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitAnswerTest : public DriverFixture, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitAnswerTest, JudgesTheWholeAnswer) {
  const SplitCase& c = GetParam();
  Configure({kA});
  const std::string accept = c.named ? AcceptBody("dot-port", kNamed) : AcceptBody();
  std::vector<std::string> negotiation;
  if (c.mismatchFirst) negotiation.push_back(MismatchBody());
  negotiation.push_back(accept);
  auto next = std::make_shared<size_t>(0);
  host.sockets.PeerAt(kA).responder = [negotiation, next](const std::string& request) -> Answer {
    if (!IsNegotiation(request)) return Ok(ServersBody({"S1"}));
    // The index is held at the last answer, so any further negotiation would be accepted again.
    // With two answers, successive requests get answers 0, 1, 1.
    return ChunkedAnswer(negotiation[std::min((*next)++, negotiation.size() - 1)], 7);
  };
  host.sockets.PeerAt(kNamed).responder = [](const std::string& request) -> Answer {
    if (!IsNegotiation(request)) return Ok(ServersBody({"N1"}));
    return ChunkedAnswer(AcceptBody(), 3);
  };
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), c.named ? "N1" : "S1");
  EXPECT_EQ(d.selection.protocolVersion, c.mismatchFirst ? 0u : 1u);
  EXPECT_EQ(Key(d.selection.currentServerAddress), c.named ? kNamed : kA);
}

const SplitCase kSplits[] = {
    {"accepted", false, false},
    {"version_mismatch", true, false},
    {"named_address", false, true},
};
INSTANTIATE_TEST_SUITE_P(Chunks, SplitAnswerTest, ::testing::ValuesIn(kSplits),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SelectionTest, LongAnswerIsReadToItsEndBeforeTheConnectionIsReused) {
  Configure({kA});
  // Far longer than one delivery: the rest must not be taken for the next answer.
  const std::string padding(9000, ' ');
  Serve(host.sockets.PeerAt(kA),
        {ServiceDocument("<ResponseProtocol><ServerAddress addresstype=\"no-change\">"
                         "</ServerAddress></ResponseProtocol>" +
                         padding)});
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1|S2");
  EXPECT_EQ(host.sockets.PeerAt(kA).connects, 1);
}

// A rest that will not end within bounds costs the connection, never the verdict.
struct RestCase {
  const char* name;
  Answer answer;
};
void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

class UnendingRestTest : public DriverFixture, public ::testing::WithParamInterface<RestCase> {};

TEST_P(UnendingRestTest, ReplacesTheConnection) {
  Configure({kA});
  host.sockets.PeerAt(kA).answers.push_back(GetParam().answer);
  // Answers the list request once the scripted negotiation answer has been used. That request
  // needs a second connect, because the first connection still has unread body data due on it.
  host.sockets.PeerAt(kA).responder = [](const std::string&) { return Ok(ServersBody({"S1"})); };
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1");
  EXPECT_EQ(host.sockets.PeerAt(kA).connects, 2);
  EXPECT_EQ(d.selection.protocolVersion, 1u);
}

// Builds an accepted answer whose declared length is independent of what is sent, so a case can
// promise more body than ever arrives.
std::string AcceptedHead(size_t declaredLength) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declaredLength) + "\r\n\r\n" +
         AcceptBody();
}

// The first case declares 1 << 30 bytes and really delivers some 600,000, which tests a limit on
// the amount read. The second promises 20,000 but stops after the answer and 5,000 spaces, which
// tests a limit on waiting.
const RestCase kRests[] = {
    {"endless_body", {Data(AcceptedHead(1u << 30) + std::string(600000, ' '))}},
    {"stalled_body", {Data(AcceptedHead(20000) + std::string(5000, ' '))}},
};
INSTANTIATE_TEST_SUITE_P(Drain, UnendingRestTest, ::testing::ValuesIn(kRests),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SelectionTest, NoSocketForALaterEnumerationGives1072) {
  Configure({kA});
  Serve(host.sockets.PeerAt(kA), {AcceptBody()});
  ASSERT_EQ(OpenDriver(), 0u);
  EXPECT_EQ(EnumerateServers(), "S1|S2");
  // Failures are chosen by call number, so the count so far plus one makes the very next socket
  // creation fail, which is the one for the second enumeration.
  host.sockets.createFailures.insert(host.sockets.CountCalls(SockSlotCreateSocket) + 1);

  char own[2] = "x";
  EnumRequest r{};
  r.Result = own;
  r.ResultLength = 3;
  EXPECT_EQ(Run(r), ResultNoSocket);
  EXPECT_EQ(r.ResultLength, 0u);
  EXPECT_EQ(own[0], '\0');
}

// Allocation N fails, for every N until a run meets no failure: each run ends in
// success or an out-of-memory code, and nothing is left allocated.
TEST(SelectionFaultTest, AllocationFailureSweep) {
  bool clean = false;
  bool openFailed = false, enumerationFailed = false;
  for (int32_t n = 1; n < 200 && !clean; ++n) {
    SCOPED_TRACE(n);
    // A new host for each round starts the allocation and live block counts at zero, so N counts
    // from the start of this run alone.
    FakeHost host;
    // Two addresses make Open build an address array, which gives the sweep allocations to fail
    // there as well as in Enumerate.
    host.platform.hosts["FARM"] = {"10.0.0.1", "10.0.0.2"};
    Serve(host.sockets.PeerAt(kA), {AcceptBody()});
    auto d = std::make_unique<Driver>();
    InitDriver(*d, host.platform.Get());
    d->hostServices = host.binder.Table();
    OpenParameters params{};
    char primary[kEntrySize] = "farm:8080";
    params.PrimaryServer = primary;
    host.platform.failAllocationAt = n;

    uint16_t size = 0;
    const uint32_t opened = Open(*d, &params, &size);
    if (opened == 0) {
      EnumRequest r{};
      r.Kind = EnumKindServerOrApp;
      const uint32_t result = Enumerate(*d, &r, &size);
      if (result == 0) {
        // Reading the result as a C string stops at the first NUL, so only the first of the two
        // server names is compared.
        EXPECT_EQ(std::string(r.Result), "S1");
        host.platform.Get().Release(r.Result);
        // Success alone does not end the sweep. If N was reached and the call still succeeded, a
        // failed allocation was absorbed, and later allocations remain to be tried.
        clean = host.platform.allocations < n;
      } else {
        EXPECT_EQ(result, ResultNoMemory);
        enumerationFailed = true;
      }
    } else {
      EXPECT_EQ(opened, ResultOpenNoMemory);
      openFailed = true;
    }
    // Close runs after a failed Open too, so whatever Open had built before the failure must be
    // released here or already be gone.
    Close(*d);
    EXPECT_EQ(host.platform.liveBlocks, 0);
  }
  EXPECT_TRUE(clean) << "no run got through without a failed allocation";
  // Guards the sweep itself: if either call stopped allocating, its failure path would no longer
  // be exercised and the loop would otherwise pass unnoticed.
  EXPECT_TRUE(openFailed && enumerationFailed) << "the sweep reached both Open and Enumerate";
}

struct CheckCase {
  const char* name;
  std::vector<Event> after;  // what the socket holds after the answer
  bool replaced;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ConnectionCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConnectionCheckTest, KeepsOrReplaces) {
  const CheckCase& c = GetParam();
  FakeHost host;
  host.sockets.PeerAt(kA).answers.push_back(c.after);
  ConnectionState connection;
  InitConnectionState(connection);
  ASSERT_EQ(ResetSocket(connection, host.services), kCodeOk);
  ResolvedAddress to{};
  SetPort(to, 8080);
  SetAddress(to, Ipv4("10.0.0.1"));
  // The one-byte request has no meaning of its own. It connects the socket and makes the peer
  // queue the scripted events that ConnectionCheck will then find.
  ASSERT_EQ(SendRequest(connection, host.services, to, "x", 1), kCodeOk);
  const int32_t before = connection.socket;

  EXPECT_EQ(ConnectionCheck(connection, host.services), kCodeOk);

  EXPECT_EQ(connection.socket != before, c.replaced);
  // One receive, and a second only after a quiet first one, is all the check may spend on a
  // connection.
  EXPECT_LE(host.sockets.CountCalls(SockSlotReceiveSocket), 2);
  for (const Call& call : host.sockets.calls) {
    if (call.slot == SockSlotReceiveSocket) {
      EXPECT_EQ(call.length, 4096);
    }
  }
  // There is no driver in this test to close the socket, so the test does it; -1 means that no
  // socket is held.
  if (connection.socket != -1) host.services.sockets.Close(connection.socket);
}

// Waiting bytes or two quiet receives keep the connection; a close or an error on either receive
// replaces it. In the last case a close is queued behind two quiet receives, so a third receive
// would find it and wrongly replace the connection.
const CheckCase kChecks[] = {
    {"bytes_waiting", {Data("stray")}, false},
    {"peer_closed", {Closed()}, true},
    {"socket_error", {Fail(10054)}, true},
    {"quiet_twice", {WouldBlock(2)}, false},
    {"quiet_then_bytes", {WouldBlock(1), Data("late")}, false},
    {"quiet_then_closed", {WouldBlock(1), Closed()}, true},
    {"quiet_then_error", {WouldBlock(1), Fail(10054)}, true},
    {"quiet_then_quiet_never_a_third_receive", {WouldBlock(2), Closed()}, false},
};
INSTANTIATE_TEST_SUITE_P(Socket, ConnectionCheckTest, ::testing::ValuesIn(kChecks),
                         [](const auto& p) { return std::string(p.param.name); });

// A chunked negotiation answer that the service cuts after its last chunk, or inside
// the trailer after it: the answer is whole, the connection is not. The driver lets
// that socket go, and the check after the negotiation must not hand its handle back
// to the host; the enumeration goes out on a new connection.
struct CutCase {
  const char* name;
  std::string end;  // what follows the answer's data chunks
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// The ways the same cut answer can be delivered. CutName uses the numeric values as an index, so
// the order here and the order of its suffixes must match.
enum class CutArrival { kAtOnce, kByteByByte, kWithPauses };
void PrintTo(CutArrival a, std::ostream* os) {
  *os << (a == CutArrival::kAtOnce       ? "at once"
          : a == CutArrival::kByteByByte ? "a byte a receive"
                                         : "with pauses");
}

class CutNegotiationTest : public DriverFixture,
                           public ::testing::WithParamInterface<std::tuple<CutCase, CutArrival>> {};

TEST_P(CutNegotiationTest, NoSlotGetsTheLostSocket) {
  const CutCase& cut = std::get<0>(GetParam());
  std::string chunked = HttpChunked(AcceptBody(), 64);
  // Removes the regular five-byte ending, "0\r\n\r\n", so that each case can put its own
  // incomplete one in its place.
  chunked.resize(chunked.size() - std::string("0\r\n\r\n").size());
  chunked += cut.end;
  Answer answer;
  switch (std::get<1>(GetParam())) {
    case CutArrival::kAtOnce:
      answer.push_back(Data(chunked));
      break;
    case CutArrival::kByteByByte:
      answer = Pieces(chunked, 1);
      break;
    case CutArrival::kWithPauses:
      // Each five-byte piece is followed by three receives without data, so the reader has to
      // resume in the middle of a chunk and of the trailer.
      for (const Event& e : Pieces(chunked, 5)) {
        answer.push_back(e);
        answer.push_back(WouldBlock(3));
      }
      break;
  }
  answer.push_back(Closed());
  Configure({kA});
  Peer& a = host.sockets.PeerAt(kA);
  a.answers.push_back(answer);
  a.responder = [](const std::string&) {
    return Ok(
        ServiceDocument("<ResponseAppData><AppData><InName>Word</InName></AppData>"
                        "</ResponseAppData>"));
  };
  ASSERT_EQ(OpenDriver(), 0u);

  EnumRequest r{};
  ASSERT_EQ(Run(r, EnumKindServerOrApp, EnumFlagApps), 0u);
  EXPECT_EQ(Names(r), "Word");
  Free(r);
  // One connection carries the negotiation and is lost with the cut; the second carries the
  // enumeration. The accepted version still holds, as the next check shows.
  EXPECT_EQ(a.connects, 2);
  EXPECT_EQ(d.selection.protocolVersion, 1u);
}

// All three endings contain the zero-length last chunk but lack the empty line that closes the
// message. They stop right after that chunk, in the middle of a trailer line, and after a complete
// trailer line.
const CutCase kCuts[] = {
    {"after_the_last_chunk", "0\r\n"},
    {"inside_the_trailer", "0\r\nX-Sum: 1\r"},
    {"before_the_trailer_ends", "0\r\nX-Sum: 1\r\n"},
};
std::string CutName(const ::testing::TestParamInfo<std::tuple<CutCase, CutArrival>>& info) {
  static const char* const kHow[] = {"_at_once", "_byte_by_byte", "_with_pauses"};
  return std::string(std::get<0>(info.param).name) +
         kHow[static_cast<int>(std::get<1>(info.param))];
}
INSTANTIATE_TEST_SUITE_P(Chunked, CutNegotiationTest,
                         ::testing::Combine(::testing::ValuesIn(kCuts),
                                            ::testing::Values(CutArrival::kAtOnce,
                                                              CutArrival::kByteByByte,
                                                              CutArrival::kWithPauses)),
                         CutName);

TEST_F(SelectionTest, ClosedConnectionAfterTheAnswerIsReplaced) {
  Configure({kA});
  // Unlike the cut cases, this answer ends properly by its declared length and the peer closes
  // only afterwards. The close has to be noticed before the list request is sent, which then goes
  // out on a second connection.
  host.sockets.PeerAt(kA).answers.push_back({Data(HttpOk(AcceptBody())), Closed()});
  host.sockets.PeerAt(kA).answers.push_back(Ok(ServersBody({"S1"})));
  ASSERT_EQ(OpenDriver(), 0u);

  EXPECT_EQ(EnumerateServers(), "S1");
  EXPECT_EQ(host.sockets.PeerAt(kA).connects, 2);
}

}  // namespace
}  // namespace xmlenum::test

namespace xmlenum::test {
namespace {

// The negotiation reads its answer's head through the same bound: header lines without
// end fail the attempt at once instead of holding it.
TEST_F(SelectionTest, NegotiationAnswerWithAHeadWithoutEndFails) {
  Configure({kA});
  // Each added line is 8 + 40 + 2 = 50 bytes, so it takes 4096 of them to pass 200 * 1024. No
  // empty line follows, so the head does not end within the data.
  std::string endless = "HTTP/1.1 200 OK\r\n";
  while (endless.size() < 200 * 1024) endless += "X-More: " + std::string(40, 'm') + "\r\n";
  host.sockets.PeerAt(kA).answers.push_back(Pieces(endless, 1000));
  ASSERT_EQ(OpenDriver(), 0u);
  EnumRequest r{};
  EXPECT_EQ(Run(r), static_cast<uint32_t>(ResultFailed));
  // The data arrives without gaps, so the failure must come from the bound on the head and not
  // from waiting; a single pause would mean that the driver had held on for more.
  EXPECT_EQ(host.os.pauses, 0);
}

}  // namespace
}  // namespace xmlenum::test

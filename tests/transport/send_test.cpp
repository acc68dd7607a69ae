// ResetSocket and SendRequest: request bytes, call order, partial sends and every
// failure path with what it records and returns.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "transport_fixture.h"

namespace xmlenum::test {
namespace {

// Spells out the expected request independently of the code under test. The tests compare it byte
// for byte, so the order, the spelling and the upper and lower case of the header lines all count.
std::string Head(const std::string& host, size_t bodyLength) {
  return "POST /scripts/Qalmo.dll HTTP/1.1\r\nContent-type: text/xml\r\nHost: " + host +
         "\r\nContent-Length: " + std::to_string(bodyLength) + "\r\nConnection: Keep-Alive\r\n\r\n";
}

class SendTest : public TransportTest {
 protected:
  // A request whose answer is read to its end, so that the next one reuses the connection.
  void FirstExchange(const std::string& body = "<x/>") {
    Server().answers.push_front({Data(HttpOk("one"))});
    ASSERT_EQ(Send(body), kCodeOk);
    ASSERT_EQ(ReadAll().body, "one");
  }
};

TEST_F(SendTest, ResetSocketReplacesTheSocketAndClearsTheFirstError) {
  int32_t first = c.socket;
  RecordSocketError(c, 10054);
  c.responseInProgress = 1;
  c.mustConnect = 0;
  EXPECT_EQ(ResetSocket(c, host.services), kCodeOk);
  EXPECT_NE(c.socket, first);
  EXPECT_TRUE(host.sockets.Find(first)->closedByDriver);
  EXPECT_EQ(c.firstSocketError, -1);
  EXPECT_EQ(c.mustConnect, 1u);
  EXPECT_EQ(c.responseInProgress, 0u);
  EXPECT_EQ(c.systemSocket, -1);
}

TEST_F(SendTest, FailedResetLeavesNoSocketAndKeepsTheFlags) {
  host.sockets.createFailures = {2};
  c.mustConnect = 0;
  c.responseInProgress = 1;
  RecordSocketError(c, 10054);
  EXPECT_EQ(ResetSocket(c, host.services), kCodeNoSocket);
  EXPECT_EQ(c.socket, -1);
  EXPECT_EQ(c.mustConnect, 0u);
  EXPECT_EQ(c.responseInProgress, 1u);
  EXPECT_EQ(c.firstSocketError, -1);
}

struct RequestCase {
  const char* name;
  const char* dotted;
  uint16_t port;
  const char* knownName;  // AddressToName's answer, or null
  // A std::string, because a body may contain NUL bytes and its length must not depend on them.
  std::string body;
  std::string host;  // expected Host header value
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(char ch, size_t n) { return std::string(n, ch); }

class RequestBytes : public SendTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBytes, AreExactlyHeadAndBody) {
  const RequestCase& k = GetParam();
  SetAddress(server, Ipv4(k.dotted));
  SetPort(server, k.port);
  server.family = 0;
  if (k.knownName != nullptr) host.sockets.names[k.dotted] = k.knownName;
  host.sockets.AnyPeer();
  ASSERT_EQ(Send(k.body), kCodeOk);
  EXPECT_EQ(host.sockets.LastConnection().sent, Head(k.host, k.body.size()) + k.body);
  EXPECT_EQ(server.family, kFamilyIpv4);
  EXPECT_EQ(c.mustConnect, 0u);
  EXPECT_EQ(c.firstSocketError, -1);
}

// 255 name bytes, a colon, "80" and the NUL fill HostText's 261 bytes exactly.
const std::string kLongestName = Repeat('n', 257);
// With ":80" and the NUL this needs 258 + 3 + 1 = 262 bytes, one more than fits. The table stores
// pointers into both strings, so they have to be defined before it and outlive it.
const std::string kTooLongName = Repeat('n', 258);

// A known name replaces the address in the Host header, and the port is appended even when it is
// 80. A name that does not fit is not cut short; the dotted address is used instead. The body with
// a NUL passes its length of 3 explicitly, since a plain literal would end after "a".
const RequestCase kRequestCases[] = {
    {"dotted_quad", "10.1.2.3", 80, nullptr, std::string(120, 'b'), "10.1.2.3:80"},
    {"dotted_quad_other_port", "192.168.0.5", 81, nullptr, "<a/>", "192.168.0.5:81"},
    {"widest_dotted_quad", "255.255.255.255", 65535, nullptr, "<a/>", "255.255.255.255:65535"},
    {"known_name", "10.1.2.3", 8080, "dir.example.test", "<a/>", "dir.example.test:8080"},
    {"empty_body", "10.1.2.3", 80, nullptr, "", "10.1.2.3:80"},
    {"body_with_nul_bytes", "10.1.2.3", 80, nullptr, std::string("a\0b", 3), "10.1.2.3:80"},
    {"longest_name_that_fits", "10.1.2.3", 80, kLongestName.c_str(), "<a/>", kLongestName + ":80"},
    {"too_long_name_falls_back", "10.1.2.3", 80, kTooLongName.c_str(), "<a/>", "10.1.2.3:80"},
};

INSTANTIATE_TEST_SUITE_P(Send, RequestBytes, ::testing::ValuesIn(kRequestCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SendTest, ConnectsInOrderThenSwitchesToNonBlocking) {
  Server();
  host.sockets.calls.clear();
  ASSERT_EQ(Send(), kCodeOk);
  std::vector<int> expected = {SockSlotConnectSocket, SockSlotGetLastSocketError,
                               SockSlotGetSystemSocket, SockSlotAddressToName, SockSlotSendSocket};
  EXPECT_EQ(host.sockets.SlotOrder(), expected);
  EXPECT_EQ(c.systemSocket, c.socket + 5000);
  EXPECT_EQ(host.platform.nonBlockingSockets, std::vector<int32_t>{c.socket + 5000});
}

TEST_F(SendTest, ReusedConnectionSendsWithoutConnecting) {
  FirstExchange("<one/>");
  ASSERT_EQ(c.responseInProgress, 1u);
  ASSERT_NE(c.bufferFill, 0u);
  host.sockets.calls.clear();
  ASSERT_EQ(Send("<two/>"), kCodeOk);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotConnectSocket), 0);
  EXPECT_EQ(c.responseInProgress, 0u);
  EXPECT_EQ(c.bufferFill, 0u);
  ASSERT_EQ(Server().requests.size(), 2u);
  EXPECT_EQ(BodyOf(Server().requests[1]), "<two/>");
}

TEST_F(SendTest, SendAcceptedInPartsIsContinued) {
  Server();
  host.sockets.sendLimit = 7;
  std::string body(500, 'q');
  ASSERT_EQ(Send(body), kCodeOk);
  EXPECT_EQ(host.sockets.LastConnection().sent, Head("10.1.2.3:80", 500) + body);
  size_t total = Head("10.1.2.3:80", 500).size() + 500;
  EXPECT_EQ(host.sockets.CountCalls(SockSlotSendSocket), static_cast<int>((total + 6) / 7));
}

TEST_F(SendTest, RequestOfExactlyTheBufferIsSentAndOneMoreIsRefused) {
  Server();
  size_t head = Head("10.1.2.3:80", 4000).size();
  std::string fits(kTransportBufferSize - head, 'f');
  ASSERT_EQ(Head("10.1.2.3:80", fits.size()).size(), head);
  ASSERT_EQ(Send(fits), kCodeOk);
  EXPECT_EQ(host.sockets.LastConnection().sent.size(), kTransportBufferSize);

  int sends = host.sockets.CountCalls(SockSlotSendSocket);
  EXPECT_EQ(Send(fits + "x"), kCodeFailed);
  EXPECT_EQ(Send(std::string(70000, 'y')), kCodeFailed);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotSendSocket), sends);
  EXPECT_EQ(c.firstSocketError, -1);
}

TEST_F(SendTest, NegativeLengthIsRefusedWithoutSending) {
  Server();
  EXPECT_EQ(SendRequest(c, host.services, server, "abc", -1), kCodeFailed);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotSendSocket), 0);
}

struct ConnectFailure {
  const char* name;
  int32_t error;
  int32_t earlier;  // FirstSocketError before the call
  Code result;
  int32_t recorded;
};
void PrintTo(const ConnectFailure& c, std::ostream* os) { *os << c.name; }

class ConnectFailures : public SendTest, public ::testing::WithParamInterface<ConnectFailure> {};

// A failed connect leaves no socket behind, and mustConnect stays set so that a later request
// knows that it has to connect.
TEST_P(ConnectFailures, CloseTheSocketAndReport) {
  const ConnectFailure& k = GetParam();
  Server().connectError = k.error;
  c.firstSocketError = k.earlier;
  int32_t socket = c.socket;
  EXPECT_EQ(Send(), k.result);
  EXPECT_EQ(c.firstSocketError, k.recorded);
  EXPECT_EQ(c.socket, -1);
  EXPECT_EQ(c.systemSocket, -1);
  EXPECT_EQ(c.mustConnect, 1u);
  EXPECT_TRUE(host.sockets.Find(socket)->closedByDriver);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotSendSocket), 0);
  // The system handle is asked for even though the connect failed; the failure is acted on
  // afterwards, before the switch to non-blocking.
  EXPECT_EQ(host.sockets.CountCalls(SockSlotGetSystemSocket), 1);
  EXPECT_TRUE(host.platform.nonBlockingSockets.empty());
}

const ConnectFailure kConnectFailures[] = {
    {"refused", 10061, -1, kCodeFailed, 10061},
    {"library_code", 1000003, -1, Code::Socket(1000003), 1000003},
    {"just_below_library_codes", 999999, -1, kCodeFailed, 999999},
    {"first_error_wins", 10061, 10054, kCodeFailed, 10054},
};

INSTANTIATE_TEST_SUITE_P(Send, ConnectFailures, ::testing::ValuesIn(kConnectFailures),
                         [](const auto& p) { return std::string(p.param.name); });

// A request after a failed connect, without a reset in between: the socket that
// connect let go is made anew, never handed to the host as -1.
TEST_F(SendTest, RequestAfterAFailedConnectMakesASocketFirst) {
  Server().connectErrors = {10061};
  EXPECT_EQ(Send(), kCodeFailed);
  ASSERT_EQ(c.socket, -1);
  const int creates = host.sockets.CountCalls(SockSlotCreateSocket);
  EXPECT_EQ(Send(), kCodeOk);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotCreateSocket), creates + 1);
  EXPECT_EQ(c.firstSocketError, -1);
  EXPECT_EQ(Server().requests.size(), 1u);
  ASSERT_EQ(ResetSocket(c, host.services), kCodeOk);
  Server().connectErrors = {10061};
  EXPECT_EQ(Send(), kCodeFailed);
  host.sockets.createFailures.insert(host.sockets.CountCalls(SockSlotCreateSocket) + 1);
  EXPECT_EQ(Send(), kCodeNoSocket) << "no socket to be had";
  EXPECT_EQ(c.socket, -1);
}

TEST_F(SendTest, FailedNonBlockingSwitchClosesTheSocket) {
  Server();
  host.platform.nonBlockingResult = -1;
  host.sockets.lastError = 0;
  int32_t socket = c.socket;
  EXPECT_EQ(Send(), kCodeFailed);
  EXPECT_EQ(c.firstSocketError, 0);
  EXPECT_EQ(c.socket, -1);
  EXPECT_EQ(c.mustConnect, 1u);
  EXPECT_TRUE(host.sockets.Find(socket)->closedByDriver);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotSendSocket), 0);
}

TEST_F(SendTest, Windows95RetriesAFailedConnectOnAFreshSocket) {
  Server().connectErrors = {10060};
  SetWindows95(c, true);
  int32_t first = c.socket;
  EXPECT_EQ(Send(), kCodeOk);
  EXPECT_TRUE(host.sockets.Find(first)->closedByDriver);
  EXPECT_NE(c.socket, first);
  EXPECT_EQ(Server().connects, 2);
  EXPECT_EQ(Server().requests.size(), 1u);
  EXPECT_EQ(c.firstSocketError, -1);
}

TEST_F(SendTest, Windows95GivesUpAfterTheSecondConnect) {
  Server().connectError = 10060;
  SetWindows95(c, true);
  EXPECT_EQ(Send(), kCodeFailed);
  EXPECT_EQ(Server().connects, 2);
  EXPECT_EQ(c.firstSocketError, 10060);
  EXPECT_EQ(c.socket, -1);
}

// The retry's reset makes no socket: nothing is connected or asked about with -1, and
// the failure is the create's, recorded.
TEST_F(SendTest, Windows95RetryWithoutASocketFailsWithoutTheHandleMinusOne) {
  Server().connectErrors = {10060};
  SetWindows95(c, true);
  host.sockets.createFailures = {2};
  EXPECT_EQ(Send(), kCodeFailed);
  EXPECT_EQ(Server().connects, 1);
  EXPECT_EQ(c.firstSocketError, 10024);
  EXPECT_EQ(c.socket, -1);
  EXPECT_EQ(c.mustConnect, 1u);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotGetSystemSocket), 0);
}

TEST_F(SendTest, ElsewhereTheFirstConnectFailureIsFinal) {
  Server().connectErrors = {10060};
  EXPECT_EQ(Send(), kCodeFailed);
  EXPECT_EQ(Server().connects, 1);
}

struct FreshSendFailure {
  const char* name;
  int32_t error;
  bool windows95;
  bool secondSendFails;
  Code result;
  int32_t recorded;
};
void PrintTo(const FreshSendFailure& c, std::ostream* os) { *os << c.name; }

class FreshSendFailures : public SendTest,
                          public ::testing::WithParamInterface<FreshSendFailure> {};

// Unlike a failed connect, a failed send on a new connection leaves the socket open and
// mustConnect at 0. The second try on Windows 95 uses the same connection, hence one connect in
// each case.
TEST_P(FreshSendFailures, KeepTheConnection) {
  const FreshSendFailure& k = GetParam();
  Server();
  SetWindows95(c, k.windows95);
  // The key is the number of the send call counted from 1, so the entry 2 below strikes the second
  // try.
  host.sockets.sendFailures[1] = k.error;
  if (k.secondSendFails) host.sockets.sendFailures[2] = k.error;
  EXPECT_EQ(Send(), k.result);
  EXPECT_EQ(c.firstSocketError, k.recorded);
  EXPECT_EQ(c.mustConnect, 0u);
  EXPECT_NE(c.socket, -1);
  EXPECT_FALSE(host.sockets.LastConnection().closedByDriver);
  EXPECT_EQ(Server().connects, 1);
}

const FreshSendFailure kFreshSendFailures[] = {
    {"reset", 10054, false, false, kCodeFailed, 10054},
    {"library_code", 1000042, false, false, Code::Socket(1000042), 1000042},
    {"windows95_second_send_succeeds", 10054, true, false, kCodeOk, -1},
    {"windows95_second_send_fails", 10054, true, true, kCodeFailed, 10054},
};

INSTANTIATE_TEST_SUITE_P(Send, FreshSendFailures, ::testing::ValuesIn(kFreshSendFailures),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SendTest, FailedSendOnAReusedConnectionReconnectsAndResendsEverything) {
  FirstExchange("<first/>");
  int32_t first = c.socket;
  host.sockets.sendFailures[2] = 10054;
  host.sockets.sendLimit = 10;
  RecordSocketError(c, 10054);
  EXPECT_EQ(Send("<second/>"), kCodeOk);
  EXPECT_EQ(c.firstSocketError, -1);
  EXPECT_TRUE(host.sockets.Find(first)->closedByDriver);
  EXPECT_EQ(Server().connects, 2);
  EXPECT_EQ(host.sockets.LastConnection().sent, Head("10.1.2.3:80", 9) + "<second/>");
  EXPECT_EQ(c.mustConnect, 0u);
}

TEST_F(SendTest, FailedResendOnTheNewConnectionIsNotRetriedAgain) {
  FirstExchange();
  host.sockets.sendFailures[2] = 10054;
  host.sockets.sendFailures[3] = 10053;
  EXPECT_EQ(Send(), kCodeFailed);
  EXPECT_EQ(c.firstSocketError, 10053);
  EXPECT_EQ(Server().connects, 2);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotSendSocket), 3);
}

TEST_F(SendTest, FailedResetAfterAFailedSendGivesNoSocket) {
  FirstExchange();
  host.sockets.sendFailures[2] = 10054;
  host.sockets.createFailures = {2};
  EXPECT_EQ(Send(), kCodeNoSocket);
  EXPECT_EQ(c.socket, -1);
}

}  // namespace
}  // namespace xmlenum::test

// A kept connection that the service ends: "Connection: close" answers, and a reused
// connection closed or reset before any byte of the answer, which sends the request
// once more on a new connection; and one whose answer was left before its end.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "transport_fixture.h"

namespace xmlenum::test {
namespace {

class KeptConnectionTest : public TransportTest {
 protected:
  // One exchange on a fresh connection, so that the next request reuses it.
  void FirstExchange() {
    Server().answers.push_front({Data(HttpOk("one"))});
    ASSERT_EQ(Send("<one/>"), kCodeOk);
    Reading r = ReadAll();
    ASSERT_EQ(r.result, kCodeOk);
    ASSERT_EQ(r.body, "one");
    ASSERT_EQ(c.mayResend, 0u);
  }
};

struct EndCase {
  const char* name;
  Answer end;  // what the reused connection delivers after the request
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// No row delivers a byte of an answer, which is the condition for a resend. Would-blocks do not
// count as an answer, and a library code is treated like a reset.
const EndCase kEndsBeforeTheAnswer[] = {
    {"closed", {Closed()}},
    {"closed_after_would_blocks", {WouldBlock(3), Closed()}},
    {"reset", {Fail(10054)}},
    {"library_code", {WouldBlock(), Fail(1000007)}},
};

class EndsBeforeTheAnswer : public KeptConnectionTest,
                            public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndsBeforeTheAnswer, ResendTheSameBytesOnANewConnection) {
  SetReceiveTimeout(c, 100);  // the first read waits up to 11 pauses
  Server().answers.push_back(GetParam().end);
  Server().answers.push_back({Data(HttpOk("two"))});
  FirstExchange();
  int32_t first = c.socket;
  ASSERT_EQ(Send("<two/>"), kCodeOk);
  EXPECT_EQ(c.mayResend, 1u);

  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeOk);
  EXPECT_EQ(r.body, "two");
  EXPECT_EQ(c.firstSocketError, -1);
  EXPECT_TRUE(host.sockets.Find(first)->closedByDriver);
  EXPECT_NE(c.socket, first);
  EXPECT_EQ(Server().connects, 2);
  ASSERT_EQ(host.sockets.connections.size(), 2u);
  ASSERT_EQ(Server().requests.size(), 3u);
  EXPECT_EQ(BodyOf(Server().requests[1]), "<two/>");
  EXPECT_EQ(host.sockets.connections[1].sent, Server().requests[1]);
  EXPECT_EQ(host.sockets.connections[0].sent, Server().requests[0] + Server().requests[1]);
}

INSTANTIATE_TEST_SUITE_P(KeptConnection, EndsBeforeTheAnswer,
                         ::testing::ValuesIn(kEndsBeforeTheAnswer),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(KeptConnectionTest, ResentAnswerCanBeDrained) {
  // The negotiation drains the part of an answer it does not judge.
  Server().answers.push_back({Closed()});
  Server().answers.push_back({Data(HttpOk("two"))});
  Server().answers.push_back({Data(HttpOk("three"))});
  FirstExchange();
  ASSERT_EQ(Send("<two/>"), kCodeOk);
  EXPECT_EQ(DrainBody(c, host.services), kCodeOk);
  EXPECT_EQ(host.sockets.connections.size(), 2u);
  ASSERT_EQ(Send("<three/>"), kCodeOk);
  EXPECT_EQ(ReadAll().body, "three");
  EXPECT_EQ(host.sockets.connections.size(), 2u);
}

struct NoResendCase {
  const char* name;
  bool reused;  // the request goes out on the kept connection
  Answer end;
  Code result;
  int32_t recorded;
};
void PrintTo(const NoResendCase& c, std::ostream* os) { *os << c.name; }

const NoResendCase kNoResend[] = {
    {"partial_status_line_closed", true, {Data("HTTP/1.1 2"), Closed()}, kCodeFailed, 0},
    {"one_byte_then_reset", true, {Data("H"), Fail(10054)}, kCodeFailed, 10054},
    {"status_line_then_closed",
     true,
     {Data("HTTP/1.1 200 OK\r\n"), WouldBlock(), Closed()},
     kCodeFailed,
     0},
    {"interim_answer_then_closed",
     true,
     {Data("HTTP/1.1 100 Continue\r\n\r\n"), Closed()},
     kCodeFailed,
     0},
    {"silence", true, {}, kCodeTimedOut, -1},
    {"fresh_connection_closed", false, {Closed()}, kCodeFailed, 0},
    {"fresh_connection_reset", false, {Fail(10054)}, kCodeFailed, 10054},
};

class NoResend : public KeptConnectionTest, public ::testing::WithParamInterface<NoResendCase> {};

TEST_P(NoResend, FailsAsBefore) {
  const NoResendCase& k = GetParam();
  SetReceiveTimeout(c, 0);
  Server().answers.push_back(k.end);
  Server().answers.push_back({Data(HttpOk("never"))});
  if (k.reused) FirstExchange();
  ASSERT_EQ(Send("<two/>"), kCodeOk);
  EXPECT_EQ(ReadAll().result, k.result);
  EXPECT_EQ(c.firstSocketError, k.recorded);
  EXPECT_EQ(Server().connects, 1);
  EXPECT_EQ(host.sockets.connections.size(), 1u);
  EXPECT_EQ(c.mayResend, 0u);
  // A later call on the failed answer does not resend either.
  ReadAll();
  EXPECT_EQ(Server().connects, 1);
}

INSTANTIATE_TEST_SUITE_P(KeptConnection, NoResend, ::testing::ValuesIn(kNoResend),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(KeptConnectionTest, ConnectionMadeBySendRetryIsNotResentAgain) {
  // The send on the kept connection fails, so SendRequest itself connects anew.
  Server().answers.push_back({Closed()});
  Server().answers.push_back({Data(HttpOk("never"))});
  FirstExchange();
  host.sockets.sendFailures[2] = 10054;
  ASSERT_EQ(Send("<two/>"), kCodeOk);
  EXPECT_EQ(c.mayResend, 0u);
  EXPECT_EQ(ReadAll().result, kCodeFailed);
  EXPECT_EQ(Server().connects, 2);
}

TEST_F(KeptConnectionTest, SecondCloseOnTheNewConnectionIsFinal) {
  Server().answers.push_back({Closed()});
  Server().answers.push_back({Fail(10054)});
  Server().answers.push_back({Data(HttpOk("never"))});
  FirstExchange();
  ASSERT_EQ(Send("<two/>"), kCodeOk);
  EXPECT_EQ(ReadAll().result, kCodeFailed);
  EXPECT_EQ(c.firstSocketError, 10054);
  EXPECT_EQ(Server().connects, 2);
  EXPECT_EQ(Server().requests.size(), 3u);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotSendSocket), 3);
}

struct ResendFailure {
  const char* name;
  void (*arrange)(ScriptedSockets& sockets, Peer& server);
  Code result;
  int32_t recorded;
  bool socketLeft;
};
void PrintTo(const ResendFailure& c, std::ostream* os) { *os << c.name; }

const ResendFailure kResendFailures[] = {
    {"no_new_socket", [](ScriptedSockets& s, Peer&) { s.createFailures = {2}; }, kCodeNoSocket, -1,
     false},
    {"connect_refused", [](ScriptedSockets&, Peer& p) { p.connectErrors = {10061}; }, kCodeFailed,
     10061, false},
    {"connect_library_code", [](ScriptedSockets&, Peer& p) { p.connectErrors = {1000004}; },
     Code::Socket(1000004), 1000004, false},
    {"send_fails", [](ScriptedSockets& s, Peer&) { s.sendFailures[3] = 10053; }, kCodeFailed, 10053,
     true},
};

class ResendFailures : public KeptConnectionTest,
                       public ::testing::WithParamInterface<ResendFailure> {};

TEST_P(ResendFailures, AreReturned) {
  const ResendFailure& k = GetParam();
  Server().answers.push_back({Closed()});
  Server().answers.push_back({Data(HttpOk("never"))});
  FirstExchange();
  ASSERT_EQ(Send("<two/>"), kCodeOk);
  k.arrange(host.sockets, Server());
  EXPECT_EQ(ReadAll().result, k.result);
  EXPECT_EQ(c.firstSocketError, k.recorded);
  EXPECT_EQ(c.socket != -1, k.socketLeft);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotSendSocket), k.socketLeft ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(KeptConnection, ResendFailures, ::testing::ValuesIn(kResendFailures),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- An answer left before its end -------------------------------------------------

// The answer's first part, then what the connection still holds once the read stopped.
struct UnreadCase {
  const char* name;
  Answer answer;
  uint32_t size;  // of each ReceiveBody call
  int calls;      // ReceiveBody calls the caller makes at most
  Code result;
};
void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

// This and kLong must be defined before kUnread, which is built from them at start-up.
const std::string kChunkedStart = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kLong(6000, 'x');

const UnreadCase kUnread[] = {
    {"bad_chunk_size_line",
     {Data(kChunkedStart + "3\r\none\r\nzz\r\n"), WouldBlock(), Data("4\r\nrest\r\n0\r\n\r\n")},
     4096,
     1000,
     kCodeFailed},
    {"size_line_longer_than_the_buffer",
     {Data(kChunkedStart + "3\r\none\r\n"), Data(std::string(4100, '0') + "3;x\r\n"),
      Data("abc\r\n0\r\n\r\n")},
     4096,
     1000,
     kCodeFailed},
    {"byte_of_zero",
     {Data("HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + std::string("a\0b", 3)),
      Data(kLong.substr(3))},
     4096,
     1000,
     kCodeUnusableAnswer},
    {"cut_by_a_time_out",
     {Data("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"), WouldBlock(6002), Data("efghij")},
     4096,
     1000,
     kCodeTimedOut},
    {"chunk_cut_by_a_time_out",
     {Data(kChunkedStart + "a\r\nabcd"), WouldBlock(6002), Data("efghij\r\n0\r\n\r\n")},
     4096,
     1000,
     kCodeTimedOut},
    {"status_not_200",
     {Data("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n"), Data("gone!")},
     4096,
     1000,
     kCodeFailed},
    {"caller_stops_early",
     {Data("HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + kLong)},
     100,
     1,
     kCodeOk},
    {"chunked_caller_stops_before_the_last_chunk", ChunkedAnswer(kLong, 16384), 4096, 2, kCodeOk},
};

class AnswerLeftUnread : public TransportTest, public ::testing::WithParamInterface<UnreadCase> {
 protected:
  // At most `calls` ReceiveBody calls, as a caller that may give up before the end.
  Code ReadSome(uint32_t size, int calls) {
    std::vector<char> destination(size);
    for (int i = 0; i < calls; ++i) {
      uint32_t count = 0;
      const Code r = ReceiveBody(c, host.services, destination.data(), size, &count);
      if (!r.ok() || count == 0) return r;
    }
    return kCodeOk;
  }
};

TEST_P(AnswerLeftUnread, NextRequestConnectsAnew) {
  const UnreadCase& k = GetParam();
  Server().answers.push_back(k.answer);
  Server().answers.push_back({Data(HttpOk("two"))});
  ASSERT_EQ(Send("<one/>"), kCodeOk);
  const int32_t first = c.socket;
  EXPECT_EQ(ReadSome(k.size, k.calls), k.result);

  ASSERT_EQ(Send("<two/>"), kCodeOk);
  EXPECT_TRUE(host.sockets.Find(first)->closedByDriver);
  EXPECT_EQ(Server().connects, 2);
  ASSERT_EQ(host.sockets.connections.size(), 2u);
  EXPECT_EQ(BodyOf(host.sockets.connections[1].sent), "<two/>");
  EXPECT_EQ(c.mayResend, 0u);
  Reading two = ReadAll();
  EXPECT_EQ(two.result, kCodeOk);
  EXPECT_EQ(two.body, "two");
}

INSTANTIATE_TEST_SUITE_P(KeptConnection, AnswerLeftUnread, ::testing::ValuesIn(kUnread),
                         [](const auto& p) { return std::string(p.param.name); });

// Every byte of the body came off the connection, though the caller never asked for
// the count of 0 that tells its end: the connection is as clean as after that call.
TEST_F(KeptConnectionTest, AnswerReceivedWholeKeepsTheConnection) {
  Server().answers.push_back({Data(HttpOk("one"))});
  Server().answers.push_back({Data(HttpOk("two"))});
  ASSERT_EQ(Send("<one/>"), kCodeOk);
  char destination[4096];
  uint32_t count = 0;
  ASSERT_EQ(ReceiveBody(c, host.services, destination, sizeof destination, &count), kCodeOk);
  EXPECT_EQ(std::string(destination, count), "one");
  ASSERT_EQ(Send("<two/>"), kCodeOk);
  EXPECT_EQ(Server().connects, 1);
  EXPECT_EQ(c.mayResend, 1u);
  EXPECT_EQ(ReadAll().body, "two");
}

// ---- "Connection: close" ----------------------------------------------------------

struct CloseHeaderCase {
  const char* name;
  std::string line;
  // Whether the next request must go out on a new connection.
  bool replaced;
};
void PrintTo(const CloseHeaderCase& c, std::ostream* os) { *os << c.name; }

// The whole header name must be Connection, in any case and followed by a colon, and "close" must
// be a whole item of the comma-separated list, with blanks around it ignored. So "keep-alive,
// Close ,upgrade" counts, while "closed" and "x-close" do not.
const CloseHeaderCase kCloseHeaders[] = {
    {"close", "Connection: close", true},
    {"any_case", "cONNECTION: CLOSE", true},
    {"no_space", "Connection:close", true},
    {"among_tokens", "Connection: keep-alive, Close ,upgrade", true},
    {"trailing_blanks", "Connection: upgrade,close \t", true},
    {"keep_alive", "Connection: Keep-Alive", false},
    {"longer_token", "Connection: closed", false},
    {"token_inside_another", "Connection: x-close", false},
    {"other_header_name", "Proxy-Connection: close", false},
    {"longer_header_name", "Connections: close", false},
    {"no_colon", "Connection close", false},
    {"close_in_another_header", "X-Note: Connection: close", false},
};

// Both ways of finding the body's end are tried, because the header has to be remembered until the
// body has been read under either.
enum class Framing { kLength, kChunked };
void PrintTo(Framing f, std::ostream* os) { *os << (f == Framing::kLength ? "length" : "chunked"); }

class CloseHeaders : public TransportTest,
                     public ::testing::WithParamInterface<std::tuple<CloseHeaderCase, Framing>> {};

TEST_P(CloseHeaders, DecideWhetherTheNextRequestConnectsAnew) {
  const CloseHeaderCase& k = std::get<0>(GetParam());
  bool chunked = std::get<1>(GetParam()) == Framing::kChunked;
  std::string head = "HTTP/1.1 200 OK\r\n" + k.line + "\r\n";
  std::string answer = chunked ? head + "Transfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n"
                               : head + "Content-Length: 3\r\n\r\none";
  Server().answers.push_back({Data(answer)});
  Server().answers.push_back({Data(HttpOk("two"))});
  ASSERT_EQ(Send(), kCodeOk);
  int32_t first = c.socket;
  Reading one = ReadAll();
  EXPECT_EQ(one.result, kCodeOk);
  EXPECT_EQ(one.body, "one");
  // The body is read on the connection as it is; only the next request replaces it.
  EXPECT_FALSE(host.sockets.Find(first)->closedByDriver);

  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(host.sockets.Find(first)->closedByDriver, k.replaced);
  EXPECT_EQ(host.sockets.connections.size(), k.replaced ? 2u : 1u);
  EXPECT_EQ(Server().connects, k.replaced ? 2 : 1);
  EXPECT_EQ(c.mayResend, k.replaced ? 0u : 1u);
  EXPECT_EQ(ReadAll().body, "two");
}

// Each of the 12 header lines runs with both framings, 24 tests in all.
INSTANTIATE_TEST_SUITE_P(KeptConnection, CloseHeaders,
                         ::testing::Combine(::testing::ValuesIn(kCloseHeaders),
                                            ::testing::Values(Framing::kLength, Framing::kChunked)),
                         [](const auto& p) {
                           // The framing has to be part of the name, since googletest wants test
                           // names to be unique within a suite.
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) == Framing::kLength ? "_length"
                                                                            : "_chunked");
                         });

TEST_F(KeptConnectionTest, CloseHeaderOnAFailedAnswerStillReplacesTheConnection) {
  Server().answers.push_back(
      {Data("HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")});
  Server().answers.push_back({Data(HttpOk("two"))});
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().result, kCodeFailed);
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(Server().connects, 2);
  EXPECT_EQ(ReadAll().body, "two");
}

TEST_F(KeptConnectionTest, NoSocketForTheReplacementGivesNoSocket) {
  Server().answers.push_back(
      {Data("HTTP/1.1 200 OK\r\nConnection: close\r\n"
            "Content-Length: 1\r\n\r\nx")});
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().body, "x");
  host.sockets.createFailures = {2};
  EXPECT_EQ(Send(), kCodeNoSocket);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotSendSocket), 1);
}

}  // namespace
}  // namespace xmlenum::test

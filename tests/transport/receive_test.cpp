// ReceiveBody, ReadResponseHead and ReceiveExact over the scripted sockets: framing,
// the head parser (answers delivered at once and one byte per receive), wait limits,
// failures, and the end of an answer leaving the kept connection clean.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "transport_fixture.h"

namespace xmlenum::test {
namespace {

// Scripts what a fake server sends, runs the transport's receive calls over it and checks what
// they hand out. A typical test queues one or more answers with Server().answers, calls Send() to
// open the exchange, then reads through ReadAll(), ReceiveBody or ReceiveExact. The result code,
// the body, the byte count of each call, the recorded socket error and the number of pauses then
// show how the bytes were handled. The connection c and the fake host come from the TransportTest
// fixture, so a second Send() in a test works on the state the first answer left behind. That is
// how the tests show whether a finished body leaves the connection at the start of the next
// answer. Similar cases sit in tables that drive parameterised tests.
const char kOkHead[] = "HTTP/1.1 200 OK\r\n";

// ---- The same cases, at once and one byte a time ----------------------------------

struct ParseCase {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores
  // and must be unique within the table.
  const char* name;
  std::string answer;
  // Compared only when result is a success; failing cases leave it empty even where some bytes
  // were handed out before the failure.
  std::string body;         // what the calls hand out, in order
  Code result;              // of the last call
  // -1 means that no socket error was recorded. 0 is a recorded value of its own, expected for a
  // close by the peer and for a status line with the wrong protocol.
  int32_t recorded;         // FirstSocketError afterwards
  bool connectionClean;     // a second exchange on the connection works
  bool closeAfter = false;  // the peer closes after the answer
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure message would show the raw bytes of the case instead of its name.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the chunks: the caller writes the size lines, the line ends, the last chunk and
// the closing empty line itself, which lets a case leave any of them out or spell them wrongly.
std::string Chunked(const std::string& chunks) {
  return std::string(kOkHead) + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

// The number cases sit where a narrower type would go wrong unnoticed. 4294967299 is 2^32 + 3, so
// cut to 32 bits it would read as 3 and fit the body "abc"; the chunk size 100000000 in hex is
// 2^32 and would be cut to 0, the end of the body; ffffffff and 80000000 turn negative as int32. A
// refused status such as 404 records no socket error (-1), whereas a refused protocol records 0.
const ParseCase kParseCases[] = {
    {"content_length", HttpOk("<answer/>"), "<answer/>", kCodeOk, -1, true},
    {"content_length_lower_case", std::string(kOkHead) + "content-length: 12\r\n\r\nhello world!",
     "hello world!", kCodeOk, -1, true},
    {"content_length_mixed_case_later_line_wins",
     std::string(kOkHead) + "CONTENT-LENGTH: 99\r\nContent-length:\t 3\r\n\r\nabc", "abc", kCodeOk,
     -1, true},
    {"content_length_zero", HttpOk(""), "", kCodeOk, -1, true},
    {"content_length_leading_text_before_digits",
     std::string(kOkHead) + "Content-Length: x 4\r\n\r\nabcd", "abcd", kCodeOk, -1, true},
    {"chunked_one_chunk", Chunked("5\r\nhello\r\n0\r\n\r\n"), "hello", kCodeOk, -1, true},
    {"chunked_several_sizes",
     Chunked("3\r\nabc\r\n4\r\ndefg\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
             "0\r\n\r\n"),
     "abcdefgabcdefghijklmnopqrstuvwxyz", kCodeOk, -1, true},
    {"chunked_extension_ignored", Chunked("5;ext=1\r\nhello\r\n0\r\n\r\n"), "hello", kCodeOk, -1,
     true},
    {"chunked_upper_hex_and_prefix", Chunked("0X0A\r\n0123456789\r\n0\r\n\r\n"), "0123456789",
     kCodeOk, -1, true},
    {"chunked_trailer_lines", Chunked("2\r\nhi\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n"), "hi",
     kCodeOk, -1, true},
    {"transfer_encoding_identity_is_chunked",
     std::string(kOkHead) + "Transfer-Encoding: identity\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok",
     kCodeOk, -1, true},
    {"transfer_coding_is_chunked",
     std::string(kOkHead) + "transfer-coding: whatever\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok", kCodeOk,
     -1, true},
    {"chunked_wins_over_content_length",
     std::string(kOkHead) + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "2\r\nok\r\n0\r\n\r\n",
     "ok", kCodeOk, -1, true},
    {"interim_100_skipped", "HTTP/1.1 100 Continue\r\n\r\n" + HttpOk("after"), "after", kCodeOk, -1,
     true},
    {"two_interim_100_skipped",
     "HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + HttpOk("x"), "x",
     kCodeOk, -1, true},
    {"http_1_0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "", kCodeFailed, 0, false},
    {"lower_case_protocol", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "", kCodeFailed, 0,
     false},
    {"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", "", kCodeFailed, -1,
     false},
    {"status_201", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nno", "", kCodeFailed, -1,
     false},
    {"content_length_without_digits", std::string(kOkHead) + "Content-Length: \r\n\r\nabc", "",
     kCodeFailed, -1, false},
    {"content_length_without_colon", std::string(kOkHead) + "Content-Length 3\r\n\r\nabc", "",
     kCodeFailed, -1, false},
    {"content_length_beyond_32_bits",
     std::string(kOkHead) + "Content-Length: 4294967299\r\n\r\nabc", "", kCodeFailed, -1, false},
    {"content_length_just_beyond_int32",
     std::string(kOkHead) + "Content-Length: 2147483648\r\n\r\nabc", "", kCodeFailed, -1, false},
    {"chunk_size_not_hex", Chunked("zz\r\nhello\r\n0\r\n\r\n"), "", kCodeFailed, -1, false},
    {"chunk_size_beyond_32_bits", Chunked("100000000\r\n"), "", kCodeFailed, -1, false},
    // Only a size of 0 ends the body: a size read as negative must not pass for the end.
    {"chunk_size_negative", Chunked("3\r\nabc\r\n-10\r\nmore\r\n0\r\n\r\n"), "", kCodeFailed, -1,
     false},
    {"chunk_size_all_ones", Chunked("3\r\nabc\r\nffffffff\r\n"), "", kCodeFailed, -1, false},
    {"chunk_size_of_2_31", Chunked("3\r\nabc\r\n80000000\r\n"), "", kCodeFailed, -1, false},
    {"chunk_size_with_plus", Chunked("+3\r\nabc\r\n0\r\n\r\n"), "", kCodeFailed, -1, false},
    {"chunk_size_minus_zero", Chunked("3\r\nabc\r\n-0\r\n\r\n"), "", kCodeFailed, -1, false},
    {"unframed_until_close", std::string(kOkHead) + "Server: x\r\n\r\nsome bytes", "", kCodeFailed,
     0, false, true},
    {"closed_inside_the_head", std::string(kOkHead) + "Content-Le", "", kCodeFailed, 0, false,
     true},
    {"closed_inside_a_chunk", Chunked("9\r\nabc"), "", kCodeFailed, 0, false, true},
    // A broken server's bytes beyond Content-Length are not part of the body.
    {"bytes_beyond_content_length", HttpOk("hello") + "EXTRA", "hello", kCodeOk, -1, false},
};

// Byte by byte puts a receive boundary between any two bytes, so line ends, size digits and header
// names are all split at some point, and the outcome must stay the same as for one big receive.
enum class Delivery { kAtOnce, kByteByByte };
void PrintTo(Delivery d, std::ostream* os) {
  *os << (d == Delivery::kAtOnce ? "at once" : "byte by byte");
}

// Combine hands over a tuple, so each case runs once for each kind of delivery.
class Parsing : public TransportTest,
                public ::testing::WithParamInterface<std::tuple<ParseCase, Delivery>> {};

// Reads the scripted answer and, where the case says the connection stays clean, runs a second
// exchange on it. Bytes left over from the first answer would then stand in front of the second
// status line and spoil it.
TEST_P(Parsing, GivesTheBodyOrTheFailure) {
  const ParseCase& k = std::get<0>(GetParam());
  bool byByte = std::get<1>(GetParam()) == Delivery::kByteByByte;
  Answer answer = byByte ? Pieces(k.answer, 1) : Answer{Data(k.answer)};
  if (k.closeAfter) answer.push_back(Closed());
  Server().answers.push_back(answer);
  // Queued for the failing cases too, though only the clean ones go on to ask for it.
  Server().answers.push_back({Data(HttpOk("second"))});

  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, k.result);
  if (k.result.ok()) {
    EXPECT_EQ(r.body, k.body);
  }
  // Checked for successes as well: a body read to its end must not leave an error recorded.
  EXPECT_EQ(c.firstSocketError, k.recorded);

  if (!k.connectionClean) return;
  ASSERT_EQ(Send(), kCodeOk);
  Reading second = ReadAll();
  EXPECT_EQ(second.result, kCodeOk);
  EXPECT_EQ(second.body, "second");
  // A second connection would also deliver "second", so only this count proves that the first one
  // was reused.
  EXPECT_EQ(host.sockets.connections.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Receive, Parsing,
                         ::testing::Combine(::testing::ValuesIn(kParseCases),
                                            ::testing::Values(Delivery::kAtOnce,
                                                              Delivery::kByteByByte)),
                         [](const auto& p) {
                           // The suffix keeps the names unique, since both deliveries of a case
                           // share its name.
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) == Delivery::kAtOnce ? "_at_once"
                                                                             : "_byte_by_byte");
                         });

// ---- Framing and piece sizes ------------------------------------------------------

using ReceiveTest = TransportTest;

// The step of 7 has no factor in common with 26, so each run of 26 bytes holds all the letters
// once, and i / 26 shifts the next run by one: byte 0 is 'a', byte 1 is 'h', byte 26 is 'b'. The
// text repeats only after 676 bytes, so a piece that is lost, doubled or moved by a small distance
// shows in the comparison.
std::string Pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// The counts do not follow the 1500-byte arrivals: a call goes on receiving until its piece is
// full or the body ends. 10000 bytes come out as 4095 + 4095 + 1810, and the closing 0 marks the
// end.
TEST_F(ReceiveTest, LongLengthFramedBodyComesOutInBufferSizedPieces) {
  std::string body = Pattern(10000);
  Server().answers.push_back(Pieces(HttpOk(body), 1500));
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeOk);
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{4095, 4095, 1810, 0}));
  EXPECT_EQ(r.body, body);
}

// The edge where the body fills one piece exactly. The end is reported by a separate call with
// count 0, not by the call that delivers the last byte.
TEST_F(ReceiveTest, BodyOfExactly4095BytesIsCompletedInTheBuffer) {
  std::string body = Pattern(4095);
  Server().answers.push_back(Pieces(HttpOk(body), 1000));
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{4095, 0}));
  EXPECT_EQ(r.body, body);
}

// With chunks of 3, "abcdefg" travels as 3 + 3 + 1. A call stops at the end of a chunk even when
// the destination has room for more, so callers must not take a short count for the end; only 0
// is.
TEST_F(ReceiveTest, ChunksComeOutOneChunkPerCall) {
  Server().answers.push_back(ChunkedAnswer("abcdefg", 3));
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{3, 3, 1, 0}));
  EXPECT_EQ(r.body, "abcdefg");
}

// The 20000 bytes travel as chunks of 9000, 9000 and 2000. A chunk of 9000 takes three calls, 4095
// + 4095 + 810, and the third stops at the chunk's end rather than filling up from the next one.
// The answer "next" then shows that the last chunk's closing lines were consumed too.
TEST_F(ReceiveTest, ChunksLargerThanTheBufferArePassedStraightThrough) {
  std::string body = Pattern(20000);
  Server().answers.push_back(Pieces(HttpChunked(body, 9000), 777));
  Server().answers.push_back({Data(HttpOk("next"))});
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeOk);
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{4095, 4095, 810, 4095, 4095, 810, 2000, 0}));
  EXPECT_EQ(r.body, body);
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().body, "next");
}

// One byte of the destination is kept for the terminating NUL, so a size of 4 gives pieces of 3.
// The first round is framed by length and the second is a single chunk of 10; both must give the
// same counts.
TEST_F(ReceiveTest, SmallDestinationsGetSizeMinusOneBytes) {
  Server().answers.push_back({Data(HttpOk("abcdefghij"))});
  Server().answers.push_back(ChunkedAnswer("abcdefghij", 10));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Send(), kCodeOk);
    Reading r = ReadAll(4);
    EXPECT_EQ(r.counts, (std::vector<uint32_t>{3, 3, 3, 1, 0}));
    EXPECT_EQ(r.body, "abcdefghij");
  }
}

// With room for the NUL alone, the call succeeds with count 0 although three bytes of body are
// waiting. Here a count of 0 does not mean the end of the body. The odd starting values of d and
// count prove that both are written.
TEST_F(ReceiveTest, SizeOneGivesCountZeroAndANul) {
  Server().answers.push_back({Data(HttpOk("abc"))});
  ASSERT_EQ(Send(), kCodeOk);
  char d[1] = {'x'};
  uint32_t count = 9;
  EXPECT_EQ(ReceiveBody(c, host.services, d, 1, &count), kCodeOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d[0], '\0');
}

TEST_F(ReceiveTest, CallsAfterTheEndKeepGivingZero) {
  Server().answers.push_back({Data(HttpChunked("abc", 3))});
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().body, "abc");
  // Taken after the body has ended, so the later comparison shows that repeated calls answer from
  // the stored state and do not reach the socket, where they could eat into the next answer or
  // wait for it.
  int receives = Receives();
  for (int i = 0; i < 3; ++i) {
    Reading again = ReadAll();
    EXPECT_EQ(again.result, kCodeOk);
    EXPECT_EQ(again.counts, std::vector<uint32_t>{0});
  }
  EXPECT_EQ(Receives(), receives);
}

// A drain takes a body of either framing in the connection's own buffer and leaves the
// kept connection at the start of the next answer.
TEST_F(ReceiveTest, DrainTakesTheBodyAndKeepsTheConnection) {
  // Ten bytes are read first, so the drain starts in the middle of a body: 2990 bytes remain in
  // the length-framed round, and in the chunked round 990 bytes of the first chunk plus two whole
  // chunks.
  std::string body = Pattern(3000);
  Server().answers.push_back({Data(HttpOk(body))});
  Server().answers.push_back({Data(HttpChunked(body, 1000))});
  Server().answers.push_back({Data(HttpOk("after"))});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Send(), kCodeOk);
    uint32_t count = 0;
    char first[11];
    ASSERT_EQ(ReceiveBody(c, host.services, first, sizeof first, &count), kCodeOk);
    ASSERT_EQ(std::string(first, count), body.substr(0, 10));
    ASSERT_EQ(DrainBody(c, host.services), kCodeOk);
  }
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().body, "after");
  EXPECT_EQ(host.sockets.connections.size(), 1u);
}

// With neither a length nor chunks there is no known end, so the call waits for more until the
// limit of 6000 is passed, which takes 6001 pauses. A timeout is not a socket error, hence the -1.
TEST_F(ReceiveTest, UnframedBodyEndingInSilenceTimesOut) {
  Server().answers.push_back({Data(std::string(kOkHead) + "\r\nbody")});
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeTimedOut);
  EXPECT_EQ(c.firstSocketError, -1);
  EXPECT_EQ(host.os.pauses, 6001);
}

// A full destination ends a call without any framing, so the first 4095 bytes are handed out. The
// 905 left cannot fill the next one, and the close that follows makes that call fail with 0
// recorded.
TEST_F(ReceiveTest, UnframedBodyLongerThanTheDestinationIsHandedOut) {
  std::string body = Pattern(5000);
  Server().answers.push_back({Data(std::string(kOkHead) + "\r\n" + body), Closed()});
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.counts, std::vector<uint32_t>{4095});
  EXPECT_EQ(r.body, body.substr(0, 4095));
  EXPECT_EQ(r.result, kCodeFailed);
  EXPECT_EQ(c.firstSocketError, 0);
}

// The pause count must not move: once the five promised bytes are there, the reader has no reason
// to go back to the socket, even though the destination has room left.
TEST_F(ReceiveTest, BytesBeyondContentLengthAreNeitherHandedOutNorAwaited) {
  Server().answers.push_back({Data(HttpOk("hello") + "EXTRA BYTES")});
  ASSERT_EQ(Send(), kCodeOk);
  int pauses = host.os.pauses;
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeOk);
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{5, 0}));
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(host.os.pauses, pauses);
}

// ---- The end of a chunked body ---------------------------------------------------

struct TrailerCase {
  const char* name;
  Answer first;  // the whole first answer
};
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

// Has to be defined above the tables that use it. Objects at namespace scope are initialised in
// the order of their definitions within a file, so a table placed before it would read an
// unconstructed string.
const std::string kChunkedHead = std::string(kOkHead) + "Transfer-Encoding: chunked\r\n\r\n";

// Each entry ends with a complete trailer but splits it differently, among them a line whose CR
// and LF arrive on either side of a would-block.
const TrailerCase kTrailerCases[] = {
    {"with_the_last_chunk", {Data(kChunkedHead + "3\r\none\r\n0\r\n\r\n")}},
    {"after_a_would_block",
     {Data(kChunkedHead + "3\r\none\r\n0\r\n"), WouldBlock(3), Data("\r\n")}},
    {"trailer_lines_later",
     {Data(kChunkedHead + "3\r\none\r\n0\r\nX-A: 1\r"), WouldBlock(), Data("\nX-B: 2\r\n"),
      WouldBlock(2), Data("\r\n")}},
    {"one_byte_at_a_time", Pieces(kChunkedHead + "3\r\none\r\n0\r\nX: y\r\n\r\n", 1)},
};

class Trailers : public TransportTest, public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(Trailers, AreReadSoTheNextAnswerOnTheConnectionWorks) {
  Server().answers.push_back(GetParam().first);
  Server().answers.push_back({Data(kChunkedHead + "3\r\ntwo\r\n0\r\n\r\n")});
  ASSERT_EQ(Send(), kCodeOk);
  Reading one = ReadAll();
  EXPECT_EQ(one.result, kCodeOk);
  EXPECT_EQ(one.body, "one");
  ASSERT_EQ(Send(), kCodeOk);
  Reading two = ReadAll();
  EXPECT_EQ(two.result, kCodeOk);
  EXPECT_EQ(two.body, "two");
  EXPECT_EQ(host.sockets.connections.size(), 1u);
  EXPECT_EQ(c.firstSocketError, -1);
}

INSTANTIATE_TEST_SUITE_P(Receive, Trailers, ::testing::ValuesIn(kTrailerCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct UnfinishedTrailer {
  const char* name;
  Answer first;
};
void PrintTo(const UnfinishedTrailer& c, std::ostream* os) { *os << c.name; }

// The 0 chunk arrives in all of these, so the body itself is whole; what goes wrong comes after
// it. The last entry is a trailer line of 5000 bytes without a line end.
const UnfinishedTrailer kUnfinishedTrailers[] = {
    {"peer_closes", {Data(kChunkedHead + "3\r\none\r\n0\r\n"), Closed()}},
    {"socket_error", {Data(kChunkedHead + "3\r\none\r\n0\r\nX-A"), Fail(10054)}},
    {"silence", {Data(kChunkedHead + "3\r\none\r\n0\r\n")}},
    {"trailer_line_without_end",
     {Data(kChunkedHead + "3\r\none\r\n0\r\n" + std::string(5000, 't'))}},
};

class UnfinishedTrailers : public TransportTest,
                           public ::testing::WithParamInterface<UnfinishedTrailer> {};

// A trailer that cannot be finished does not turn a complete body into a failure. Since the
// position on the connection is then unknown, the socket is closed and the next Send() must work
// on a new one.
TEST_P(UnfinishedTrailers, EndTheBodyAndReplaceTheConnection) {
  Server().answers.push_back(GetParam().first);
  Server().answers.push_back({Data(HttpOk("two"))});
  ASSERT_EQ(Send(), kCodeOk);
  // Remembered before reading, because the end of the body already closes this socket and c.socket
  // no longer has to name it afterwards.
  int32_t first = c.socket;
  Reading one = ReadAll();
  EXPECT_EQ(one.result, kCodeOk);
  EXPECT_EQ(one.body, "one");
  EXPECT_TRUE(host.sockets.Find(first)->closedByDriver);
  // The end of the body must outlive the socket: a further call still gives 0 and no error.
  EXPECT_EQ(ReadAll().counts, std::vector<uint32_t>{0});

  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_NE(c.socket, first);
  EXPECT_EQ(host.sockets.connections.size(), 2u);
  EXPECT_EQ(ReadAll().body, "two");
}

INSTANTIATE_TEST_SUITE_P(Receive, UnfinishedTrailers, ::testing::ValuesIn(kUnfinishedTrailers),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ReceiveTest, ReplacementSocketThatCannotBeMadeGivesNoSocket) {
  Server().answers.push_back({Data(kChunkedHead + "0\r\n"), Closed()});
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().result, kCodeOk);
  // Set only after the body has been read, so the replacement is evidently made by the next
  // Send(). The failure surfaces there and not in the read, which has already succeeded.
  host.sockets.createFailures = {2};
  EXPECT_EQ(Send(), kCodeNoSocket);
}

// ---- Chunk-size lines read from the connection ------------------------------------

struct SizeLineCase {
  const char* name;
  std::string line;
  Code result;
};
void PrintTo(const SizeLineCase& c, std::ostream* os) { *os << c.name; }

// "00000005" with its CR LF is ten bytes and one more zero makes eleven; both must read as 5, so
// the length of the line carries no meaning up to the size of the buffer. With a bare LF the line
// is refused rather than read as 5. The last entry has 4096 zeros before its digit and fails
// although its value would also be 5.
const SizeLineCase kSizeLines[] = {
    {"ten_bytes_with_cr_lf", "00000005\r\nhello\r\n0\r\n\r\n", kCodeOk},
    {"eleven_bytes", "000000005\r\nhello\r\n0\r\n\r\n", kCodeOk},
    {"long_extension", "5;name=value\r\nhello\r\n0\r\n\r\n", kCodeOk},
    {"bare_lf_cuts_the_digit", "5\nhello\r\n0\r\n\r\n", kCodeFailed},
    {"longer_than_the_buffer", std::string(4096, '0') + "5\r\nhello\r\n0\r\n\r\n", kCodeFailed},
};

class SizeLines : public TransportTest, public ::testing::WithParamInterface<SizeLineCase> {};

TEST_P(SizeLines, AreReadUpToTheBuffer) {
  // The head arrives alone, so the size line is read from the connection.
  Server().answers.push_back({Data(kChunkedHead), Data(GetParam().line)});
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, GetParam().result);
  if (GetParam().result.ok()) {
    EXPECT_EQ(r.body, "hello");
  }
}

INSTANTIATE_TEST_SUITE_P(Receive, SizeLines, ::testing::ValuesIn(kSizeLines),
                         [](const auto& p) { return std::string(p.param.name); });

// The counterpart to the table above: head and size line come in one receive, so the line is taken
// from bytes already held and not from a new receive.
TEST_F(ReceiveTest, LongSizeLineAlreadyInTheBufferIsRead) {
  Server().answers.push_back({Data(kChunkedHead + "5;name=value\r\nhello\r\n0\r\n\r\n")});
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().body, "hello");
}

// ---- Heads --------------------------------------------------------------------

TEST_F(ReceiveTest, HeadInManySmallPiecesIsPutTogether) {
  std::string answer = "HTTP/1.1 200 OK\r\nServer: test\r\nX-Long: " + std::string(3000, 'v') +
                       "\r\nContent-Length: 5\r\n\r\nhello";
  Answer pieces;
  // A would-block after each 13 bytes forces the reader to keep a partial line across waits. The
  // 3000-byte header makes the head far longer than any one arrival.
  for (const Event& e : Pieces(answer, 13)) {
    pieces.push_back(e);
    pieces.push_back(WouldBlock());
  }
  Server().answers.push_back(pieces);
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeOk);
  EXPECT_EQ(r.body, "hello");
}

TEST_F(ReceiveTest, CloseAtTheFirstHeaderReceiveIsFineWhenTheHeadIsThere) {
  // The 100 answer brings the whole 200 answer along, and then the peer closes.
  Server().answers.push_back({Data("HTTP/1.1 100 Continue\r\n\r\n" + HttpOk("hi")), Closed()});
  ASSERT_EQ(Send(), kCodeOk);
  uint32_t count = 0;
  char d[16];
  EXPECT_EQ(ReceiveBody(c, host.services, d, sizeof d, &count), kCodeOk);
  EXPECT_EQ(std::string(d, count), "hi");
}

// The line is 5010 bytes with its name and line end, more than the 4093 that the next test shows
// to fit, so its end never comes into view.
TEST_F(ReceiveTest, HeaderLineLongerThanTheWindowFails) {
  Server().answers.push_back(
      Pieces(std::string(kOkHead) + "X-Huge: " + std::string(5000, 'h') + "\r\n\r\n", 512));
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().result, kCodeFailed);
}

TEST_F(ReceiveTest, HeaderLineFillingTheWindowExactlyIsRead) {
  // Status line, then one line ending at the window's last byte.
  std::string first = kOkHead;
  // The status line takes 17 bytes, "X-Fill: " takes 8 and the CR LF 2, which leaves 4066 fill
  // bytes to reach 4093. The next lines come in a separate receive, so the window has to be
  // emptied before Content-Length can be read.
  std::string line = "X-Fill: " + std::string(4093 - first.size() - 8 - 2, 'f') + "\r\n";
  ASSERT_EQ(first.size() + line.size(), 4093u);
  Server().answers.push_back({Data(first + line), Data("Content-Length: 2\r\n\r\nok")});
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().body, "ok");
}

TEST_F(ReceiveTest, HeaderLinesAreAwaitedWithTheLongerLimit) {
  // Gives a first-read limit of 5. The 6001 pauses expected below show that this short limit does
  // not apply to the header lines after the status line.
  SetReceiveTimeout(c, 50);
  Server().answers.push_back({Data("HTTP/1.1 200 OK\r\nServer: x\r\n")});
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().result, kCodeTimedOut);
  EXPECT_EQ(host.os.pauses, 6001);
  EXPECT_EQ(c.firstSocketError, -1);
}

// The 500 would-blocks are far beyond the first-read limit of 5 but well within 6000, so the test
// fails if the status line after an interim answer is treated as a first read again.
TEST_F(ReceiveTest, SecondHeadAfter100IsAwaitedWithTheLongerLimit) {
  SetReceiveTimeout(c, 50);  // first reads wait 5 pauses, later ones 6000
  Server().answers.push_back(
      {Data("HTTP/1.1 100 Continue\r\n\r\n"), WouldBlock(500), Data(HttpOk("late"))});
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeOk);
  EXPECT_EQ(r.body, "late");
}

// No Send() comes first, so there is no connection. The count must be reset from 7 to 0 even on
// this failure, and the socket must not be touched.
TEST_F(ReceiveTest, ReceiveWhileNotConnectedFailsRecordingZero) {
  uint32_t count = 7;
  char d[8];
  EXPECT_EQ(ReceiveBody(c, host.services, d, sizeof d, &count), kCodeFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(c.firstSocketError, 0);
  EXPECT_EQ(Receives(), 0);
}

struct SocketErrorCase {
  const char* name;
  Answer answer;
  Code result;
  int32_t recorded;
};
void PrintTo(const SocketErrorCase& c, std::ostream* os) { *os << c.name; }

// The error is recorded as it came, but the returned code depends on its kind: 10054 gives the
// general failure, while 1000001 is passed on in the code itself. The cases stop the answer in the
// status line, the header lines, the body and a chunk. In the body case 6 of 10 bytes arrive; in
// the last one the chunk's data is complete and only its closing CR LF is missing.
const SocketErrorCase kSocketErrors[] = {
    {"status_line_reset", {Data("HTTP/1"), Fail(10054)}, kCodeFailed, 10054},
    {"status_line_library_code", {Fail(1000001)}, Code::Socket(1000001), 1000001},
    {"header_lines_reset", {Data("HTTP/1.1 200 OK\r\n"), Fail(10054)}, kCodeFailed, 10054},
    {"header_lines_library_code",
     {Data("HTTP/1.1 200 OK\r\n"), Fail(1000002)},
     Code::Socket(1000002),
     1000002},
    {"header_lines_closed_later",
     {Data("HTTP/1.1 200 OK\r\n"), Data("Server: x\r\n"), Closed()},
     kCodeFailed,
     0},
    {"body_reset",
     {Data(HttpOk("0123456789").substr(0, HttpOk("0123456789").size() - 4)), Fail(10053)},
     kCodeFailed,
     10053},
    {"chunk_library_code",
     {Data(kChunkedHead + "a\r\n01"), Fail(1999999)},
     Code::Socket(1999999),
     1999999},
    {"chunk_end_closed", {Data(kChunkedHead + "2\r\nab"), Closed()}, kCodeFailed, 0},
};

class SocketErrors : public TransportTest, public ::testing::WithParamInterface<SocketErrorCase> {};

TEST_P(SocketErrors, AreRecordedAndReturned) {
  Server().answers.push_back(GetParam().answer);
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().result, GetParam().result);
  EXPECT_EQ(c.firstSocketError, GetParam().recorded);
}

INSTANTIATE_TEST_SUITE_P(Receive, SocketErrors, ::testing::ValuesIn(kSocketErrors),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Wait limits --------------------------------------------------------------

struct WaitCase {
  uint16_t receiveTimeout;
  int firstRead;
  // Counted in pauses. The values match receiveTimeout / 10 for a first read, and for a later read
  // ten times that tenth but at least 6000: 6009 gives 600 and 6000, 6010 gives 601 and 6010.
  int32_t limit;
};
void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << "timeout " << c.receiveTimeout << (c.firstRead != 0 ? ", first read" : ", later read");
}

const WaitCase kWaitCases[] = {
    {0, 1, 0},       {0, 0, 6000},     {6009, 1, 600},    {6009, 0, 6000}, {6010, 1, 601},
    {6010, 0, 6010}, {65535, 1, 6553}, {65535, 0, 65530}, {99, 1, 9},      {5, 1, 0},
};

class WaitLimits : public TransportTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitLimits, SilenceEndsAfterLimitPlusOnePauses) {
  const WaitCase& k = GetParam();
  SetReceiveTimeout(c, k.receiveTimeout);
  // Called without queuing an answer, so the exchange can be sent but nothing ever comes back.
  Server();
  ASSERT_EQ(Send(), kCodeOk);
  char d[4];
  EXPECT_EQ(ReceiveExact(c, host.services, d, 4, k.firstRead), kCodeTimedOut);
  // The limit is passed, not just reached: a limit of 9 takes 10 pauses before the call gives up,
  // and a limit of 0 still takes one.
  EXPECT_EQ(host.os.pauses, k.limit + 1);
  EXPECT_EQ(host.os.pauseArguments.back(), 10);
  EXPECT_EQ(c.firstSocketError, -1);
}

TEST_P(WaitLimits, AWaitOfExactlyTheLimitIsTolerated) {
  const WaitCase& k = GetParam();
  SetReceiveTimeout(c, k.receiveTimeout);
  // The other side of the same edge: with a limit of 9, ten would-blocks are survived if data
  // follows. The wait lies between two halves, so the bytes "ab" received before it must be kept.
  Server().answers.push_back({Data("ab"), WouldBlock(k.limit + 1), Data("cd")});
  ASSERT_EQ(Send(), kCodeOk);
  char d[4];
  EXPECT_EQ(ReceiveExact(c, host.services, d, 4, k.firstRead), kCodeOk);
  EXPECT_EQ(std::string(d, 4), "abcd");
}

INSTANTIATE_TEST_SUITE_P(Receive, WaitLimits, ::testing::ValuesIn(kWaitCases), [](const auto& p) {
  return "T" + std::to_string(p.param.receiveTimeout) + "_first" +
         std::to_string(p.param.firstRead);
});

class SilentServer : public TransportTest, public ::testing::WithParamInterface<uint16_t> {};

// The same edge seen through the whole read of an answer: waiting for the status line counts as a
// first read. A timeout of 9 gives 1 pause and 1234 gives 124.
TEST_P(SilentServer, GivesSixAfterTimeoutTenthPlusOnePauses) {
  SetReceiveTimeout(c, GetParam());
  Server();
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().result, kCodeTimedOut);
  EXPECT_EQ(host.os.pauses, GetParam() / 10 + 1);
  EXPECT_EQ(c.firstSocketError, -1);
}

INSTANTIATE_TEST_SUITE_P(Receive, SilentServer, ::testing::Values(0, 9, 250, 1234, 65535));

TEST_F(ReceiveTest, PausesStartAgainAfterEachArrival) {
  SetReceiveTimeout(c, 30);  // first-read limit 3
  // Both waits use the full 4 would-blocks that a limit of 3 allows. If the count carried over
  // from one arrival to the next, the second wait would time out.
  Server().answers.push_back({WouldBlock(4), Data("HTTP/1.1 2"), WouldBlock(4),
                              Data("00 OK\r\n"
                                   "Content-Length: 0\r\n\r\n")});
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().result, kCodeOk);
}

// A length of zero or below counts as already satisfied. The negative value matters because a
// conversion to an unsigned size would turn it into a huge request.
TEST_F(ReceiveTest, ZeroLengthExactReceiveDoesNotTouchTheSocket) {
  Server();
  ASSERT_EQ(Send(), kCodeOk);
  char d[1];
  EXPECT_EQ(ReceiveExact(c, host.services, d, 0, 1), kCodeOk);
  EXPECT_EQ(ReceiveExact(c, host.services, d, -3, 1), kCodeOk);
  EXPECT_EQ(Receives(), 0);
}

}  // namespace
}  // namespace xmlenum::test

namespace xmlenum::test {
namespace {

// ---- The size of a head ------------------------------------------------------------

// A status line, header lines of 100 bytes and one shorter line, and the empty line:
// exactly `total` bytes, Content-Length 2 among them.
std::string HeadOfSize(size_t total) {
  // Status line and Content-Length line make 36 bytes. The loop keeps room for a padding line and
  // the empty line, so on leaving it at least 14 bytes are still open.
  std::string head = std::string(kOkHead) + "Content-Length: 2\r\n";
  const std::string line = "X-Filler: " + std::string(88, 'f') + "\r\n";
  while (head.size() + line.size() + 2 + 12 <= total) head += line;
  // For a total of 65536 the loop adds 654 lines and stops at 65436. The padding is then 65536 -
  // 65436 - 10 = 90 bytes; with "X-Pad:" (6) and two line ends (4) that fills the last 100. The
  // total must be at least 46, or the unsigned subtraction would wrap.
  head += "X-Pad:" + std::string(total - head.size() - 2 - 8, 'p') + "\r\n";
  return head + "\r\n";
}

// The largest head that is accepted; the next test adds a single byte. The body bytes "ok" do not
// count toward the bound.
TEST_F(ReceiveTest, HeadOf64KiBIsRead) {
  const std::string head = HeadOfSize(65536);
  ASSERT_EQ(head.size(), 65536u);
  Server().answers.push_back(Pieces(head + "ok", 1000));
  ASSERT_EQ(Send(), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeOk);
  EXPECT_EQ(r.body, "ok");
}

// Header lines are bounded one by one; their number is bounded by the size of the head,
// so a service that sends header lines without end cannot hold the call.
TEST_F(ReceiveTest, HeadPast64KiBFailsWithoutWaitingForItsEnd) {
  const std::string oneMore = HeadOfSize(65537);
  ASSERT_EQ(oneMore.size(), 65537u);
  Server().answers.push_back(Pieces(oneMore + "ok", 1000));
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().result, kCodeFailed);

  // A head that never ends: 200 KiB of header lines and then silence.
  std::string endless = kOkHead;
  while (endless.size() < 200 * 1024) endless += "X-More: " + std::string(40, 'm') + "\r\n";
  Server().answers.push_back(Pieces(endless, 1000));
  // The refused head leaves unread bytes on the connection, so the second part starts on a fresh
  // socket.
  ASSERT_EQ(ResetSocket(c, host.services), kCodeOk);
  ASSERT_EQ(Send(), kCodeOk);
  const int pausesBefore = host.os.pauses;
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeFailed);
  EXPECT_EQ(host.os.pauses, pausesBefore) << "the head is refused, not waited for";
  EXPECT_FALSE(host.sockets.LastConnection().pending.empty()) << "the rest is never read";
}

// Interim answers count toward the same bound: "100 Continue" heads without end are a
// head without end.
TEST_F(ReceiveTest, InterimHeadsWithoutEndFailTheAnswer) {
  // One interim head is 25 bytes, so 204800 bytes hold 8192 of them. None comes near the bound
  // alone; only their running total passes 65536, within the 2622nd.
  std::string interims;
  while (interims.size() < 200 * 1024) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  Server().answers.push_back(Pieces(interims, 1000));
  ASSERT_EQ(Send(), kCodeOk);
  EXPECT_EQ(ReadAll().result, kCodeFailed);
  EXPECT_FALSE(host.sockets.LastConnection().pending.empty()) << "the rest is never read";
}

}  // namespace
}  // namespace xmlenum::test

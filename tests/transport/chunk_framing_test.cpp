// Chunk-size lines taken with whatever the connection has: the same pieces, codes and
// recorded errors however the line arrives, and a receive per arrival instead of per
// byte.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "transport_fixture.h"

namespace xmlenum::test {
namespace {

const char kHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct LineCase {
  const char* name;
  std::string inHead;  // arrives with the head, so it is in the buffer already
  std::string rest;    // arrives after it
  Event end;           // after the rest
  Code result;
  std::string body;
  int32_t recorded;  // FirstSocketError afterwards
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

std::string Chunk(size_t size, char fill) { return std::string(size, fill); }

// A size line is judged the same however its bytes arrive: with the head, after it in
// one piece, a byte a receive, or a few bytes between pauses; up to the buffer's 4095
// bytes, an extension or leading zeros included.
const LineCase kLines[] = {
    {"ten_bytes_with_cr_lf", "", "00000005\r\nhello\r\n0\r\n\r\n", WouldBlock(), kCodeOk, "hello",
     -1},
    {"eleven_bytes", "", "000000005\r\nhello\r\n0\r\n\r\n", WouldBlock(), kCodeOk, "hello", -1},
    {"short_extension", "", "5;x\r\nhello\r\n0\r\n\r\n", WouldBlock(), kCodeOk, "hello", -1},
    {"long_extension", "", "5;name=value\r\nhello\r\n0\r\n\r\n", WouldBlock(), kCodeOk, "hello",
     -1},
    {"extension_of_a_28_byte_chunk", "", "1c;name=value\r\n" + Chunk(28, 'c') + "\r\n0\r\n\r\n",
     WouldBlock(), kCodeOk, Chunk(28, 'c'), -1},
    {"bare_lf_cuts_the_digit", "", "5\nhello\r\n0\r\n\r\n", WouldBlock(), kCodeFailed, "", -1},
    {"sign", "", "-5\r\nhello\r\n0\r\n\r\n", WouldBlock(), kCodeFailed, "", -1},
    {"size_of_2_to_the_31", "", "80000000\r\n", WouldBlock(), kCodeFailed, "", -1},
    {"several_chunks", "", "3\r\nabc\r\n4\r\ndefg\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
     WouldBlock(), kCodeOk, "abcdefgabcdefghijklmnopqrstuvwxyz", -1},
    {"line_begun_with_the_head", "0000", "0005\r\nhello\r\n0\r\n\r\n", WouldBlock(), kCodeOk,
     "hello", -1},
    {"long_line_begun_with_the_head", "0000000", "05\r\nhello\r\n0\r\n\r\n", WouldBlock(), kCodeOk,
     "hello", -1},
    // Ten bytes and more of the line are in before its LF comes.
    {"extension_cut_before_its_lf", "188;name=val", "ue\r\n" + Chunk(0x188, 'v') + "\r\n0\r\n\r\n",
     WouldBlock(), kCodeOk, Chunk(0x188, 'v'), -1},
    {"long_line_whole_with_the_head", "5;name=value\r\nhel", "lo\r\n0\r\n\r\n", WouldBlock(),
     kCodeOk, "hello", -1},
    {"line_filling_the_buffer", "", Chunk(4092, '0') + "5\r\nhello\r\n0\r\n\r\n", WouldBlock(),
     kCodeOk, "hello", -1},
    {"line_longer_than_the_buffer", "", Chunk(4093, '0') + "5\r\nhello\r\n0\r\n\r\n", WouldBlock(),
     kCodeFailed, "", -1},
    {"closed_inside_the_line", "", "00", Closed(), kCodeFailed, "", 0},
    {"error_inside_the_line", "", "00", Fail(10054), kCodeFailed, "", 10054},
    {"library_code_inside_the_line", "", "00", Fail(1100002), Code::Socket(1100002), "", 1100002},
    {"silence_inside_the_line", "", "00", WouldBlock(), kCodeTimedOut, "", -1},
    {"closed_inside_a_long_line", "", "5;name=val", Closed(), kCodeFailed, "", 0},
    {"closed_before_the_next_line", "", "3\r\nabc\r\n", Closed(), kCodeFailed, "", 0},
    // After a chunk passed straight to the caller, the line comes with its CR LF.
    {"short_extension_after_a_long_chunk", "",
     "1000\r\n" + std::string(4096, 'x') + "\r\n5;x\r\nhello\r\n0\r\n\r\n", WouldBlock(), kCodeOk,
     std::string(4096, 'x') + "hello", -1},
    {"long_extension_after_a_long_chunk", "",
     "1000\r\n" + std::string(4096, 'x') + "\r\n5;name=value\r\nhello\r\n0\r\n\r\n", WouldBlock(),
     kCodeOk, std::string(4096, 'x') + "hello", -1},
};

// The rest after the head: at once, at once after a 50 ms pause, a byte a receive, and
// three bytes a receive with a would-block between.
enum class Delivery { kAtOnce, kAfterAPause, kByteByByte, kTrickle };
Answer Deliver(const LineCase& c, Delivery how) {
  Answer out{Data(kHead + c.inHead)};
  if (how == Delivery::kAtOnce || how == Delivery::kAfterAPause) {
    if (how == Delivery::kAfterAPause) out.push_back(WouldBlock(5));
    out.push_back(Data(c.rest));
  } else {
    for (const Event& e : Pieces(c.rest, how == Delivery::kByteByByte ? 1 : 3)) {
      out.push_back(e);
      if (how == Delivery::kTrickle) out.push_back(WouldBlock(2));
    }
  }
  out.push_back(c.end);
  return out;
}

class SizeLineArrivals : public TransportTest,
                         public ::testing::WithParamInterface<std::tuple<LineCase, Delivery>> {};

TEST_P(SizeLineArrivals, AreJudgedTheSameHoweverTheyArrive) {
  const LineCase& k = std::get<0>(GetParam());
  Server().answers.push_back(Deliver(k, std::get<1>(GetParam())));
  ASSERT_EQ(Send(), kCodeOk);
  const Reading r = ReadAll();
  EXPECT_EQ(r.result, k.result);
  if (k.result.ok()) {
    EXPECT_EQ(r.body, k.body);
  }
  EXPECT_EQ(c.firstSocketError, k.recorded);
}

std::string ArrivalName(const ::testing::TestParamInfo<std::tuple<LineCase, Delivery>>& info) {
  static const char* const kHow[] = {"_at_once", "_after_a_pause", "_byte_by_byte", "_trickle"};
  return std::string(std::get<0>(info.param).name) +
         kHow[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Receive, SizeLineArrivals,
    ::testing::Combine(::testing::ValuesIn(kLines),
                       ::testing::Values(Delivery::kAtOnce, Delivery::kAfterAPause,
                                         Delivery::kByteByByte, Delivery::kTrickle)),
    ArrivalName);

using ChunkFraming = TransportTest;

TEST_F(ChunkFraming, SmallChunksCostAReceivePerArrivalNotPerByte) {
  std::string body;
  for (int i = 0; body.size() < 64 * 1024; ++i)
    body += "<ServerName>S" + std::to_string(i) + "</ServerName>";
  const size_t chunks = (body.size() + 255) / 256;
  // The whole chunked answer in one arrival, and then chunk by chunk.
  const Answer ways[] = {{Data(HttpChunked(body, 256))}, ChunkedAnswer(body, 256)};
  for (const Answer& answer : ways) {
    SCOPED_TRACE(answer.size());
    Server().answers.push_back(answer);
    ASSERT_EQ(Send(), kCodeOk);
    const int before = Receives();
    const Reading r = ReadAll();
    ASSERT_EQ(r.result, kCodeOk);
    EXPECT_EQ(r.body, body);
    // Each of the 256-byte chunks comes out in one call of its own.
    EXPECT_EQ(r.counts.size(), chunks + 1);
    // A byte at a time, a size line alone took five receives ("100\r\n").
    EXPECT_LE(Receives() - before, static_cast<int>(answer.size() + chunks / 4));
  }
}

TEST_F(ChunkFraming, PiecesHandedOutDoNotDependOnHowTheAnswerArrives) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  const std::string chunked = HttpChunked(body, 700);
  std::vector<std::vector<uint32_t>> seen;
  for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, chunked.size()}) {
    SCOPED_TRACE(piece);
    Server().answers.push_back(Pieces(chunked, piece));
    ASSERT_EQ(Send(), kCodeOk);
    // A destination smaller than a chunk, as the walk's refills are.
    const Reading r = ReadAll(300);
    ASSERT_EQ(r.result, kCodeOk);
    EXPECT_EQ(r.body, body);
    seen.push_back(r.counts);
  }
  for (const auto& counts : seen) EXPECT_EQ(counts, seen.front());
}

}  // namespace
}  // namespace xmlenum::test

// The head and chunk-size scanners over bytes alone: each table is run with the bytes
// at once and with them arriving one at a time (the caller dropping what a call took),
// every call over a heap block of exactly the bytes so far.
#include "transport/http_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

namespace xmlenum::test {
namespace {

// Checks the scanners for an HTTP answer's status line, header lines, chunk-size lines and trailer
// as plain functions, with no connection involved. Each table row pairs raw bytes with the status,
// values and count of taken bytes to expect. Exact() puts the bytes on the heap, a scanner runs
// over them, and Name() turns both statuses into words for the comparison. The header and size
// tables are run twice: in one call, and one byte longer per call until the status is no longer
// incomplete.
struct FreeBlock {
  // The block comes from malloc, so it has to go back through free; unique_ptr's default deleter
  // would use delete.
  void operator()(char* p) const { std::free(p); }
};
using Block = std::unique_ptr<char, FreeBlock>;

// The bytes in a block of exactly their size, so that AddressSanitizer sees any read
// past the length the scanner was given.
Block Exact(const std::string& bytes) {
  // malloc(0) may return null, so an empty string still gets one byte and the scanner a real
  // pointer.
  char* p = static_cast<char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return Block(p);
}

// EXPECT_EQ compares these results as pointers, not as text. That works because a status comes
// back as the literal of its own case, at the same address on each call; a literal written out in
// a test need not match.
const char* Name(ScanStatus s) {
  switch (s) {
    case ScanStatus::kDone:
      return "done";
    case ScanStatus::kIncomplete:
      return "incomplete";
    case ScanStatus::kBad:
      return "bad";
  }
  // The switch has no default, so a compiler can warn when a new status lacks a case; this return
  // is for values outside the enumerators.
  return "?";
}

// ---- Status line -------------------------------------------------------------

TEST(ScanStatusLine, JudgesTheFirstTwelveBytes) {
  // The code is read from the three bytes after the nine of "HTTP/1.1 ", so 12 bytes are enough
  // for 100 and 11 are incomplete. The version must match in case and number. "-1x" converts to
  // -1, which is 0xFFFF in 16 bits.
  struct Case {
    const char* bytes;
    ScanStatus status;
    uint16_t code;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", ScanStatus::kDone, 200}, {"HTTP/1.1 100", ScanStatus::kDone, 100},
      {"HTTP/1.1  42", ScanStatus::kDone, 42},      // white space first, as a conversion
      {"HTTP/1.1 -1x", ScanStatus::kDone, 0xFFFF},  // a sign too, kept to 16 bits
      {"HTTP/1.1 2x0", ScanStatus::kDone, 2},       // digits stop at the first other byte
      {"HTTP/1.1 20", ScanStatus::kIncomplete, 0},     {"HTTP/1.0 200 OK", ScanStatus::kBad, 0},
      {"http/1.1 200 OK", ScanStatus::kBad, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string bytes = c.bytes;
    Block block = Exact(bytes);
    uint16_t code = 0;
    EXPECT_EQ(Name(ScanStatusLine(block.get(), bytes.size(), &code)), Name(c.status));
    // For the other statuses the test leaves open what the scanner did with code.
    if (c.status == ScanStatus::kDone) {
      EXPECT_EQ(code, c.code);
    }
  }
}

// ---- Header lines --------------------------------------------------------------

struct HeadCase {
  const char* name;
  std::string bytes;
  ScanStatus status;
  size_t consumed;  // in all, over every call
  // -1 stands for no length seen, which is different from a length of 0.
  int32_t contentLength = -1;
  bool chunked = false;
  bool close = false;
};
// googletest finds this by argument type and prints the row's name in a failure instead of dumping
// the struct's bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

// Has to stay above kHeadCases: globals of one file are initialised in order, and that table is
// built from this string.
const std::string kStatus = "HTTP/1.1 200 OK\r\n";

// The status line and `lines` header lines of 100 bytes each.
std::string HundredByteLines(int lines) {
  std::string out = kStatus;
  // 5 bytes of name and blank, 93 of filler and 2 of line end make 100, so 655 lines after the
  // 17-byte status line give 65517 bytes.
  for (int i = 0; i < lines; ++i) out += "X-F: " + std::string(93, 'f') + "\r\n";
  return out;
}

// consumed runs to the end of the line that settles the status, a refused line included: 17 + 28 =
// 45 for the length past 31 bits. A head may have 65536 bytes: 65517 + 17 + 2 just fits, while the
// 656th filler line ends at 65617 and is refused. A two-byte line ends the head whatever its first
// byte, so "X\n" stops at 19 and the length behind it is not seen.
const HeadCase kHeadCases[] = {
    {"empty_head", kStatus + "\r\n", ScanStatus::kDone, 19},
    {"content_length", kStatus + "Content-Length: 12\r\n\r\nbody", ScanStatus::kDone, 39, 12},
    {"later_length_wins", kStatus + "content-length: 9\r\nCONTENT-LENGTH:\t3\r\n\r\n",
     ScanStatus::kDone, 57, 3},
    {"length_after_text", kStatus + "Content-Length: x 4\r\n\r\n", ScanStatus::kDone, 40, 4},
    {"length_without_digits", kStatus + "Content-Length: none\r\n\r\n", ScanStatus::kBad, 39},
    {"length_past_31_bits", kStatus + "Content-Length: 2147483648\r\n\r\n", ScanStatus::kBad, 45},
    {"length_of_31_bits", kStatus + "Content-Length: 2147483647\r\n\r\n", ScanStatus::kDone, 47,
     2147483647},
    {"chunked", kStatus + "Transfer-Encoding: chunked\r\n\r\n", ScanStatus::kDone, 47, -1, true},
    {"transfer_coding", kStatus + "transfer-coding: x\r\n\r\n", ScanStatus::kDone, 39, -1, true},
    {"connection_close", kStatus + "Connection: keep-alive, Close \r\n\r\n", ScanStatus::kDone, 51,
     -1, false, true},
    {"connection_closed_is_no_close", kStatus + "Connection: closed\r\n\r\n", ScanStatus::kDone,
     39},
    {"connection_without_colon", kStatus + "Connection close\r\n\r\n", ScanStatus::kDone, 37},
    {"bare_lf_lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\r\nok", ScanStatus::kDone, 36, 2},
    {"any_two_byte_line_ends", kStatus + "X\nContent-Length: 5\r\n\r\n", ScanStatus::kDone, 19},
    {"no_end_yet", kStatus + "Content-Length: 5\r\nX-Half", ScanStatus::kIncomplete, 36, 5},
    {"exactly_64_kib", HundredByteLines(655) + "X-Pad: 12345678\r\n\r\n", ScanStatus::kDone, 65536},
    {"past_64_kib", HundredByteLines(700), ScanStatus::kBad, 17 + 656 * 100},
    {"close_before_a_bad_line", kStatus + "Connection: close\r\nContent-Length: -\r\n\r\n",
     ScanStatus::kBad, 55, -1, false, true},
};

class HeadScanTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadScanTest, AtOnce) {
  const HeadCase& k = GetParam();
  Block block = Exact(k.bytes);
  HeadScan scan;
  size_t consumed = 0;
  EXPECT_EQ(Name(ScanHeadLines(block.get(), k.bytes.size(), scan, &consumed)), Name(k.status));
  // Bytes after the head stay with the caller: of the 43 in content_length, 39 are taken and
  // "body" is left.
  EXPECT_EQ(consumed, k.consumed);
  EXPECT_EQ(scan.contentLength, k.contentLength);
  EXPECT_EQ(scan.chunked, k.chunked);
  EXPECT_EQ(scan.close, k.close);
}

TEST_P(HeadScanTest, ByteByByte) {
  const HeadCase& k = GetParam();
  // One scan serves all the calls. Since pending loses each finished line, the values found and
  // the progress towards 64 KiB must be carried here.
  HeadScan scan;
  std::string pending;
  size_t total = 0;
  ScanStatus status = ScanStatus::kIncomplete;
  // Stops at the first final status, so bytes behind the head are not fed in.
  for (size_t i = 0; i < k.bytes.size() && status == ScanStatus::kIncomplete; ++i) {
    pending += k.bytes[i];
    Block block = Exact(pending);
    size_t consumed = 0;
    status = ScanHeadLines(block.get(), pending.size(), scan, &consumed);
    // erase() quietly clamps a count that is too large, so an overrun would go unnoticed without
    // this check.
    ASSERT_LE(consumed, pending.size());
    pending.erase(0, consumed);
    total += consumed;
  }
  EXPECT_EQ(Name(status), Name(k.status));
  // For no_end_yet the calls take 17 and then 19 bytes, 36 in all, and "X-Half" is still pending.
  EXPECT_EQ(total, k.consumed);
  EXPECT_EQ(scan.contentLength, k.contentLength);
  EXPECT_EQ(scan.chunked, k.chunked);
  EXPECT_EQ(scan.close, k.close);
}

INSTANTIATE_TEST_SUITE_P(Heads, HeadScanTest, ::testing::ValuesIn(kHeadCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Chunk-size lines ----------------------------------------------------------

struct SizeCase {
  const char* name;
  std::string bytes;
  ScanStatus status;
  int32_t size = 0;
  // Stays 0 for refused and incomplete lines, of which nothing is taken.
  size_t consumed = 0;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

const SizeCase kSizeCases[] = {
    {"hex", "1a\r\nabc", ScanStatus::kDone, 26, 4},
    {"upper_hex_with_prefix", "0X0A\r\n", ScanStatus::kDone, 10, 6},
    {"prefix_without_digit_is_zero", "0xg\r\n", ScanStatus::kDone, 0, 5},
    {"extension", "5;e=1\r\nhello", ScanStatus::kDone, 5, 7},
    {"leading_space", " \t7\r\n", ScanStatus::kDone, 7, 5},
    {"last_chunk", "0\r\n\r\n", ScanStatus::kDone, 0, 3},
    {"largest_line", "7fffffff\r\n", ScanStatus::kDone, 0x7FFFFFFF, 10},
    {"byte_before_lf_is_cut", "15\n", ScanStatus::kDone, 1, 3},
    {"lone_lf", "\n", ScanStatus::kBad},
    {"minus", "-10\r\n", ScanStatus::kBad},
    {"plus", "+5\r\n", ScanStatus::kBad},
    {"minus_zero", "-0\r\n", ScanStatus::kBad},
    {"thirty_two_bits", "ffffffff\r\n", ScanStatus::kBad},
    {"two_to_the_31", "80000000\r\n", ScanStatus::kBad},
    {"no_digits", "zz\r\n", ScanStatus::kBad},
    {"no_lf_yet", "123456789", ScanStatus::kIncomplete},
    {"no_lf_in_ten_bytes", "1234567890", ScanStatus::kIncomplete},
    {"long_extension", "1c;name=value\r\n", ScanStatus::kDone, 28, 15},
    {"line_filling_the_buffer", std::string(4092, '0') + "5\r\n", ScanStatus::kDone, 5, 4095},
    {"no_lf_in_the_buffer", std::string(4095, '0'), ScanStatus::kBad},
    {"lf_past_the_buffer", std::string(4094, '0') + "5\r\n", ScanStatus::kBad},
};

class ChunkSizeScanTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ChunkSizeScanTest, AtOnce) {
  const SizeCase& k = GetParam();
  Block block = Exact(k.bytes);
  int32_t size = -99;
  // No row expects 99, so the scanner has to store a count itself, 0 when it fails.
  size_t consumed = 99;
  EXPECT_EQ(Name(ScanChunkSize(block.get(), k.bytes.size(), &size, &consumed)), Name(k.status));
  if (k.status == ScanStatus::kDone) {
    EXPECT_EQ(size, k.size);
  }
  EXPECT_EQ(consumed, k.consumed);
}

// A size line may arrive a byte at a time; every prefix short of its LF (and of the
// limit) is incomplete, and the whole line answers as it does at once.
TEST_P(ChunkSizeScanTest, ByteByByte) {
  const SizeCase& k = GetParam();
  ScanStatus status = ScanStatus::kIncomplete;
  int32_t size = -99;
  size_t consumed = 0;
  // Each call sees the line again from its start, unlike the header test, because an incomplete
  // size line takes no bytes. "1234567890" is incomplete up to n = 9 and bad at 10.
  for (size_t n = 1; n <= k.bytes.size() && status == ScanStatus::kIncomplete; ++n) {
    Block block = Exact(k.bytes.substr(0, n));
    status = ScanChunkSize(block.get(), n, &size, &consumed);
  }
  EXPECT_EQ(Name(status), Name(k.status));
  if (k.status == ScanStatus::kDone) {
    EXPECT_EQ(size, k.size);
  }
  EXPECT_EQ(consumed, k.consumed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkSizeScanTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Trailer ---------------------------------------------------------------------

TEST(ScanTrailer, TakesLinesUpToTheEmptyOne) {
  // Whole lines are taken even when the end is still to come: "X-Sum: 1\r\n" is 10 bytes, and the
  // half line after it is left for the next call. The complete trailer is 10 + 11 + 2 = 23,
  // without the "HTTP" of a following answer.
  struct Case {
    const char* bytes;
    ScanStatus status;
    size_t consumed;
  } cases[] = {
      {"\r\nnext", ScanStatus::kDone, 2},
      {"\nnext", ScanStatus::kDone, 1},
      {"X-Sum: 1\r\nX-More: 2\r\n\r\nHTTP", ScanStatus::kDone, 23},
      {"X-Sum: 1\r\nX-Mo", ScanStatus::kIncomplete, 10},
      {"", ScanStatus::kIncomplete, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string bytes = c.bytes;
    Block block = Exact(bytes);
    // Not a count in the table, so even the empty input must have 0 stored for it.
    size_t consumed = 99;
    EXPECT_EQ(Name(ScanTrailer(block.get(), bytes.size(), &consumed)), Name(c.status));
    EXPECT_EQ(consumed, c.consumed);
  }
}

// ---- The chunked body's states ---------------------------------------------------

const char* StateName(ChunkState s) {
  switch (s) {
    case ChunkState::kSizeLine:
      return "size line";
    case ChunkState::kData:
      return "data";
    case ChunkState::kDataEnd:
      return "data end";
    case ChunkState::kTrailer:
      return "trailer";
    case ChunkState::kDone:
      break;
  }
  return "done";
}

// Runs a whole chunked body through the machine, n bytes arriving at a time; the states
// it passes through, and the data it found.
std::string Walk(const std::string& body, size_t n, std::string* data) {
  BodyFraming f{};
  StartChunkedBody(f);
  std::string buffer, states = StateName(f.state);
  size_t arrived = 0;
  for (int steps = 0; f.state != ChunkState::kDone && steps < 1000; ++steps) {
    if (f.state == ChunkState::kData) {
      const uint32_t fill = static_cast<uint32_t>(buffer.size());
      const uint32_t have = UnitBuffered(f, fill);
      if (have > 0) {
        data->append(buffer, f.unit.handedOut, have);
        UnitArrived(f, have);
        if (UnitHandedOut(f, have)) {
          buffer.erase(0, static_cast<size_t>(f.unit.size));
          states += std::string(", ") + StateName(f.state);
        }
        continue;
      }
    } else {
      Block block = Exact(buffer);
      size_t consumed = 0;
      const ChunkState before = f.state;
      const ScanStatus status = TakeChunkFraming(f, block.get(), buffer.size(), &consumed);
      if (status == ScanStatus::kBad) return states + ", bad";
      buffer.erase(0, consumed);
      if (f.state != before) {
        states += std::string(", ") + StateName(f.state);
        continue;
      }
    }
    if (arrived == body.size()) return states + ", incomplete";
    const size_t take = std::min(n, body.size() - arrived);
    buffer += body.substr(arrived, take);
    arrived += take;
  }
  return states;
}

TEST(ChunkFramingMachine, PassesTheSameStatesHoweverTheBytesArrive) {
  const struct {
    std::string body;
    const char* states;
    const char* data;
  } cases[] = {
      {"3\r\nabc\r\n1c;name=value\r\n" + std::string(28, 'z') + "\r\n0\r\nX-Sum: 1\r\n\r\n",
       "size line, data, data end, size line, data, data end, size line, trailer, done",
       "abczzzzzzzzzzzzzzzzzzzzzzzzzzzz"},
      {"0\r\n\r\n", "size line, trailer, done", ""},
      {"5\r\nhello\r\n0\r\nX-Sum", "size line, data, data end, size line, trailer, incomplete",
       "hello"},
      {"zz\r\n", "size line, bad", ""},
  };
  for (const auto& k : cases) {
    for (size_t n : {size_t{1}, size_t{3}, k.body.size()}) {
      SCOPED_TRACE(k.body + " in pieces of " + std::to_string(n));
      std::string data;
      EXPECT_EQ(Walk(k.body, n, &data), k.states);
      EXPECT_EQ(data, k.data);
    }
  }
}

}  // namespace
}  // namespace xmlenum::test

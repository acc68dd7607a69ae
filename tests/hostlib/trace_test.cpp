// The trace's levels: the heads of requests and answers and the sizes of bodies when
// verbose, every byte in hex and text for a byte trace, however the bytes are cut up;
// and its sinks through the C interface.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "hostlib/attempts.h"
#include "support/processes.h"
#include "xmlenum/hostlib.h"

namespace xmlenum::hostlib {
namespace {

void XMLENUM_CALL Collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// The record of attempts traced into lines_; every trace setting is undone after.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { record::Reset(); }
  void TearDown() override {
    record::SetTraceCallback(nullptr, nullptr);
    record::SetTraceLevel(XMLENUM_HOST_TRACE_CALLS);
    record::Reset();
  }
  void TraceAt(XmlenumHostTraceLevel level) {
    record::SetTraceLevel(level);
    record::SetTraceCallback(&Collect, &lines_);
  }
  // The driver's side of one exchange on a new connection: the request in sends of
  // `piece` bytes (0: all at once), the answer in receives of as many; then the close.
  void Exchange(const std::vector<std::pair<std::string, std::string>>& exchanges, size_t piece) {
    const uint64_t id = record::Start("127.0.0.1:80", "");
    for (const auto& [request, answer] : exchanges) {
      Play(request, piece, [id](const char* p, size_t n) { record::Sent(id, p, n); });
      Play(answer, piece, [id](const char* p, size_t n) { record::Received(id, p, n); });
    }
    record::Closed(id, false, [](char*, size_t) { return size_t{0}; });
  }
  template <typename Take>
  static void Play(const std::string& bytes, size_t piece, Take take) {
    if (piece == 0) piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece)
      take(bytes.data() + at, std::min(piece, bytes.size() - at));
  }

  std::vector<std::string> lines_;
};

const char kRequest[] =
    "POST /scripts/Qalmo.dll HTTP/1.1\r\nHost: dir1:80\r\nContent-Length: 4\r\n\r\nbody";
const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const char kClosing[] = "* closing the connection to 127.0.0.1:80";

struct HeadCase {
  const char* label;
  std::string answer;
  std::vector<std::string> lines;  // what follows the request's lines
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.label; }

// A header line that fills the bound with the status line before it.
const std::string kLongHeader = "X: " + std::string(16384 - 17 - 3, 'a');

const HeadCase kHeadCases[] = {
    {"content_length",
     kAnswer,
     {"< HTTP/1.1 200 OK", "< Content-Length: 5", "<", "{ [5 bytes data]", kClosing}},
    {"interim_answer",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     {"< HTTP/1.1 100 Continue", "<", "< HTTP/1.1 200 OK", "< Content-Length: 2", "<",
      "{ [2 bytes data]", kClosing}},
    {"bare_line_feeds",
     "HTTP/1.0 200 OK\nServer: old\n\nxyz",
     {"< HTTP/1.0 200 OK", "< Server: old", "<", "{ [3 bytes data]", kClosing}},
    {"head_only", "HTTP/1.1 204 No Content\r\n\r\n", {"< HTTP/1.1 204 No Content", "<", kClosing}},
    {"cut_inside_the_head",
     "HTTP/1.1 200 OK\r\nContent-Le",
     {"< HTTP/1.1 200 OK", "< Content-Le", "* the answer ended inside its head", kClosing}},
    {"cut_inside_the_status_line",
     "HTT",
     {"< HTT", "* the answer ended inside its head", kClosing}},
    {"not_http", "garbage\r\n\r\nmore", {"{ [15 bytes data]", kClosing}},
    {"control_and_8bit_bytes_escaped",
     "HTTP/1.1 200 OK\r\nX-Name: a\x01\tb\xe9\r\n\r\n",
     {"< HTTP/1.1 200 OK", "< X-Name: a\\x01\tb\\xe9", "<", kClosing}},
    {"head_past_its_bound",
     "HTTP/1.1 200 OK\r\n" + kLongHeader + "aaaa\r\n\r\nbody",
     {"< HTTP/1.1 200 OK", "< " + kLongHeader,
      "* answer head longer than 16384 bytes: the rest told as data", "{ [12 bytes data]",
      kClosing}},
};

class VerboseHeadTest : public TraceTest, public ::testing::WithParamInterface<HeadCase> {};

// The same lines whether the bytes come at once, a byte at a time, or in threes.
TEST_P(VerboseHeadTest, SameLinesHoweverTheBytesAreCut) {
  const HeadCase& c = GetParam();
  std::vector<std::string> expected = {"> POST /scripts/Qalmo.dll HTTP/1.1", "> Host: dir1:80",
                                       "> Content-Length: 4", ">", "} [4 bytes data]"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  TraceAt(XMLENUM_HOST_TRACE_VERBOSE);
  for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    lines_.clear();
    Exchange({{kRequest, c.answer}}, piece);
    EXPECT_EQ(lines_, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, VerboseHeadTest, ::testing::ValuesIn(kHeadCases),
                         [](const ::testing::TestParamInfo<HeadCase>& param) {
                           return std::string(param.param.label);
                         });

// A kept-alive connection: each request and answer has its own head.
TEST_F(TraceTest, EachRequestOnAConnectionHasItsHeads) {
  TraceAt(XMLENUM_HOST_TRACE_VERBOSE);
  Exchange({{kRequest, kAnswer}, {kRequest, kAnswer}}, 1);
  const std::vector<std::string> once = {"> POST /scripts/Qalmo.dll HTTP/1.1",
                                         "> Host: dir1:80",
                                         "> Content-Length: 4",
                                         ">",
                                         "} [4 bytes data]",
                                         "< HTTP/1.1 200 OK",
                                         "< Content-Length: 5",
                                         "<",
                                         "{ [5 bytes data]"};
  std::vector<std::string> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  expected.push_back(kClosing);
  EXPECT_EQ(lines_, expected);
}

// Pauses: one line a run, of any lengths when verbose. Bytes of a head, told once it
// is whole, do not end a run; the head's lines and body bytes do.
TEST_F(TraceTest, RunsOfPausesAreOneLine) {
  TraceAt(XMLENUM_HOST_TRACE_VERBOSE);
  const uint64_t id = record::Start("127.0.0.1:80", "");
  record::Sent(id, kRequest, std::strlen(kRequest));
  for (int i = 0; i < 5; ++i) record::TracePause(10);
  record::Received(id, kAnswer, 20);
  record::TracePause(10);
  record::Received(id, kAnswer + 20, 20);  // the head's end and "he"
  record::TracePause(10);
  record::TracePause(25);
  record::Received(id, kAnswer + 40, 3);
  record::TracePause(10);
  record::TraceNote("done");
  EXPECT_EQ(lines_,
            (std::vector<std::string>{
                "> POST /scripts/Qalmo.dll HTTP/1.1", "> Host: dir1:80", "> Content-Length: 4", ">",
                "} [4 bytes data]", "* paused 6 x 10 ms", "< HTTP/1.1 200 OK",
                "< Content-Length: 5", "<", "{ [2 bytes data]", "* paused 2 times, 35 ms in all",
                "{ [3 bytes data]", "* pause 10 ms", "* done"}));
}

// One block of a byte trace, read back from its lines.
struct Block {
  std::string title;  // "=> Send header", ...
  std::string bytes;
};

// Reads the blocks back; a line that is neither an event, a title nor a dump line
// of the block under way fails the test.
std::vector<Block> ReadBlocks(const std::vector<std::string>& lines) {
  std::vector<Block> blocks;
  size_t left = 0;  // bytes of the current block still to come
  for (const std::string& line : lines) {
    if (left == 0) {
      if (line.rfind("== Info: ", 0) == 0) continue;
      const size_t comma = line.find(", ");
      EXPECT_NE(comma, std::string::npos) << line;
      if (comma == std::string::npos) return blocks;
      char* end = nullptr;
      left = std::strtoul(line.c_str() + comma + 2, &end, 10);
      char hex[32];
      std::snprintf(hex, sizeof(hex), " bytes (0x%zx)", left);
      EXPECT_STREQ(end, hex) << line;
      blocks.push_back({line.substr(0, comma), {}});
      continue;
    }
    Block& b = blocks.back();
    char offset[32];
    std::snprintf(offset, sizeof(offset), "%04zx: ", b.bytes.size());
    EXPECT_EQ(line.substr(0, 6), offset) << line;
    const size_t count = std::min<size_t>(16, left);
    EXPECT_EQ(line.size(), 6 + 48 + count) << line;
    for (size_t k = 0; k < count && 6 + 3 * k + 2 <= line.size(); ++k) {
      const char byte =
          static_cast<char>(std::strtoul(line.substr(6 + 3 * k, 2).c_str(), nullptr, 16));
      const auto u = static_cast<unsigned char>(byte);
      if (6 + 48 + k < line.size()) {
        EXPECT_EQ(line[6 + 48 + k], u >= 0x20 && u < 0x7f ? byte : '.') << line;
      }
      b.bytes.push_back(byte);
    }
    left -= count;
  }
  EXPECT_EQ(left, 0u);
  return blocks;
}

// Every byte, its head and body told apart, whether they come at once or a byte at a time.
TEST_F(TraceTest, ByteTraceHoldsEveryByteWithHeadsToldApart) {
  const std::string answer =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" +
      std::string("\x00\x01\x7f\x80\xff", 5) + "binary and text, forty bytes in all";
  TraceAt(XMLENUM_HOST_TRACE_BYTES);
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    lines_.clear();
    Exchange({{kRequest, answer}}, piece);
    EXPECT_EQ(lines_.back(), "== Info: closing the connection to 127.0.0.1:80");
    std::string sent, received, heads, bodies;
    for (const Block& b : ReadBlocks(lines_)) {
      const bool isSend = b.title.rfind("=> Send ", 0) == 0;
      EXPECT_TRUE(isSend || b.title.rfind("<= Recv ", 0) == 0) << b.title;
      (isSend ? sent : received) += b.bytes;
      if (!isSend) (b.title == "<= Recv header" ? heads : bodies) += b.bytes;
      if (piece != 0) {
        EXPECT_LE(b.bytes.size(), piece);
      }
    }
    EXPECT_EQ(sent, kRequest);
    EXPECT_EQ(received, answer);
    EXPECT_EQ(heads, answer.substr(0, answer.size() - 40));
    EXPECT_EQ(bodies, answer.substr(answer.size() - 40));
  }
  // At once: the dump of the request's head as it starts.
  lines_.clear();
  Exchange({{kRequest, kAnswer}}, 0);
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "=> Send header, 70 bytes (0x46)");
  EXPECT_EQ(lines_[1], "0000: 50 4f 53 54 20 2f 73 63 72 69 70 74 73 2f 51 61 POST /scripts/Qa");
}

// At the calls level the bytes are not told: the socket table's lines are the trace.
TEST_F(TraceTest, CallsLevelTellsNoHeads) {
  TraceAt(XMLENUM_HOST_TRACE_CALLS);
  Exchange({{kRequest, kAnswer}}, 0);
  record::TraceDetail("send %d bytes", 4);
  record::TraceLine("connect %s -> ok", "127.0.0.1:80");
  record::TraceNote("Open -> 0");
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"send 4 bytes", "connect 127.0.0.1:80 -> ok", "Open -> 0"}));
  lines_.clear();
  TraceAt(XMLENUM_HOST_TRACE_BYTES);
  record::TraceDetail("send %d bytes", 4);
  record::TraceLine("connect %s -> ok", "127.0.0.1:80");
  EXPECT_EQ(lines_, (std::vector<std::string>{"== Info: connect 127.0.0.1:80 -> ok"}));
}

// --- Through the C interface, over a loopback connection ---

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HostTraceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    xmlenum_host_close_all();
    xmlenum_host_setup(nullptr);
  }
  // One request and its answer through the socket table, the answer taken a byte at
  // a time as a slow driver would; the trace's lines as the callback got them.
  void Exchange() {
    uint16_t port = 0;
    const int listener = test::ListenOnLoopback(1, &port);
    ASSERT_NE(listener, -1);
    const HostProc* sockets = xmlenum_host_socket_table();
    const HostProc* os = xmlenum_host_os_table();
    const int32_t s = reinterpret_cast<CreateSocketProc>(sockets[SockSlotCreateSocket])(2, 1, 6);
    ASSERT_GE(s, 0);
    uint8_t address[16] = {
        2, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 255), 127, 0, 0, 1};
    ASSERT_EQ(reinterpret_cast<ConnectSocketProc>(sockets[SockSlotConnectSocket])(s, address, 16),
              0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    const int peer = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(peer, 0);
    const auto length = static_cast<int32_t>(std::strlen(kRequest));
    EXPECT_EQ(reinterpret_cast<SendSocketProc>(sockets[SockSlotSendSocket])(s, kRequest, length, 0),
              length);
    std::string request;
    char chunk[256];
    while (request.size() < static_cast<size_t>(length)) {
      const ssize_t n = recv(peer, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(request, kRequest);
    EXPECT_EQ(send(peer, kAnswer, std::strlen(kAnswer), 0),
              static_cast<ssize_t>(std::strlen(kAnswer)));
    close(peer);
    auto receive = reinterpret_cast<ReceiveSocketProc>(sockets[SockSlotReceiveSocket]);
    auto pause = reinterpret_cast<SleepMillisecondsProc>(os[OsSlotSleepMilliseconds]);
    std::string got;
    for (int tries = 0; tries < 500; ++tries) {
      char byte;
      const int32_t n = receive(s, &byte, 1, 0, 0);
      if (n == 0) break;
      if (n == 1) got.push_back(byte);
      if (n == -1) pause(10);
    }
    EXPECT_EQ(got, kAnswer);
    EXPECT_EQ(reinterpret_cast<CloseSocketProc>(sockets[SockSlotCloseSocket])(s), 0);
    peer_ = "127.0.0.1:" + std::to_string(port);
  }
  std::vector<std::string> lines_;
  std::string peer_;
};

TEST_F(HostTraceTest, CallbackGetsTheVerboseLines) {
  XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
  options.trace_line = &Collect;
  options.trace_context = &lines_;
  options.trace_level = XMLENUM_HOST_TRACE_VERBOSE;
  ASSERT_EQ(xmlenum_host_setup(&options), 0);
  xmlenum_host_trace_note("Open -> 0");
  Exchange();
  const std::vector<std::string> expected = {"* Open -> 0",
                                             "* connect " + peer_ + " -> ok",
                                             "> POST /scripts/Qalmo.dll HTTP/1.1",
                                             "> Host: dir1:80",
                                             "> Content-Length: 4",
                                             ">",
                                             "} [4 bytes data]",
                                             "< HTTP/1.1 200 OK",
                                             "< Content-Length: 5",
                                             "<",
                                             "{ [5 bytes data]",
                                             "* " + peer_ + " closed the connection",
                                             "* closing the connection to " + peer_};
  // Pauses may come before the answer, when it is slow to arrive.
  std::vector<std::string> got;
  for (const std::string& line : lines_)
    if (line.rfind("* pause", 0) != 0) got.push_back(line);
  EXPECT_EQ(got, expected);
}

// The library's own file, and the host's FILE* beside it, hold the same byte trace.
TEST_F(HostTraceTest, FileTheLibraryOpensAndTheHostsStream) {
  test::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string path = temp.path() + "/trace.txt";
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
  options.trace = stream;
  options.trace_path = path.c_str();
  options.trace_level = XMLENUM_HOST_TRACE_BYTES;
  ASSERT_EQ(xmlenum_host_setup(&options), 0);
  Exchange();
  // A second setup with the same file goes on writing to it.
  ASSERT_EQ(xmlenum_host_setup(&options), 0);
  xmlenum_host_trace_note("second run");
  xmlenum_host_set_trace(nullptr);
  const std::string text = ReadFile(path);
  std::rewind(stream);
  std::string fromStream;
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), stream)) > 0) fromStream.append(chunk, n);
  std::fclose(stream);
  EXPECT_EQ(fromStream, text);
  EXPECT_EQ(
      text.rfind("== Info: connect " + peer_ + " -> ok\n=> Send header, 70 bytes (0x46)\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n<= Recv header, 1 bytes (0x1)\n0000: 48 "), std::string::npos) << text;
  EXPECT_NE(text.find("\n== Info: second run\n"), std::string::npos) << text;
  // A setup without it closes the file: nothing more is written there.
  ASSERT_EQ(xmlenum_host_setup(nullptr), 0);
  xmlenum_host_trace_note("not traced");
  EXPECT_EQ(ReadFile(path), text);
}

TEST_F(HostTraceTest, SetupRefusesAFileItCannotOpenAndAnUnknownLevel) {
  XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
  options.trace_path = "/nonexistent/trace.txt";
  EXPECT_EQ(xmlenum_host_setup(&options), -1);
  EXPECT_STREQ(xmlenum_host_last_failure(),
               "cannot open the trace file /nonexistent/trace.txt: No such file or directory");
  options.trace_path = nullptr;
  options.trace_level = 3;
  EXPECT_EQ(xmlenum_host_setup(&options), -1);
  EXPECT_STREQ(xmlenum_host_last_failure(), "unknown trace level 3");
}

}  // namespace
}  // namespace xmlenum::hostlib

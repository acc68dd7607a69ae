// Request heads within their bounds, and answer framing piece by piece.
#include "http.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace xmlenum::directory {
namespace {

// Checks how raw request bytes become a judged head, and how an answer is cut into the pieces to
// be sent. ParseRequestHead is given whole buffers and returns a status, filling in the head and
// its length when the head is complete. BuildResponse is checked piece by piece under both
// framings, since the split matters as well as the joined bytes. TargetPath is checked last,
// reducing a request target to the path alone.
const std::string kDriverHead =
    "POST /scripts/Qalmo.dll HTTP/1.1\r\nContent-type: text/xml\r\nHost: 127.0.0.1:8080\r\n"
    "Content-Length: 220\r\nConnection: Keep-Alive\r\n\r\n";

TEST(RequestHead, ReadsTheDriversHead) {
  HttpHead head;
  size_t headLength = 0;
  // Only 5 of the 220 announced body bytes follow the head, yet the status is kComplete: it speaks
  // of the head alone, and waiting for the body is left to the caller.
  ASSERT_EQ(ParseRequestHead(kDriverHead + "<?xml", HttpLimits{}, head, headLength),
            HeadStatus::kComplete);
  // The length stops after the blank line, so it is also the offset at which the body starts.
  EXPECT_EQ(headLength, kDriverHead.size());
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/scripts/Qalmo.dll");
  EXPECT_EQ(head.contentLength, 220u);
  EXPECT_TRUE(head.keepAlive);
  EXPECT_FALSE(head.expectContinue);
}

TEST(RequestHead, JudgesEachHead) {
  struct Case {
    std::string data;
    HeadStatus status;
    // Compared only when the status is kComplete; in the other rows the value has no effect.
    bool keepAlive;
  };
  HttpLimits limits;
  // Small bounds keep the rows short: a 300-byte header value is enough to pass the head limit.
  limits.head = 200;
  limits.body = 1000;
  // The body limit is inclusive, so 1000 passes and 1001 is too large. A length of 23 digits,
  // beyond any 64-bit integer, must also come out as too large rather than wrap to a small number.
  // An oversized head is refused even before its blank line has arrived, so a peer cannot make the
  // buffer grow without end. A POST needs a length, while a GET without one is complete. The NUL
  // is appended as a char because a literal would end there.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n", HeadStatus::kIncomplete, true},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadStatus::kComplete, true},
      {"GET / HTTP/1.1\n\n", HeadStatus::kComplete, true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", HeadStatus::kComplete, false},
      {"GET / HTTP/1.0\r\n\r\n", HeadStatus::kComplete, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", HeadStatus::kComplete, true},
      {"POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", HeadStatus::kComplete, true},
      {"POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", HeadStatus::kTooLarge, true},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", HeadStatus::kTooLarge,
       true},
      {"POST / HTTP/1.1\r\nX: " + std::string(300, 'x'), HeadStatus::kTooLarge, true},
      {"POST / HTTP/1.1\r\nX: " + std::string(300, 'x') + "\r\n\r\n", HeadStatus::kTooLarge, true},
      {"POST / HTTP/1.1\r\n\r\n", HeadStatus::kNoLength, true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::kUnsupported, true},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadStatus::kMalformed,
       true},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadStatus::kMalformed, true},
      {"POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", HeadStatus::kMalformed, true},
      {"POST / HTTP/2.0\r\n\r\n", HeadStatus::kMalformed, true},
      {"POST /\r\n\r\n", HeadStatus::kMalformed, true},
      {"POST  / HTTP/1.1\r\n\r\n", HeadStatus::kMalformed, true},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", HeadStatus::kMalformed, true},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", HeadStatus::kMalformed, true},
      {std::string("GET / HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n", HeadStatus::kMalformed, true},
  };
  for (const auto& c : cases) {
    HttpHead head;
    size_t headLength = 0;
    EXPECT_EQ(ParseRequestHead(c.data, limits, head, headLength), c.status) << c.data;
    // A refused or unfinished head promises nothing about its fields, so they are left unchecked.
    if (c.status == HeadStatus::kComplete) {
      EXPECT_EQ(head.keepAlive, c.keepAlive) << c.data;
    }
  }
}

TEST(Response, LengthFramingIsHeadAndBody) {
  const auto pieces = BuildResponse(200, "text/xml", "<a/>", Framing{}, true);
  // Fatal on purpose: the lines below index into the vector.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0],
            "HTTP/1.1 200 OK\r\nServer: xmlenum-directory\r\nContent-Type: text/xml\r\n"
            "Content-Length: 4\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(pieces[1], "<a/>");
  // An empty body adds no second piece, and the extra header text, which brings its own line end,
  // goes in just before the blank line.
  const auto closing = BuildResponse(405, "text/plain", "", Framing{}, false, "Allow: POST\r\n");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0],
            "HTTP/1.1 405 Method Not Allowed\r\nServer: xmlenum-directory\r\n"
            "Content-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Allow: POST\r\n\r\n");
}

TEST(Response, ChunkedFramingWritesOnePiecePerChunk) {
  Framing framing;
  framing.chunked = true;
  // The 40-byte body splits into 16 + 16 + 8. Chunk sizes are written in hexadecimal, so 16
  // appears as "10". With the head and the closing zero chunk that makes five pieces.
  framing.chunkSize = 16;
  const std::string body(40, 'x');
  const auto pieces = BuildResponse(200, "text/xml", body, framing, true);
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_NE(pieces[0].find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // HTTP does not allow Content-Length beside Transfer-Encoding, so the chunked head must leave it
  // out.
  EXPECT_EQ(pieces[0].find("Content-Length"), std::string::npos);
  EXPECT_EQ(pieces[1], "10\r\n" + std::string(16, 'x') + "\r\n");
  EXPECT_EQ(pieces[2], "10\r\n" + std::string(16, 'x') + "\r\n");
  EXPECT_EQ(pieces[3], "8\r\n" + std::string(8, 'x') + "\r\n");
  EXPECT_EQ(pieces[4], "0\r\n\r\n");
  // An empty body is only the last chunk.
  const auto empty = BuildResponse(200, "text/xml", "", framing, true);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[1], "0\r\n\r\n");
}

TEST(RequestTarget, TheAbsoluteFormNamesItsPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/scripts/Qalmo.dll", "/scripts/Qalmo.dll"},
      {"/scripts/Qalmo.dll?a=1", "/scripts/Qalmo.dll"},
      {"http://127.0.0.1:8080/scripts/Qalmo.dll", "/scripts/Qalmo.dll"},
      {"HTTP://host/scripts/Qalmo.dll?x", "/scripts/Qalmo.dll"},
      {"http://host", "/"},
      {"http://host?q=/x", "/"},
      {"/a://b", "/a://b"},
      {"*", "*"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(TargetPath(target), path) << target;
}

}  // namespace
}  // namespace xmlenum::directory

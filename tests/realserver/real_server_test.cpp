// The transport against real HTTP servers on loopback (Node.js and nginx), through
// the host's socket table over BSD sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostlib/bsd_host.h"
#include "platform/platform.h"
#include "support/body_reading.h"
#include "support/processes.h"
#include "transport/connection.h"

namespace xmlenum::test {
namespace {

// Tries the directories of PATH in order, with /usr/bin:/bin standing in when PATH is unset, and
// returns the first path the process may execute. The two sbin directories come last, so a match
// in PATH wins over one there. An empty string means that nothing was found.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    // The last entry has no colon after it. Taking the end of the string instead makes at size() +
    // 1 below, which ends the loop; npos + 1 would wrap to 0 and start the search over.
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::string();
}

// Repeats a run of 23 characters starting at first: with 'a' it goes from a to w and begins again.
// Bytes lost, doubled or moved thus show up in a comparison unless the shift is a multiple of 23.
// The script's pattern() must use the same period.
std::string Pattern(size_t n, char first) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + static_cast<char>(i % 23));
  return s;
}

// Answers by request body: "chunks:N:S" gives N chunks of S bytes, chunk i made of
// Pattern(S, 'a' + i); "trailer:T" gives the chunk T and a trailer line. The raw
// listener answers every request with a chunked body whose trailer's end comes 100 ms
// after the last chunk.
const char kNodeScript[] = R"JS(
const http = require('http');
const net = require('net');
function pattern(n, first) {
  let s = '';
  for (let i = 0; i < n; ++i) s += String.fromCharCode(first + (i % 23));
  return s;
}
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', d => body += d);
  req.on('end', () => {
    const parts = body.split(':');
    if (parts[0] === 'chunks') {
      res.writeHead(200, {'Content-Type': 'text/xml'});
      for (let i = 0; i < Number(parts[1]); ++i)
        res.write(pattern(Number(parts[2]), 97 + i));
      res.end();
    } else if (parts[0] === 'trailer') {
      res.writeHead(200, {'Content-Type': 'text/xml', 'Trailer': 'X-Check'});
      res.write(parts[1]);
      res.addTrailers({'X-Check': 'done'});
      res.end();
    } else {
      res.writeHead(400);
      res.end();
    }
  });
});
const raw = net.createServer(sock => {
  let pending = '';
  sock.on('data', d => {
    pending += d.toString('latin1');
    for (;;) {
      const end = pending.indexOf('\r\n\r\n');
      if (end < 0) return;
      const m = /content-length:\s*(\d+)/i.exec(pending.slice(0, end));
      const total = end + 4 + (m ? Number(m[1]) : 0);
      if (pending.length < total) return;
      const reqBody = pending.slice(end + 4, total);
      pending = pending.slice(total);
      sock.write('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n' +
                 reqBody.length.toString(16) + '\r\n' + reqBody + '\r\n0\r\nX-Late: 1\r\n');
      setTimeout(() => sock.write('\r\n'), 100);
    }
  });
});
server.listen(0, '127.0.0.1', () => {
  raw.listen(0, '127.0.0.1', () => {
    console.log(server.address().port + ' ' + raw.address().port);
  });
});
)JS";

// A test body works in pairs: Send delivers one request, ReadAll takes its whole answer, and then
// the next Send may use the same connection. gtest builds a new fixture for each test, so no
// connection state carries over between them.
class RealServer : public ::testing::Test {
 protected:
  Services sv;
  ConnectionState c{};

  RealServer() {
    sv.sockets.table = hostlib::SocketTable();
    sv.os.table = hostlib::OsTable();
    sv.platform = &DefaultPlatform();
    InitConnectionState(c);
    SetReceiveTimeout(c, 30000);  // room for a busy machine; no case waits it out
    // The tables and the platform must be in sv by now, and the socket library must be started
    // before a socket is asked for. These are EXPECTs because gtest's ASSERT macros return from
    // the function, which a constructor does not allow; after a failure here the test body still
    // runs.
    EXPECT_EQ(sv.platform->StartSockets(), 0);
    EXPECT_EQ(ResetSocket(c, sv), kCodeOk);
  }
  // Undoes the constructor in reverse: sockets are closed while the library is still running, and
  // StopSockets comes last. A socket of -1 means there is none to close.
  ~RealServer() override {
    if (c.socket != -1) sv.sockets.Close(c.socket);
    hostlib::CloseAllSockets();
    sv.platform->StopSockets();
  }

  // The address is put in network order by htonl, while the port is passed on as the plain number
  // the server reported.
  Code Send(uint16_t port, const std::string& body) {
    ResolvedAddress a{};
    SetAddress(a, htonl(INADDR_LOOPBACK));
    SetPort(a, port);
    return SendRequest(c, sv, a, body.data(), static_cast<int32_t>(body.size()));
  }
  Reading ReadAll() { return ReadWholeBody(c, sv); }
};

// Node.js's http module, and a raw listener of the same process.
class NodeServer {
 public:
  uint16_t httpPort = 0;
  uint16_t rawPort = 0;
  // Returns false after recording the reason, so callers wrap it in ASSERT_TRUE to stop there. The
  // ports are valid only after it returns true.
  bool Start() {
    std::string node = FindProgram("node");
    if (node.empty()) {
      ADD_FAILURE() << "node is not installed: the real-server tests need Node.js";
      return false;
    }
    if (!child_.Start({node, "-e", kNodeScript})) {
      ADD_FAILURE() << "could not start " << node;
      return false;
    }
    std::string line;
    // The script prints its line once both listeners are up, so having the ports means that
    // connections are accepted. The result is not looked at here: a line without two numbers fails
    // the sscanf check below.
    child_.ReadLine(std::chrono::seconds(15), &line);
    if (std::sscanf(line.c_str(), "%hu %hu", &httpPort, &rawPort) != 2) {
      ADD_FAILURE() << "node did not report its ports (got \"" << line << "\")";
      return false;
    }
    return true;
  }

 private:
  Child child_;
};

// The body expected for "chunks:N:S", built by the script's rule. Chunk i starts at letter 'a' +
// i, so chunks in the wrong order differ: for (3, 40) the first runs a to w and then a to q, and
// the second starts at b.
std::string ChunkedBody(int chunks, size_t size) {
  std::string out;
  for (int i = 0; i < chunks; ++i) out += Pattern(size, static_cast<char>('a' + i));
  return out;
}

TEST_F(RealServer, NodeChunkedAnswer) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  ASSERT_EQ(Send(node.httpPort, "chunks:3:40"), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeOk);
  EXPECT_EQ(r.body, ChunkedBody(3, 40));
  // The end of the body is reported as a receive of 0 bytes.
  EXPECT_EQ(r.counts.back(), 0u);
}

TEST_F(RealServer, NodeChunkedBodyLargerThanTheBuffer) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  ASSERT_EQ(Send(node.httpPort, "chunks:2:6000"), kCodeOk);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, kCodeOk);
  EXPECT_EQ(r.body, ChunkedBody(2, 6000));
}

TEST_F(RealServer, NodeTwoChunkedAnswersOnOneKeptConnection) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  // Noted before the first request, to show at the end that both answers came over the same
  // socket.
  int32_t socket = c.socket;
  ASSERT_EQ(Send(node.httpPort, "chunks:2:100"), kCodeOk);
  EXPECT_EQ(ReadAll().body, ChunkedBody(2, 100));
  ASSERT_EQ(Send(node.httpPort, "chunks:1:7"), kCodeOk);
  Reading second = ReadAll();
  EXPECT_EQ(second.result, kCodeOk);
  EXPECT_EQ(second.body, ChunkedBody(1, 7));
  EXPECT_EQ(c.socket, socket);
}

// The trailer line follows the last chunk. If it were left unread, it would stand in front of the
// second answer, so the second exchange is what proves the first was consumed to its end.
TEST_F(RealServer, NodeTrailersLeaveTheConnectionClean) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  int32_t socket = c.socket;
  ASSERT_EQ(Send(node.httpPort, "trailer:first"), kCodeOk);
  EXPECT_EQ(ReadAll().body, "first");
  ASSERT_EQ(Send(node.httpPort, "trailer:second"), kCodeOk);
  Reading second = ReadAll();
  EXPECT_EQ(second.result, kCodeOk);
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(c.socket, socket);
  EXPECT_EQ(c.replaceSocket, 0u);
}

// The empty line ending the trailers comes 100 ms after the rest. A reader that stopped at the
// last chunk would meet that line at the start of the answer to "two".
TEST_F(RealServer, NodeTrailerEndArrivingLaterIsAwaited) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  int32_t socket = c.socket;
  for (const char* body : {"one", "two"}) {
    ASSERT_EQ(Send(node.rawPort, body), kCodeOk);
    Reading r = ReadAll();
    EXPECT_EQ(r.result, kCodeOk);
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(c.socket, socket);
  EXPECT_EQ(c.replaceSocket, 0u);
}

TEST_F(RealServer, NginxAnswersWithContentLength) {
  std::string answer = Pattern(10000, 'A');
  ASSERT_TRUE(Nginx::Installed()) << Nginx::kProgram
                                  << " is missing: the real-server tests need nginx";
  Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(answer, &error)) << error;
  int32_t socket = c.socket;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Send(nginx.port(), "<request/>"), kCodeOk);
    Reading r = ReadAll();
    EXPECT_EQ(r.result, kCodeOk);
    EXPECT_EQ(r.body, answer);
    // Three receives with data and the closing one of 0 bytes. This fits a 4096-byte buffer, which
    // takes 4095 bytes and a NUL: 4095 + 4095 + 1810 = 10000.
    EXPECT_EQ(r.counts.size(), 4u);
  }
  EXPECT_EQ(c.socket, socket);
}

}  // namespace
}  // namespace xmlenum::test

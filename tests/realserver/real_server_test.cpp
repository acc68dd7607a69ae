// The transport against real HTTP servers on loopback (Node.js and nginx), through
// the host's socket table over BSD sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/bsd_host.h"
#include "platform/platform.h"
#include "transport/connection.h"

namespace xmlenum::test {
namespace {

using Clock = std::chrono::steady_clock;

// A child process, stopped by PID when the owner goes: SIGTERM, then SIGKILL after a
// bounded wait.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts argv with stdout on a pipe; false when it could not be started.
  bool Start(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
    return pid_ > 0;
  }
  // One line of the child's output, within the time limit.
  std::string ReadLine(std::chrono::milliseconds limit) {
    std::string line;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char ch;
      if (read(stdout_, &ch, 1) != 1) break;
      if (ch == '\n') return line;
      line += ch;
    }
    return line;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  void Stop() {
    if (stdout_ != -1) close(stdout_);
    stdout_ = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto end = Clock::now() + std::chrono::seconds(5);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::string();
}

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/xmlenum-realserver-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

struct Reading {
  std::string body;
  std::vector<uint32_t> counts;
  uint32_t result = 0;
};

class RealServer : public ::testing::Test {
 protected:
  Services sv;
  ConnectionState c{};

  RealServer() {
    sv.sockets.table = hostlib::SocketTable();
    sv.os.table = hostlib::OsTable();
    sv.platform = &DefaultPlatform();
    InitConnectionState(c);
    c.receiveTimeout = 5000;
    EXPECT_EQ(sv.platform->StartSockets(), 0);
    EXPECT_EQ(ResetSocket(c, sv), 0u);
  }
  ~RealServer() override {
    if (c.socket != -1) sv.sockets.Close(c.socket);
    hostlib::CloseAllSockets();
    sv.platform->StopSockets();
  }

  uint32_t Send(uint16_t port, const std::string& body) {
    ResolvedAddress a{};
    SetAddress(a, htonl(INADDR_LOOPBACK));
    SetPort(a, port);
    return SendRequest(c, sv, a, body.data(), static_cast<int32_t>(body.size()));
  }
  Reading ReadAll() {
    Reading out;
    std::vector<char> destination(4096);
    for (int i = 0; i < 1000; ++i) {
      uint32_t count = 0;
      out.result = ReceiveBody(c, sv, destination.data(), 4096, &count);
      if (out.result != 0) return out;
      EXPECT_EQ(destination[count], '\0');
      out.counts.push_back(count);
      if (count == 0) return out;
      out.body.append(destination.data(), count);
    }
    ADD_FAILURE() << "the body did not end";
    return out;
  }
};

// Node.js's http module, and a raw listener of the same process.
class NodeServer {
 public:
  uint16_t httpPort = 0;
  uint16_t rawPort = 0;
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
    std::string line = child_.ReadLine(std::chrono::seconds(15));
    if (std::sscanf(line.c_str(), "%hu %hu", &httpPort, &rawPort) != 2) {
      ADD_FAILURE() << "node did not report its ports (got \"" << line << "\")";
      return false;
    }
    return true;
  }

 private:
  Child child_;
};

std::string ChunkedBody(int chunks, size_t size) {
  std::string out;
  for (int i = 0; i < chunks; ++i) out += Pattern(size, static_cast<char>('a' + i));
  return out;
}

TEST_F(RealServer, NodeChunkedAnswer) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  ASSERT_EQ(Send(node.httpPort, "chunks:3:40"), 0u);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.body, ChunkedBody(3, 40));
  EXPECT_EQ(r.counts.back(), 0u);
}

TEST_F(RealServer, NodeChunkedBodyLargerThanTheBuffer) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  ASSERT_EQ(Send(node.httpPort, "chunks:2:6000"), 0u);
  Reading r = ReadAll();
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.body, ChunkedBody(2, 6000));
}

TEST_F(RealServer, NodeTwoChunkedAnswersOnOneKeptConnection) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  int32_t socket = c.socket;
  ASSERT_EQ(Send(node.httpPort, "chunks:2:100"), 0u);
  EXPECT_EQ(ReadAll().body, ChunkedBody(2, 100));
  ASSERT_EQ(Send(node.httpPort, "chunks:1:7"), 0u);
  Reading second = ReadAll();
  EXPECT_EQ(second.result, 0u);
  EXPECT_EQ(second.body, ChunkedBody(1, 7));
  EXPECT_EQ(c.socket, socket);
}

TEST_F(RealServer, NodeTrailersLeaveTheConnectionClean) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  int32_t socket = c.socket;
  ASSERT_EQ(Send(node.httpPort, "trailer:first"), 0u);
  EXPECT_EQ(ReadAll().body, "first");
  ASSERT_EQ(Send(node.httpPort, "trailer:second"), 0u);
  Reading second = ReadAll();
  EXPECT_EQ(second.result, 0u);
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(c.socket, socket);
  EXPECT_EQ(c.replaceSocket, 0u);
}

TEST_F(RealServer, NodeTrailerEndArrivingLaterIsAwaited) {
  NodeServer node;
  ASSERT_TRUE(node.Start());
  int32_t socket = c.socket;
  for (const char* body : {"one", "two"}) {
    ASSERT_EQ(Send(node.rawPort, body), 0u);
    Reading r = ReadAll();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(c.socket, socket);
  EXPECT_EQ(c.replaceSocket, 0u);
}

// nginx in the foreground, everything it writes inside a temporary directory.
class Nginx {
 public:
  uint16_t port = 0;
  bool Start(const std::string& answer) {
    const std::string nginx = "/usr/sbin/nginx";
    if (access(nginx.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "nginx is not installed at " << nginx
                    << ": the real-server tests need it";
      return false;
    }
    const std::string& d = dir_.path();
    if (d.empty()) return false;
    mkdir((d + "/www").c_str(), 0755);
    mkdir((d + "/www/scripts").c_str(), 0755);
    std::ofstream(d + "/www/scripts/Qalmo.dll", std::ios::binary) << answer;
    chmod((d + "/www/scripts/Qalmo.dll").c_str(), 0644);
    port = FreePort();
    std::ofstream conf(d + "/nginx.conf");
    if (geteuid() == 0) conf << "user root;\n";
    conf << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\nevents { worker_connections 32; }\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/client_body;\n  proxy_temp_path " << d
         << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d
         << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n  server {\n    listen 127.0.0.1:"
         << port << ";\n    root " << d << "/www;\n"
         << "    location / { error_page 405 =200 $uri; }\n  }\n}\n";
    conf.close();
    if (!child_.Start({nginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"})) {
      ADD_FAILURE() << "could not start nginx";
      return false;
    }
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      if (CanConnect(port)) return true;
      if (!child_.Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream log(d + "/error.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ADD_FAILURE() << "nginx did not start listening on port " << port << ": " << text;
    return false;
  }

 private:
  TempDir dir_;
  Child child_;
};

TEST_F(RealServer, NginxAnswersWithContentLength) {
  std::string answer = Pattern(10000, 'A');
  Nginx nginx;
  ASSERT_TRUE(nginx.Start(answer));
  int32_t socket = c.socket;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Send(nginx.port, "<request/>"), 0u);
    Reading r = ReadAll();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.body, answer);
    EXPECT_EQ(r.counts.size(), 4u);
  }
  EXPECT_EQ(c.socket, socket);
}

}  // namespace
}  // namespace xmlenum::test

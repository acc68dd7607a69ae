// The built program over loopback: keep-alive, chunked framing, closing, refusals,
// stalls that do not hold up other clients, and stopping on a signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "directory/farm.h"
#include "directory/protocol.h"
#include "support/processes.h"

namespace xmlenum::directory {
namespace {

using namespace std::chrono_literals;

// The test program lives in <build>/tests/, the service in <build>/.
std::string ServicePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "xmlenum-directory";
  std::string self(path, static_cast<size_t>(n));
  self = self.substr(0, self.rfind('/'));
  return self.substr(0, self.rfind('/')) + "/xmlenum-directory";
}

// Runs the service for one test; whatever happens, it is stopped and reaped at the end.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::vector<std::string>& extra) {
    service_.Start(ServicePath(), XMLENUM_TEST_FARM, extra);
  }

  uint16_t port() const { return service_.port(); }

  // Sends the signal and waits for the exit; the exit status, or -1 past the limit.
  int Stop(int signal, std::chrono::milliseconds limit) {
    service_.process().Signal(signal);
    int status = 0;
    if (!service_.process().Wait(limit, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  test::DirectoryProgram service_;
};

// A client socket whose every receive is bounded.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(const std::string& data) {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // One byte more, or false at the end of the stream (or past the time limit).
  bool Byte(char& c) {
    if (pos_ == buffer_.size()) {
      buffer_.resize(4096);
      const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) {
        buffer_.clear();
        pos_ = 0;
        return false;
      }
      buffer_.resize(static_cast<size_t>(n));
      pos_ = 0;
    }
    c = buffer_[pos_++];
    return true;
  }
  bool Line(std::string& line) {
    line.clear();
    char c = 0;
    while (Byte(c)) {
      line.push_back(c);
      if (c == '\n') return true;
    }
    return false;
  }
  bool Bytes(size_t count, std::string& out) {
    char c = 0;
    while (count-- > 0) {
      if (!Byte(c)) return false;
      out.push_back(c);
    }
    return true;
  }
  // True once the peer has closed the stream.
  bool AtEnd() {
    char c = 0;
    return !Byte(c);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::vector<char> buffer_;
  size_t pos_ = 0;
};

struct Response {
  int status = 0;
  std::string head;
  std::string body;
  std::vector<size_t> chunks;  // sizes, when chunked
  bool complete = false;
};

Response Receive(Connection& connection) {
  Response response;
  std::string line;
  if (!connection.Line(line) || line.rfind("HTTP/1.1 ", 0) != 0) return response;
  response.status = std::stoi(line.substr(9, 3));
  response.head = line;
  long length = -1;
  bool chunked = false;
  while (connection.Line(line) && line != "\r\n") {
    response.head += line;
    if (line.rfind("Content-Length: ", 0) == 0) length = std::stol(line.substr(16));
    if (line == "Transfer-Encoding: chunked\r\n") chunked = true;
  }
  if (!chunked) {
    response.complete = length >= 0 && connection.Bytes(static_cast<size_t>(length), response.body);
    return response;
  }
  for (;;) {
    if (!connection.Line(line)) return response;
    const size_t size = std::stoul(line, nullptr, 16);
    response.chunks.push_back(size);
    if (!connection.Bytes(size, response.body)) return response;
    std::string crlf;
    if (!connection.Bytes(2, crlf) || crlf != "\r\n") return response;
    if (size == 0) break;
  }
  response.complete = true;
  return response;
}

const std::string kPrologue =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
    "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n";
const std::string kInfoBody =
    kPrologue +
    "<TarvoProtocol version=\"1.1\"><RequestProtocolInfo><ServerAddress addresstype=\"dot-port\" "
    "/></RequestProtocolInfo></TarvoProtocol>\r\n";
const std::string kAppsBody =
    kPrologue +
    "<TarvoProtocol version=\"1.1\"><RequestAppData><Scope traverse=\"onelevel\" />\r\n"
    "<ServerType>all</ServerType><ClientType>kes30</ClientType>\r\n</RequestAppData>"
    "</TarvoProtocol>\r\n";
const std::string kSessionsBody =
    kPrologue +
    "<TarvoProtocol version=\"1\"><RequestDiscSessionData><Scope traverse=\"onelevel\" />\r\n"
    "<ClientName>LAB&#32;PC&#32;7</ClientName></RequestDiscSessionData></TarvoProtocol>\r\n";

// The request exactly as the driver frames it.
std::string Post(const std::string& body, uint16_t port) {
  return "POST /scripts/Qalmo.dll HTTP/1.1\r\nContent-type: text/xml\r\nHost: 127.0.0.1:" +
         std::to_string(port) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: Keep-Alive\r\n\r\n" + body;
}

// What the service should answer, from the same farm file.
std::string Expected(const std::string& request, uint16_t port) {
  Farm farm;
  std::string error;
  EXPECT_TRUE(LoadFarm(XMLENUM_TEST_FARM, farm, error)) << error;
  AnswerSettings settings;
  settings.versions = {"1", "1.1", "4.1"};
  return BuildAnswer(ParseProtocolRequest(request), farm, settings, port).body;
}

TEST(ServiceProgram, KeepsTheConnectionForSeveralRequests) {
  ServiceProcess service({"--quiet"});
  ASSERT_NE(service.port(), 0) << ServicePath();
  Connection connection(service.port());
  ASSERT_TRUE(connection.connected());

  ASSERT_TRUE(connection.Send(Post(kInfoBody, service.port())));
  const Response info = Receive(connection);
  ASSERT_TRUE(info.complete);
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.head.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(info.body, Expected(kInfoBody, service.port()));

  // Both at once: the second answer follows the first on the same connection.
  ASSERT_TRUE(
      connection.Send(Post(kAppsBody, service.port()) + Post(kSessionsBody, service.port())));
  const Response apps = Receive(connection);
  ASSERT_TRUE(apps.complete);
  EXPECT_EQ(apps.body, Expected(kAppsBody, service.port()));
  EXPECT_NE(apps.body.find("<InName>R&amp;D Tools</InName>"), std::string::npos);
  const Response sessions = Receive(connection);
  ASSERT_TRUE(sessions.complete);
  EXPECT_EQ(sessions.body, Expected(kSessionsBody, service.port()));
  EXPECT_NE(sessions.body.find("<InName>Caf\xE9 Menu</InName>"), std::string::npos);
}

TEST(ServiceProgram, FramesAnswersInChunks) {
  ServiceProcess service({"--quiet", "--framing", "chunked:16"});
  ASSERT_NE(service.port(), 0);
  Connection connection(service.port());
  ASSERT_TRUE(connection.connected());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(connection.Send(Post(kAppsBody, service.port())));
    const Response apps = Receive(connection);
    ASSERT_TRUE(apps.complete) << apps.head;
    EXPECT_NE(apps.head.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_EQ(apps.body, Expected(kAppsBody, service.port()));
    ASSERT_GE(apps.chunks.size(), 3u);
    EXPECT_EQ(apps.chunks.back(), 0u);
    for (size_t i = 0; i + 2 < apps.chunks.size(); ++i) EXPECT_EQ(apps.chunks[i], 16u);
  }
}

TEST(ServiceProgram, ClosesAfterEachAnswerWhenAsked) {
  ServiceProcess service({"--quiet", "--close"});
  ASSERT_NE(service.port(), 0);
  Connection connection(service.port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.Send(Post(kInfoBody, service.port())));
  const Response info = Receive(connection);
  ASSERT_TRUE(info.complete);
  EXPECT_NE(info.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(connection.AtEnd());
}

TEST(ServiceProgram, RefusesWhatIsNotTheProtocol) {
  ServiceProcess service({"--quiet"});
  ASSERT_NE(service.port(), 0);
  struct Case {
    std::string request;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"GET /scripts/Qalmo.dll HTTP/1.1\r\nHost: x\r\n\r\n", 405, false},
      {"POST /other HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 404, false},
      {"POST /scripts/Qalmo.dll HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", 413, true},
      {"POST /scripts/Qalmo.dll HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", 413, true},
      {"POST /scripts/Qalmo.dll HTTP/1.1\r\n\r\n", 411, true},
      {"BROKEN\r\n\r\n", 400, true},
  };
  for (const auto& c : cases) {
    Connection connection(service.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.Send(c.request));
    const Response response = Receive(connection);
    EXPECT_EQ(response.status, c.status) << c.request.substr(0, 40);
    if (c.closes) {
      EXPECT_TRUE(connection.AtEnd()) << c.request.substr(0, 40);
    } else {
      // Still usable for the protocol afterwards.
      ASSERT_TRUE(connection.Send(Post(kInfoBody, service.port())));
      EXPECT_EQ(Receive(connection).status, 200) << c.request.substr(0, 40);
    }
  }
}

// A stalled answer is a timer, not a wait: another client is answered meanwhile.
TEST(ServiceProgram, AStallDoesNotHoldUpOtherClients) {
  ServiceProcess service({"--quiet", "--stall-ms", "3000"});
  ASSERT_NE(service.port(), 0);
  Connection stalled(service.port());
  Connection other(service.port());
  ASSERT_TRUE(stalled.connected() && other.connected());
  ASSERT_TRUE(stalled.Send(Post(kInfoBody, service.port())));
  ASSERT_TRUE(other.Send("BROKEN\r\n\r\n"));  // refused at once, without the stall
  EXPECT_EQ(Receive(other).status, 400);
  pollfd fd{stalled.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&fd, 1, 0), 0) << "the stalled answer came early";
  const Response info = Receive(stalled);
  EXPECT_EQ(info.status, 200);
  EXPECT_TRUE(info.complete);
}

TEST(ServiceProgram, StopsCleanlyOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    ServiceProcess service({"--quiet"});
    ASSERT_NE(service.port(), 0);
    Connection idle(service.port());  // an open client must not keep it running
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.Send(Post(kInfoBody, service.port())));
    EXPECT_EQ(Receive(idle).status, 200);
    EXPECT_EQ(service.Stop(signal, 10s), 0) << strsignal(signal);
    EXPECT_TRUE(idle.AtEnd());
  }
}

TEST(ServiceProgram, UsageErrorsExitWithTwo) {
  for (const char* option : {"--listen=10.1.1.1:80", "--nonsense"}) {
    test::Child program;
    ASSERT_TRUE(program.Start({ServicePath(), option}, "/dev/null"));
    int status = 0;
    if (!program.Wait(10s, &status)) FAIL() << option << " did not exit";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << option;
  }
}

}  // namespace
}  // namespace xmlenum::directory

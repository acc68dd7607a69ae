// The built program over loopback: keep-alive, chunked framing, closing, refusals,
// stalls that do not hold up other clients, and stopping on a signal.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "farm.h"
#include "protocol.h"
#include "support/processes.h"

namespace xmlenum::directory {
namespace {

using namespace std::chrono_literals;

const char kService[] = XMLENUM_TEST_SERVICE;

// Runs the service for one test; whatever happens, it is stopped and reaped at the end.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::vector<std::string>& extra) {
    service_.Start(kService, XMLENUM_TEST_FARM, extra);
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

// A client socket whose every receive is bounded, with room for a busy machine.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};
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
  ASSERT_NE(service.port(), 0) << kService;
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
      // An absolute-form target is the path it names.
      {"POST http://127.0.0.1/scripts/Qalmo.dll HTTP/1.1\r\nContent-Length: " +
           std::to_string(kInfoBody.size()) + "\r\n\r\n" + kInfoBody,
       200, false},
      {"POST HTTP://dir.example:8080/scripts/Qalmo.dll?x=1 HTTP/1.1\r\nContent-Length: " +
           std::to_string(kInfoBody.size()) + "\r\n\r\n" + kInfoBody,
       200, false},
      {"POST http://127.0.0.1/other HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404, false},
      {"POST http://127.0.0.1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404, false},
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
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.Send(Post(kInfoBody, service.port())));
  ASSERT_TRUE(other.Send("BROKEN\r\n\r\n"));  // refused at once, without the stall
  EXPECT_EQ(Receive(other).status, 400);
  // Only a machine too busy to answer the refusal within the stall could see the
  // stalled answer by now; nothing can make it come before the stall has passed.
  pollfd fd{stalled.fd(), POLLIN, 0};
  if (std::chrono::steady_clock::now() - sent < 3s) {
    EXPECT_EQ(poll(&fd, 1, 0), 0) << "the stalled answer came before the refusal";
  }
  const Response info = Receive(stalled);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 3s) << "the stalled answer came early";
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
    EXPECT_EQ(service.Stop(signal, 30s), 0) << strsignal(signal);
    EXPECT_TRUE(idle.AtEnd());
  }
}

std::string ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string text;
  char piece[4096];
  size_t n = 0;
  while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) text.append(piece, n);
  std::fclose(file);
  return text;
}

// Command lines that end at once: the exit status, the first line of stdout, stderr.
TEST(ServiceProgram, CommandLinesThatDoNotServe) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // prefix of the first stdout line
    std::string err;  // prefix of stderr
  };
  const Case cases[] = {
      {{"--version"}, 0, "xmlenum-directory " XMLENUM_TEST_VERSION, ""},
      {{"-V"}, 0, "xmlenum-directory " XMLENUM_TEST_VERSION, ""},
      {{"--help"}, 0, "usage: xmlenum-directory [options]", ""},
      {{"-h"}, 0, "usage: xmlenum-directory [options]", ""},
      {{"-qh"}, 0, "usage: xmlenum-directory [options]", ""},
      {{"--listen=10.1.1.1:80"},
       2,
       "",
       "xmlenum-directory: --listen: only loopback addresses (127.0.0.0/8) are served: "
       "\"10.1.1.1:80\"\nTry 'xmlenum-directory --help' for more information.\n"},
      {{"-l", "10.1.1.1:80"}, 2, "", "xmlenum-directory: -l: only loopback"},
      {{"--nonsense"},
       2,
       "",
       "xmlenum-directory: unknown option --nonsense\nTry 'xmlenum-directory --help' for more "
       "information.\n"},
      {{"-x"}, 2, "", "xmlenum-directory: unknown option -x\n"},
      {{"--farm"}, 2, "", "xmlenum-directory: option --farm needs a value\n"},
      {{"-f"}, 2, "", "xmlenum-directory: option -f needs a value\n"},
      {{"--quiet=yes"}, 2, "", "xmlenum-directory: option --quiet takes no value\n"},
      {{"serve"}, 2, "", "xmlenum-directory: unexpected argument \"serve\"\n"},
      {{"--request-timeout-ms", "0"}, 2, "", "xmlenum-directory: --request-timeout-ms:"},
  };
  test::TempDir dir;
  const std::string errPath = dir.path() + "/stderr.txt";
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kService};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::Child program;
    ASSERT_TRUE(program.Start(argv, errPath));
    std::string line;
    const bool gotLine = program.ReadLine(30s, &line);
    int status = 0;
    ASSERT_TRUE(program.Wait(30s, &status)) << c.args[0] << " did not exit";
    ASSERT_TRUE(WIFEXITED(status)) << c.args[0];
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args[0];
    if (c.out.empty()) {
      EXPECT_FALSE(gotLine) << c.args[0] << ": " << line;
    } else {
      EXPECT_EQ(line.rfind(c.out, 0), 0u) << c.args[0] << ": " << line;
    }
    const std::string err = ReadFile(errPath);
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << c.args[0];
    } else {
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.args[0] << ": " << err;
      EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 2) << "a short usage error: " << err;
    }
  }
}

// Short options start it as the long ones do.
TEST(ServiceProgram, ShortOptionsServe) {
  test::Child program;
  ASSERT_TRUE(program.Start({kService, "-q", "-f", XMLENUM_TEST_FARM, "-l127.0.0.1:0"}));
  std::string line;
  ASSERT_TRUE(program.WaitForLine("listening on 127.0.0.1:", 20s, &line)) << line;
  const auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  Connection connection(port);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.Send(Post(kInfoBody, port)));
  EXPECT_EQ(Receive(connection).status, 200);
}

// A head or body dribbled in byte by byte, or left unfinished, is cut off by its own
// deadline; complete requests on other connections are answered meanwhile.
TEST(ServiceProgram, ARequestStillArrivingTimesOut) {
  ServiceProcess service({"--quiet", "--request-timeout-ms", "600"});
  ASSERT_NE(service.port(), 0);
  Connection unfinished(service.port());
  Connection dribbling(service.port());
  Connection bodyless(service.port());
  ASSERT_TRUE(unfinished.connected() && dribbling.connected() && bodyless.connected());
  ASSERT_TRUE(unfinished.Send("POST /scripts/Qalmo.dll HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(bodyless.Send("POST /scripts/Qalmo.dll HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  const auto start = std::chrono::steady_clock::now();
  const std::string head =
      "POST /scripts/Qalmo.dll HTTP/1.1\r\nX-Padding: " + std::string(200, 'x');
  bool cutOff = false;
  for (size_t i = 0; i < head.size() && std::chrono::steady_clock::now() - start < 30s; ++i) {
    if (!dribbling.Send(head.substr(i, 1))) {
      cutOff = true;
      break;
    }
    pollfd fd{dribbling.fd(), POLLIN, 0};
    if (poll(&fd, 1, 50) > 0) {
      cutOff = true;
      break;
    }
  }
  EXPECT_TRUE(cutOff) << "one byte every 50 ms kept the request open";
  EXPECT_EQ(Receive(dribbling).status, 408);
  EXPECT_TRUE(dribbling.AtEnd());
  for (Connection* connection : {&unfinished, &bodyless}) {
    EXPECT_EQ(Receive(*connection).status, 408);
    EXPECT_TRUE(connection->AtEnd());
  }
  Connection later(service.port());
  ASSERT_TRUE(later.connected());
  ASSERT_TRUE(later.Send(Post(kInfoBody, service.port())));
  EXPECT_EQ(Receive(later).status, 200);
}

// A full table of idle and slow clients does not keep a new client out: the connection
// idle longest gives way, the others stay.
TEST(ServiceProgram, AFullTableMakesRoomForANewClient) {
  constexpr size_t kTable = 256;
  ServiceProcess service({"--quiet"});
  ASSERT_NE(service.port(), 0);
  std::vector<std::unique_ptr<Connection>> clients;
  for (size_t i = 0; i < kTable; ++i) {
    clients.push_back(std::make_unique<Connection>(service.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // An answer shows the service holds the connection.
    ASSERT_TRUE(clients.back()->Send(Post(kInfoBody, service.port()))) << i;
    ASSERT_EQ(Receive(*clients.back()).status, 200) << i;
  }
  // The second half starts requests it never finishes.
  for (size_t i = kTable / 2; i < kTable; ++i) {
    ASSERT_TRUE(clients[i]->Send("POST /scripts/Qalmo.dll HTTP/1.1\r\n")) << i;
  }
  Connection newcomer(service.port());
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(newcomer.Send(Post(kInfoBody, service.port())));
  const Response answer = Receive(newcomer);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.complete);
  EXPECT_TRUE(clients.front()->AtEnd()) << "the idlest connection was kept";
  // The most recent one is still served.
  Connection& recent = *clients[kTable / 2 - 1];
  ASSERT_TRUE(recent.Send(Post(kInfoBody, service.port())));
  EXPECT_EQ(Receive(recent).status, 200);
}

// Connections that never send hold their place only as long as a request may take
// to arrive; then, with the table full, the oldest gives way to a client waiting.
TEST(ServiceProgram, SilentConnectionsGiveWayOnceTheirRequestIsOverdue) {
  constexpr size_t kTable = 256;
  ServiceProcess service({"--quiet", "--request-timeout-ms", "1000"});
  ASSERT_NE(service.port(), 0);
  std::vector<std::unique_ptr<Connection>> silent;
  for (size_t i = 0; i < kTable; ++i) {
    silent.push_back(std::make_unique<Connection>(service.port()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  Connection newcomer(service.port());
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(newcomer.Send(Post(kInfoBody, service.port())));
  const Response answer = Receive(newcomer);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.complete);
  EXPECT_TRUE(silent.front()->AtEnd()) << "the oldest silent connection was kept";
}

// Clients that connect and send their request all at once, far more than the table
// holds. Each must get its whole answer: a request sent is never dropped to make room.
struct BurstClient {
  int fd = -1;
  size_t sent = 0;
  std::string in;
  enum class State { kSending, kReceiving, kAnswered, kClosed } state = State::kSending;
};

// True once `in` holds a whole answer with a Content-Length body; `status` is its code.
bool WholeAnswer(const std::string& in, int& status) {
  const size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos || in.rfind("HTTP/1.1 ", 0) != 0) return false;
  status = std::atoi(in.c_str() + 9);
  const size_t field = in.find("\r\nContent-Length: ");
  if (field == std::string::npos || field > headEnd) return false;
  const auto length = std::strtoul(in.c_str() + field + 18, nullptr, 10);
  return in.size() >= headEnd + 4 + length;
}

TEST(ServiceProgram, ABurstOfClientsIsAnsweredEveryOne) {
  for (const size_t count : {size_t{300}, size_t{1000}}) {
    SCOPED_TRACE(std::to_string(count) + " clients");
    ServiceProcess service({"--quiet"});
    ASSERT_NE(service.port(), 0);
    const std::string request = Post(kInfoBody, service.port());
    const std::string expected = Expected(kInfoBody, service.port());

    std::vector<BurstClient> clients(count);
    struct Closer {
      std::vector<BurstClient>& clients;
      ~Closer() {
        for (auto& client : clients) {
          if (client.fd >= 0) close(client.fd);
        }
      }
    } closer{clients};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto& client : clients) {
      client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(client.fd, 0) << std::strerror(errno);
      const int rc = connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }

    // Every request goes out as soon as its connection can take it; the wait is for
    // answers, as long as a busy machine may need.
    size_t wrongAnswers = 0;
    std::vector<pollfd> fds;
    std::vector<BurstClient*> owners;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      fds.clear();
      owners.clear();
      for (auto& client : clients) {
        if (client.state == BurstClient::State::kSending) {
          fds.push_back({client.fd, POLLOUT, 0});
        } else if (client.state == BurstClient::State::kReceiving) {
          fds.push_back({client.fd, POLLIN, 0});
        } else {
          continue;
        }
        owners.push_back(&client);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (fds.empty() || left.count() <= 0) break;
      if (poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(left.count())) < 0) {
        ASSERT_EQ(errno, EINTR) << std::strerror(errno);
        continue;
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        BurstClient& client = *owners[i];
        if (fds[i].revents == 0) continue;
        if (client.state == BurstClient::State::kSending) {
          const ssize_t n = send(client.fd, request.data() + client.sent,
                                 request.size() - client.sent, MSG_NOSIGNAL);
          if (n > 0) client.sent += static_cast<size_t>(n);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            client.state = BurstClient::State::kClosed;
          } else if (client.sent == request.size()) {
            client.state = BurstClient::State::kReceiving;
          }
          continue;
        }
        char piece[4096];
        const ssize_t n = recv(client.fd, piece, sizeof piece, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
          client.state = BurstClient::State::kClosed;
          continue;
        }
        client.in.append(piece, static_cast<size_t>(n));
        int status = 0;
        if (WholeAnswer(client.in, status)) {
          client.state = BurstClient::State::kAnswered;
          const size_t body = client.in.find("\r\n\r\n") + 4;
          if (status != 200 || client.in.substr(body) != expected) ++wrongAnswers;
          close(client.fd);  // done with it, as a client that had its answer would be
          client.fd = -1;
        }
      }
    }
    size_t answered = 0;
    size_t closed = 0;
    for (const auto& client : clients) {
      answered += client.state == BurstClient::State::kAnswered ? 1 : 0;
      closed += client.state == BurstClient::State::kClosed ? 1 : 0;
    }
    EXPECT_EQ(answered, count) << closed << " closed unanswered, " << count - answered - closed
                               << " still waiting after 60 s";
    EXPECT_EQ(wrongAnswers, 0u);

    // And it goes on serving.
    Connection later(service.port());
    ASSERT_TRUE(later.connected());
    ASSERT_TRUE(later.Send(request));
    EXPECT_EQ(Receive(later).status, 200);
  }
}

// What a process has used: nanoseconds on a processor, and the times it went to sleep
// of its own accord, each a wake-up later. -1 when unknown.
struct Usage {
  long long cpuNs = -1;
  long long sleeps = -1;
};

Usage UsageOf(int pid) {
  Usage usage;
  const std::string proc = "/proc/" + std::to_string(pid);
  // schedstat counts nanoseconds; stat only clock ticks.
  const std::string schedstat = ReadFile(proc + "/schedstat");
  if (!schedstat.empty()) {
    usage.cpuNs = std::atoll(schedstat.c_str());
  } else {
    const std::string stat = ReadFile(proc + "/stat");
    const size_t end = stat.rfind(')');  // the name may hold spaces
    long utime = -1;
    long stime = -1;
    // After ") ": state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime
    if (end != std::string::npos &&
        std::sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                    &utime, &stime) == 2) {
      usage.cpuNs = (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
    }
  }
  const std::string status = ReadFile(proc + "/status");
  const size_t field = status.find("\nvoluntary_ctxt_switches:");
  if (field != std::string::npos) usage.sleeps = std::atoll(status.c_str() + field + 26);
  return usage;
}

// The child of this test process running the program (started through sh, which execs it).
int ChildPid() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (DIR* proc = opendir("/proc")) {
      int found = -1;
      while (dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(xmlenum-direct") == std::string::npos) {
          continue;
        }
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 && parent == getpid()) {
          found = pid;
        }
      }
      closedir(proc);
      if (found > 0) return found;
    }
    usleep(20000);
  }
  return -1;
}

// Out of descriptors, with every connection owed an answer, the service rests instead
// of spinning on the listener, answers what it holds, and takes the waiting clients in
// as descriptors come free.
TEST(ServiceProgram, OutOfDescriptorsItRestsAndServesWhatItHas) {
  test::Child program;
  ASSERT_TRUE(program.Start({"/bin/sh", "-c", "ulimit -n 32 && exec \"$0\" \"$@\"", kService,
                             "--quiet", "--farm", XMLENUM_TEST_FARM, "--listen", "127.0.0.1:0",
                             "--stall-ms", "2500"}));
  std::string line;
  ASSERT_TRUE(program.WaitForLine("listening on 127.0.0.1:", 20s, &line)) << line;
  const auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  const int pid = ChildPid();
  ASSERT_GT(pid, 0);

  // More clients than descriptors, each with a request the stall holds.
  constexpr size_t kClients = 48;
  const Usage before = UsageOf(pid);
  ASSERT_GE(before.cpuNs, 0);
  ASSERT_GE(before.sleeps, 0);
  // All connect before any sends, so that the service holds connections whose
  // requests have not come yet; none of them may be given up for the others.
  std::vector<std::unique_ptr<Connection>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->Send(Post(kInfoBody, port))) << i;
  }

  // Every client is answered: the first ones after the stall, the waiting ones once
  // the answered connections, idle again, give way to them. None is given up unanswered,
  // however late its request comes after its connection.
  Usage firstAnswered;
  for (size_t i = 0; i < kClients; ++i) {
    const Response answer = Receive(*clients[i]);
    if (i == 0) firstAnswered = UsageOf(pid);
    EXPECT_EQ(answer.status, 200) << "client " << i;
    EXPECT_TRUE(answer.complete) << "client " << i;
  }
  EXPECT_TRUE(program.Running());

  // Until the first answer, at least the stall, it took in what it could hold and had
  // nothing more to do. Counted, not timed: it woke for connections and requests, not
  // to retry the listener, and each wake-up cost a few calls. A loop that polls without
  // sleeping spends processor time with no wake-ups to show for it, whatever the load.
  const long long sleeps = firstAnswered.sleeps - before.sleeps;
  const long long cpuMs = (firstAnswered.cpuNs - before.cpuNs) / 1000000;
  EXPECT_LE(sleeps, static_cast<long long>(2 * kClients + 20))
      << "woke to retry, using " << cpuMs << " ms";
  EXPECT_LE(cpuMs, 20 + 2 * (static_cast<long long>(kClients) + sleeps))
      << "busy with nothing it could do, over " << sleeps << " wake-ups";
}

}  // namespace
}  // namespace xmlenum::directory

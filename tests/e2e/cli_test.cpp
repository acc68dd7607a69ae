// The xmlenum program and the built driver against the sample directory service and
// nginx on loopback, as a user runs them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host_run.h"
#include "support/processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using xmlenum::test::DirectoryProgram;
using xmlenum::test::FreeLoopbackPort;
using xmlenum::test::HostRun;
using xmlenum::test::Nginx;
using xmlenum::test::RunHost;
using xmlenum::test::StdoutTo;
using xmlenum::test::TempDir;

#if defined(XMLENUM_HOST_PATH) && defined(XMLENUM_DIRECTORY_PATH)

// The expected texts kServers, kApps and kFarms and the session cases spell out what this farm
// file holds, so a change to the file has to be made in them too. Tests that need other names pass
// their own farm to Directory::Start.
const char kFarm[] = XMLENUM_SOURCE_DIR "/examples/farm.json";

// xmlenum-directory, quiet, on a free port of the given loopback address.
class Directory : public DirectoryProgram {
 public:
  // The options come by value, so putting "--quiet" in front leaves the caller's list as it was.
  // This overload hides the base class's Start and hands over to it with the program's path filled
  // in. A test that needs two services at once gives them different addresses.
  bool Start(std::vector<std::string> options, const std::string& address = "127.0.0.1",
             const std::string& farm = kFarm) {
    options.insert(options.begin(), "--quiet");
    return DirectoryProgram::Start(XMLENUM_DIRECTORY_PATH, farm, options, address);
  }
};

// Every "{server}" in text replaced.
// "{server}" is the server's address, "{port}" its port alone.
std::string Fill(std::string text, const std::string& server) {
  // The search starts again at the beginning after each replacement, which ends because a server
  // address never contains the placeholder itself. The 8 is the length of "{server}" and the 6
  // below that of "{port}".
  for (size_t at; (at = text.find("{server}")) != std::string::npos;) text.replace(at, 8, server);
  const std::string port = server.substr(server.rfind(':') + 1);
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, port);
  return text;
}

// Works on its own copy of the list, so the parameters of a test, which are const, can be passed
// in directly and stay as they are. The order and the number of entries are kept.
std::vector<std::string> Fill(std::vector<std::string> texts, const std::string& server) {
  for (std::string& t : texts) t = Fill(t, server);
  return texts;
}

// A loopback server that answers every request on a connection with the same bytes,
// sent in pieces with a pause after each, for answers the sample service does not
// give. One connection at a time; stopped and joined by its destructor.
class ScriptedServer {
 public:
  // The order matters: the flag goes up first, the join then waits for the thread to notice it,
  // and the listener is closed last, so the thread never polls a descriptor that is already
  // closed. The waits in the thread are cut into steps of at most 50 ms, which keeps the join
  // short. After a failed Start there is no thread to join, but there may be a listener to close.
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != -1) close(listener_);
  }

  // Binds to port 0, so that the kernel picks a free port, and reads the chosen one back with
  // getsockname. The piece must be at least 1, because with 0 Answer would not move forward.
  // Returns false when a socket call fails, and no thread runs then.
  bool Start(const std::string& answer, size_t piece, int pauseMs) {
    answer_ = answer;
    piece_ = piece;
    pauseMs_ = pauseMs;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    // Starts last, once the answer, the piece, the pause, the listener and the port are set. The
    // thread reads those fields without a lock, which holds only as long as nothing changes them
    // after this point.
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits at most 50 ms for fd to be readable.
  static bool Readable(int fd) {
    // False means that nothing came in time or that poll failed; callers loop, look at stop_ and
    // ask again. A connection closed by the other side also counts as readable, and the recv that
    // follows then reports the end.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) == 1;
  }

  void Serve() {
    while (!stop_) {
      // A plain accept could block for good when no client comes, and the destructor would then
      // wait in its join. Polling first brings the loop back to stop_ at least every 50 ms.
      if (!Readable(listener_)) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Returns when the client closes, an error occurs or the server is stopped. Until then
      // further clients wait in the listen queue.
      Converse(fd);
      close(fd);
    }
  }

  // Reads requests (head and Content-Length body) and answers each.
  void Converse(int fd) {
    // Holds the bytes received and not yet used, across calls of recv. A request may arrive in
    // several parts, or the start of the next one may come along with the end of this one.
    std::string pending;
    while (!stop_) {
      size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        // A request without a Content-Length is taken to have no body. The header is looked for in
        // this exact spelling, and a match at or after the end of the head is ignored, since it
        // would be text of the body.
        size_t body = 0;
        size_t at = pending.find("Content-Length:");
        if (at != std::string::npos && at < end)
          body = std::strtoul(&pending[at + 15], nullptr, 10);
        // The 4 is the blank line's "\r\n\r\n". With the head ending at offset 100 and a body of
        // 50 bytes, the request is whole at 154 bytes; those are removed and whatever follows
        // stays for the next round.
        if (pending.size() >= end + 4 + body) {
          pending.erase(0, end + 4 + body);
          if (!Answer(fd)) return;
          // Goes back to the buffer before receiving again, because a further request may already
          // lie there complete.
          continue;
        }
      }
      if (!Readable(fd)) continue;
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      // 0 means the client has closed its side and a negative value an error; both end the
      // conversation, and Serve closes the descriptor.
      if (n <= 0) return;
      pending.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends the answer without blocking, so that a client that stops reading cannot
  // hold the server past its stop.
  bool Answer(int fd) {
    // Cuts the answer into pieces of piece_ bytes, the last one shorter: 10 bytes in pieces of 4
    // go out as 4, 4 and 2. One call of send may take less than a piece, so the inner loop repeats
    // until the piece is gone, and only then comes the pause.
    for (size_t at = 0; at < answer_.size() && !stop_;) {
      size_t n = std::min(piece_, answer_.size() - at);
      size_t sent = 0;
      while (sent < n && !stop_) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the
        // SIGPIPE would end the whole test process, as the server is a thread of it.
        ssize_t k = send(fd, answer_.data() + at + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
          sent += static_cast<size_t>(k);
        } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // The send buffer is full because the client is not reading. The wait for room is
          // bounded at 50 ms and its result is not needed: the loop tries send again and looks at
          // stop_ either way.
          pollfd p{fd, POLLOUT, 0};
          poll(&p, 1, 50);
        } else {
          // The connection is gone, so Converse gives it up as well. An answer broken off by stop_
          // returns true instead, and Converse then ends at its own check of the flag.
          return false;
        }
      }
      at += n;
      // Sleeps in steps of 10 ms so that a long pause cannot delay the destructor. The pause is
      // rounded up to whole steps: 50 ms is five of them, 25 ms would be three.
      for (int waited = 0; waited < pauseMs_ && !stop_; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string answer_;
  size_t piece_ = 1;
  int pauseMs_ = 0;
  // -1 stands for no listener, which is how the destructor knows whether there is one to close.
  int listener_ = -1;
  uint16_t port_ = 0;
  // Written by the thread that destroys the server and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One document for both requests: the driver looks for each element by name.
const char kBothAnswers[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
    "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n"
    "<TarvoProtocol version=\"1.1\"><ResponseProtocol><ServerAddress "
    "addresstype=\"no-change\" /></ResponseProtocol><ResponseServerData>"
    "<ServerName>NGINX-ONE</ServerName><ServerName>Caf\xE9 &amp; Bar</ServerName>"
    "</ResponseServerData></TarvoProtocol>\r\n";

// The status line comes without its line end, which is added here. Content-Length is the size of
// the body in bytes, so the \xE9 of kBothAnswers counts as one, and an empty body gives
// "Content-Length: 0", a complete answer that the client need not wait on.
std::string WithHead(const std::string& statusLine, const std::string& body) {
  return statusLine +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One name to a line in the order the program must print them, since the tests compare the whole
// output and not a set of names.
const char kServers[] = "SRV-ALPHA\nSRV-BRAVO\nSRV-CHARLIE\nSRV-DELTA\nSRV-ECHO\n";
// Names with "&", "<", quotes and an apostrophe check that what XML has to escape comes out as
// plain characters. The accented letter is expected as the two UTF-8 bytes C3 A9, although the
// service sends it as the single byte E9.
const char kApps[] =
    "Word Processor\nSpreadsheet\nMail & Calendar\nR&D Tools\nBuild <Nightly>\nTom's Planner\n"
    "Caf\xC3\xA9 Menu\nPayroll 2024\nLedger \"Classic\"\nCustomer Portal\nInventory\nTerminal\n"
    "Calculator\n";
const char kFarms[] = "Headquarters\nBranch Offices\n";

// One command line and the exact stdout it must give. The arguments leave out --server, which the
// test adds, and the output may contain "{server}", because the port is known only once the
// service runs.
struct ListCase {
  const char* label;
  std::vector<std::string> arguments;
  const char* out;
};

// GoogleTest finds this function by its name and argument type and uses it to print a parameter. A
// failure then shows the case's label; without it the struct would be printed as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class ListTest : public ::testing::TestWithParam<ListCase> {};

// Starts a service of its own for each case, so no case depends on another. An empty stderr is
// part of the expectation: a run that succeeds without -v prints no warning.
TEST_P(ListTest, PrintsTheSampleFarm) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  std::vector<std::string> arguments = {"--server", directory.Server()};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  HostRun run = RunHost(arguments);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Fill(GetParam().out, directory.Server()));
  EXPECT_EQ(run.err, "");
}

// The labels become part of the test names, so they have to be unique and made of letters, digits
// and underscores. A client without sessions is not an error: the plain output is empty, the JSON
// has an empty "names" list, and the exit status is 0 in both.
INSTANTIATE_TEST_SUITE_P(
    EveryClass, ListTest,
    ::testing::Values(
        ListCase{"servers", {"servers"}, kServers}, ListCase{"apps", {"apps"}, kApps},
        ListCase{"farms", {"farms"}, kFarms},
        ListCase{"sessions",
                 {"sessions", "WORKSTATION-12"},
                 "app: Word Processor\napp: R&D Tools\nserver: SRV-BRAVO\n"},
        ListCase{
            "sessions_spaced",
            {"sessions", "LAB PC 7"},
            "server: SRV-ALPHA\napp: Caf\xC3\xA9 Menu\napp: Tom's Planner\nserver: SRV-DELTA\n"},
        ListCase{"sessions_unknown_client", {"sessions", "NOBODY"}, ""},
        ListCase{"farms_json",
                 {"--json", "farms"},
                 "{\"version\": 1, \"list\": \"farms\", \"server\": \"{server}\", \"address\": "
                 "\"{server}\", "
                 "\"protocol\": \"1.1\", \"names\": [\n  \"Headquarters\",\n  \"Branch "
                 "Offices\"\n]}\n"},
        ListCase{"sessions_json",
                 {"--json", "sessions", "WORKSTATION-12"},
                 "{\"version\": 1, \"list\": \"sessions\", \"server\": \"{server}\", \"address\": "
                 "\"{server}\", "
                 "\"protocol\": \"1.1\", \"names\": [\n"
                 "  {\"type\": \"app\", \"name\": \"Word Processor\"},\n"
                 "  {\"type\": \"app\", \"name\": \"R&D Tools\"},\n"
                 "  {\"type\": \"server\", \"name\": \"SRV-BRAVO\"}\n]}\n"},
        ListCase{"sessions_empty_json",
                 {"-j", "sessions", "NOBODY"},
                 "{\"version\": 1, \"list\": \"sessions\", \"server\": \"{server}\", \"address\": "
                 "\"{server}\", "
                 "\"protocol\": \"1.1\", \"names\": []}\n"}),
    [](const ::testing::TestParamInfo<ListCase>& param) { return std::string(param.param.label); });

// The envelope's protocol is the version the list request went out in.
TEST(CliTest, JsonNamesTheProtocolSettledOn) {
  // With the service held to version 1, "protocol" becomes the string "1". The number in "version"
  // is a different thing: it is 1 here and also in the cases where the protocol is "1.1".
  Directory directory;
  ASSERT_TRUE(directory.Start({"--versions", "1"}));
  HostRun run = RunHost({"-j", "-s", directory.Server(), "farms"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"version\": 1, \"list\": \"farms\", \"server\": \"" + directory.Server() +
                         "\", \"address\": \"" + directory.Server() +
                         "\", \"protocol\": \"1\", \"names\": [\n  \"Headquarters\",\n  "
                         "\"Branch Offices\"\n]}\n");
}

// The sample service answers in 1252; read in another code page, its byte 0xE9 is
// that code page's character, or escaped where it is none (in 932 a lead byte whose
// second byte does not fit).
TEST(CliTest, OtherCodePagesReadTheirOwnCharacters) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  // In code page 932 the byte E9 opens a two-byte character, and the space after it cannot close
  // one. The output therefore has the four characters \xE9 spelled out, and the space and the rest
  // of the name survive.
  HostRun run =
      RunHost({"--server", directory.Server(), "sessions", "LAB PC 7"}, {"XMLENUM_ACP=932"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("app: Caf\\xE9 Menu\n"), std::string::npos) << run.out;
  // In code page 1251 the byte E9 is the Cyrillic letter U+0439, which is D0 B9 in UTF-8. The
  // bytes from the service are the same as before; only the code page they are read in has
  // changed.
  run = RunHost({"--server", directory.Server(), "sessions", "LAB PC 7"},
                {"XMLENUM_ACP=1251", "LC_ALL=C.UTF-8"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("app: Caf\xD0\xB9 Menu\n"), std::string::npos) << run.out;
  run =
      RunHost({"-j", "--server", directory.Server(), "sessions", "LAB PC 7"}, {"XMLENUM_ACP=1251"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"name\": \"Caf\xD0\xB9 Menu\""), std::string::npos) << run.out;
}

// A way of running the service that must make no difference to the names printed. The options go
// straight to Directory::Start.
struct ServiceCase {
  const char* label;
  std::vector<std::string> serviceOptions;
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.label; }

class ServiceVariantTest : public ::testing::TestWithParam<ServiceCase> {};

// Compares against the same texts as the runs with a default service, so a variant that lost,
// doubled or reordered a name would show. Both lists are asked of one service process, one run of
// the program after the other.
TEST_P(ServiceVariantTest, SameNamesWhateverTheServiceDoes) {
  Directory directory;
  ASSERT_TRUE(directory.Start(GetParam().serviceOptions));
  for (const char* kind : {"servers", "apps"}) {
    HostRun run = RunHost({"--server", directory.Server(), kind});
    EXPECT_EQ(run.status, 0) << kind << ": " << run.err;
    // The kind is made a std::string so that the comparison is of the text; two char pointers
    // would be compared as addresses.
    EXPECT_EQ(run.out, std::string(kind) == "servers" ? kServers : kApps) << kind;
  }
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceVariantTest,
                         ::testing::Values(ServiceCase{"version_1_only", {"--versions", "1"}},
                                           ServiceCase{"length", {"--framing", "length"}},
                                           ServiceCase{"chunked_default", {"--framing", "chunked"}},
                                           ServiceCase{"chunked_7", {"--framing", "chunked:7"}},
                                           ServiceCase{"chunked_1", {"--framing", "chunked:1"}},
                                           ServiceCase{"address_no_change",
                                                       {"--address", "no-change"}}),
                         [](const ::testing::TestParamInfo<ServiceCase>& param) {
                           return std::string(param.param.label);
                         });

// A service that closes the connection after every answer (and says so with
// "Connection: close"): its close often arrives only after the negotiation's check,
// and the list request must still not go out on the dead connection.
TEST(CliTest, ServiceClosingAfterEachAnswer) {
  Directory directory;
  ASSERT_TRUE(directory.Start({"--close"}));
  // Whether the close arrives before or after the check is a matter of timing, so a single run
  // could pass by luck. The assertions inside stop at the first run that fails and give its
  // number.
  for (int i = 0; i < 30; ++i) {
    HostRun run = RunHost({"--server", directory.Server(), "farms"});
    ASSERT_EQ(run.status, 0) << "run " << i << ": " << run.err;
    ASSERT_EQ(run.out, kFarms);
  }
}

// The two services hold different farms, so the names printed show which of them answered the list
// request. The target has to start first, because its address goes into the options of the service
// that is contacted first.
TEST(CliTest, FollowsTheAddressTheServiceNames) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  std::string farm = temp.Write(
      "moved.json",
      "{\"servers\": [\"MOVED-ONE\", \"MOVED-TWO\"], \"farms\": [], \"applications\": [],"
      " \"sessions\": {}}\n");
  Directory target;
  ASSERT_TRUE(target.Start({}, "127.0.0.2", farm));
  Directory first;
  ASSERT_TRUE(first.Start({"--address", "dot:" + target.Server()}));
  // The trace is needed as well as the names: it must show a connection to the first service,
  // where the negotiation took place, and another to the address it named.
  HostRun run = RunHost({"--verbose", "--server", first.Server(), "servers"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "MOVED-ONE\nMOVED-TWO\n");
  EXPECT_NE(run.err.find("connect " + first.Server() + " -> ok\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("connect " + target.Server() + " -> ok\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Enumerate -> 0\n"), std::string::npos) << run.err;
}

// A DNS name for the address already in use is no move: the contacted server stays.
TEST(CliTest, DnsAnswerForTheSameAddress) {
  Directory directory;
  ASSERT_TRUE(directory.Start({"--address", "dns:localhost"}));
  HostRun run = RunHost(
      {"--dns", "--verbose", "--server", "localhost:" + std::to_string(directory.port()), "farms"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kFarms);
  // One connection, kept for the list request.
  size_t first = run.err.find("connect 127.0.0.1:" + std::to_string(directory.port()) + " -> ok");
  EXPECT_NE(first, std::string::npos) << run.err;
  // Searches from just behind the first match, so any second "connect " line, successful or not,
  // fails the test.
  EXPECT_EQ(run.err.find("connect ", first + 1), std::string::npos) << run.err;
}

TEST(CliTest, SecondServerServesWhenTheFirstIsDown) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  // A loopback port on which nothing listens refuses the connection at once, so the test needs no
  // timeout to get to the second server.
  std::string down = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  HostRun run = RunHost({"--server", down, "--server", directory.Server(), "farms"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kFarms);
}

// Service options that make it answer with an error, and the message the program must derive from
// that answer.
struct FailureCase {
  const char* label;
  std::vector<std::string> serviceOptions;
  std::string message;  // after "xmlenum: "; "{server}" is the service's address
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class ServiceFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The service's own words come with the code, and a service error has its exit code.
TEST_P(ServiceFailureTest, OneLineNamingTheCodeAndTheServicesText) {
  // The whole of stderr is compared, so the error has to be exactly one line. All of these cases
  // end in exit status 6, whatever the code at the start of the message.
  Directory directory;
  ASSERT_TRUE(directory.Start(GetParam().serviceOptions));
  HostRun run = RunHost({"--server", directory.Server(), "apps"});
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "xmlenum: " + Fill(GetParam().message, directory.Server()) + "\n");
}

// BrowserError is read as hexadecimal: "13" is 19, "3e9" is 1001 and "1f" is 31. The first is
// reported under code 1071, the other two under their own value, and 31 has no name to show. The
// ErrorId "version-mismatch" gives 50 when forced with --error-id, but 48 when the service speaks
// only 4.1 and rejects the negotiation itself.
INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceFailureTest,
    ::testing::Values(
        FailureCase{"overloaded",
                    {"--error-id", "qzserver-overloaded"},
                    "33 ResultServerOverloaded: the directory service is overloaded ({server} "
                    "answered with ErrorId \"qzserver-overloaded\")"},
        FailureCase{"version_mismatch",
                    {"--error-id", "version-mismatch"},
                    "50 ResultVersionMismatch: the service does not speak a protocol version we "
                    "know ({server} answered with ErrorId \"version-mismatch\")"},
        FailureCase{"failed_credentials",
                    {"--error-id", "failed-credentials"},
                    "51 ResultBadRequest: the directory service refused the request (bad request "
                    "or failed credentials) ({server} answered with ErrorId "
                    "\"failed-credentials\")"},
        FailureCase{"unknown_error_id",
                    {"--error-id", "printer-on-fire"},
                    "48 ResultServiceError: the directory service reported an error, or did not "
                    "answer the protocol negotiation usably ({server} answered with ErrorId "
                    "\"printer-on-fire\")"},
        FailureCase{"browser_error_13",
                    {"--browser-error", "13"},
                    "1071 ResultBrowserError19: the directory service reported browser error 19 "
                    "({server} answered with BrowserError \"13\")"},
        FailureCase{"browser_error_3e9",
                    {"--browser-error", "3e9"},
                    "1001 ResultNoMemory: the directory service reported an error that the driver "
                    "reports as memory running out ({server} answered with BrowserError "
                    "\"3e9\")"},
        FailureCase{"browser_error_unmapped",
                    {"--browser-error", "1f"},
                    "31: the service reported error 31 ({server} answered with BrowserError "
                    "\"1f\")"},
        FailureCase{"no_version_we_speak",
                    {"--versions", "4.1"},
                    "48 ResultServiceError: the directory service reported an error, or did not "
                    "answer the protocol negotiation usably ({server} answered with ErrorId "
                    "\"version-mismatch\")"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
      return std::string(param.param.label);
    });

// A failure to connect has exit status 4, apart from the 5 of a timeout and the 6 of an error the
// service reports. The code 1034 alone would not tell them apart, as it appears with all three.
TEST(CliTest, ServerDownIsConnectionRefused) {
  std::string down = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  HostRun run = RunHost({"--server", down, "servers"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "xmlenum: 1034 ResultFailed: connection to " + down + " refused\n");
}

TEST(CliTest, EveryServerTriedIsNamed) {
  std::string down1 = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::string down2 = "127.0.0.2:" + std::to_string(FreeLoopbackPort());
  // The name that cannot be resolved is given second but comes last in the final message, after
  // the servers that were really tried. It also gets a warning before the attempts. With addresses
  // left to try the exit status is 4; it is 3 when no name given resolves.
  HostRun run = RunHost({"-s", down1, "-s", "no-such-host.invalid", "-s", down2, "servers"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "xmlenum: warning: no-such-host.invalid does not resolve; trying the other servers\n"
            "xmlenum: 1034 ResultFailed: connection to " +
                down1 + " refused; connection to " + down2 +
                " refused; no-such-host.invalid does not resolve\n");
}

// The stall of 60 s is far longer than the 200 ms allowed, so the program can only finish in time
// by giving up. The check on the clock uses the stall itself as its limit, which leaves a slow
// machine plenty of room.
TEST(CliTest, StalledServiceTimesOut) {
  Directory directory;
  ASSERT_TRUE(directory.Start({"--stall-ms", "60000"}));
  auto start = Clock::now();
  HostRun run = RunHost({"--timeout", "200", "--server", directory.Server(), "servers"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "xmlenum: 1034 ResultFailed: no answer from " + directory.Server() +
                         " within 200 ms (--timeout)\n");
  // Before the service would have answered, however slow the machine.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(60000));
  // With -j the failure is also an object on stdout. It repeats the exit status and names the
  // kind, "timeout", so a script need not take the message apart.
  run = RunHost({"-j", "--timeout", "200", "--server", directory.Server(), "servers"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.out,
            "{\"error\": {\"code\": 1034, \"name\": \"ResultFailed\", \"message\": "
            "\"no answer from " +
                directory.Server() +
                " within 200 ms (--timeout)\", \"exit\": 5, \"kind\": \"timeout\", "
                "\"server\": \"" +
                directory.Server() + "\", \"address\": \"" + directory.Server() + "\"}}\n");
}

// One byte every 50 ms restarts every receive wait; --max-time still ends the run.
TEST(CliTest, MaxTimeEndsATrickle) {
  ScriptedServer server;
  // At one byte every 50 ms about 14 bytes have arrived when the 700 ms are over, not even the
  // whole status line. No single gap is long, so only a limit on the whole run can end this.
  ASSERT_TRUE(server.Start(WithHead("HTTP/1.1 200 OK", kBothAnswers), 1, 50));
  auto start = Clock::now();
  HostRun run = RunHost({"--max-time", "700", "-s", server.Server(), "servers"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "xmlenum: 1034 ResultFailed: the answer from " + server.Server() +
                         " was not complete when --max-time 700 ms ran out\n");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

// A listener whose queue is full leaves a connect unanswered: --connect-timeout ends it.
TEST(CliTest, ConnectTimeoutEndsAnUnansweredConnect) {
  // The port is left at 0 and read back with getsockname, as in ScriptedServer::Start. No thread
  // accepts here, because the test depends on connections staying in the queue.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  // Takes the one place that a backlog of 0 leaves on Linux. As nobody accepts it, the place stays
  // taken, and the program's own connect gets neither an answer nor a refusal. The socket must
  // stay open until the run is over.
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto start = Clock::now();
  HostRun run = RunHost({"--connect-timeout", "300", "-s", server, "farms"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "xmlenum: 1034 ResultFailed: connection to " + server +
                " timed out: no answer to the connect within 300 ms (--connect-timeout)\n");
  // Well before the default of 10 s, however slow the machine.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(9000));
  close(filler);
  close(listener);
}

// An answer given byte for byte, with the arguments, the exit status and both outputs it must lead
// to. Unlike CommandCase, which looks for a part of stderr, this compares stderr whole.
struct ScriptCase {
  const char* label;
  std::string answer;
  std::vector<std::string> arguments;  // before the server; "servers" follows it
  int status;
  std::string out;
  std::string err;  // "{server}" is the server's address
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.label; }

class ScriptedAnswerTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptedAnswerTest, OutputAndExitCode) {
  const ScriptCase& c = GetParam();
  ScriptedServer server;
  // One large piece and no pause: the answer goes out at once, and the server then keeps the
  // connection open and waits for the next request. A script such as "HTT" therefore looks like a
  // server that has stopped sending, not like one that hung up.
  ASSERT_TRUE(server.Start(c.answer, 65536, 0));
  std::vector<std::string> arguments = c.arguments;
  arguments.insert(arguments.end(), {"-s", server.Server(), "servers"});
  HostRun run = RunHost(arguments);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, Fill(c.out, server.Server()));
  EXPECT_EQ(run.err, Fill(c.err, server.Server()));
}

// Exit status 5 is for an answer that stopped, 6 for an HTTP status other than success and 7 for
// an answer that cannot be used, such as one in HTTP/1.0 even with status 200. "HTTP/1.1 404 Not"
// without its line end is still a stall, while "HTTP/1.1 500 Oops\r\n" counts as an answer
// although its head never ends. With --json the error object is on stdout and the plain line still
// on stderr.
INSTANTIATE_TEST_SUITE_P(
    Answers, ScriptedAnswerTest,
    ::testing::Values(
        ScriptCase{"http_status",
                   WithHead("HTTP/1.1 503 Service Unavailable", ""),
                   {},
                   6,
                   "",
                   "xmlenum: 1034 ResultFailed: {server} answered \"HTTP/1.1 503 Service "
                   "Unavailable\"\n"},
        ScriptCase{"http_status_json",
                   WithHead("HTTP/1.1 404 Not Found", ""),
                   {"--json"},
                   6,
                   "{\"error\": {\"code\": 1034, \"name\": \"ResultFailed\", \"message\": "
                   "\"{server} answered \\\"HTTP/1.1 404 Not Found\\\"\", \"exit\": 6, \"kind\": "
                   "\"service\", \"server\": \"{server}\", \"address\": \"{server}\"}}\n",
                   "xmlenum: 1034 ResultFailed: {server} answered \"HTTP/1.1 404 Not Found\"\n"},
        ScriptCase{"not_http_1_1",
                   WithHead("HTTP/1.0 200 OK", kBothAnswers),
                   {},
                   7,
                   "",
                   "xmlenum: 1034 ResultFailed: {server} sent an answer that could not be "
                   "used\n"},
        // A stall inside the status line is a stall, with either bound; once the line is
        // whole it is the server's answer.
        ScriptCase{"stall_in_status_line",
                   "HTT",
                   {"--timeout", "300"},
                   5,
                   "",
                   "xmlenum: 1034 ResultFailed: the answer from {server} stopped at its start: no "
                   "more bytes within 300 ms (--timeout)\n"},
        ScriptCase{"stall_in_status_line_max_time",
                   "HTTP/1.1 404 Not",
                   {"--max-time", "700"},
                   5,
                   "",
                   "xmlenum: 1034 ResultFailed: the answer from {server} was not complete when "
                   "--max-time 700 ms ran out\n"},
        ScriptCase{"stall_in_status_line_json",
                   "HTTP/1.1 4",
                   {"--timeout", "300", "--json"},
                   5,
                   "{\"error\": {\"code\": 1034, \"name\": \"ResultFailed\", \"message\": "
                   "\"the answer from {server} stopped at its start: no more bytes within 300 ms "
                   "(--timeout)\", \"exit\": 5, \"kind\": \"timeout\", \"server\": \"{server}\", "
                   "\"address\": \"{server}\"}}\n",
                   "xmlenum: 1034 ResultFailed: the answer from {server} stopped at its start: no "
                   "more bytes within 300 ms (--timeout)\n"},
        ScriptCase{"stall_after_status_line",
                   "HTTP/1.1 500 Oops\r\n",
                   {"--max-time", "700"},
                   6,
                   "",
                   "xmlenum: 1034 ResultFailed: {server} answered \"HTTP/1.1 500 Oops\"\n"},
        ScriptCase{"json_envelope",
                   WithHead("HTTP/1.1 200 OK", kBothAnswers),
                   {"-j"},
                   0,
                   "{\"version\": 1, \"list\": \"servers\", \"server\": \"{server}\", \"address\": "
                   "\"{server}\", "
                   "\"protocol\": \"1.1\", \"names\": [\n  \"NGINX-ONE\",\n  \"Caf\xC3\xA9 & "
                   "Bar\"\n]}\n",
                   ""}),
    [](const ::testing::TestParamInfo<ScriptCase>& param) {
      return std::string(param.param.label);
    });

// An answer of 740000 names of 22 characters: 17 MB of list, more than a list may hold.
std::string OverLongServerAnswer() {
  // The count is chosen against the limit of 16 MiB, 16777216 bytes. The names alone make 740000 x
  // 22 = 16280000 bytes, which is below it; with one more byte to each name it is 17020000, which
  // is above. Fewer or shorter names could slip under the limit, and the two tests that use this
  // answer would lose their point.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n"
      "<TarvoProtocol version=\"1.1\"><ResponseProtocol><ServerAddress "
      "addresstype=\"no-change\" /></ResponseProtocol><ResponseServerData>";
  // Each element is 12 + 22 + 13 = 47 characters and a terminating zero, so 64 is enough. The
  // number is padded to seven digits, which gives all names the same length.
  char name[64];
  for (int i = 0; i < 740000; ++i) {
    std::snprintf(name, sizeof(name), "<ServerName>SRV-%07d-ABCDEFGHIJ</ServerName>", i);
    body += name;
  }
  body += "</ResponseServerData></TarvoProtocol>\r\n";
  return WithHead("HTTP/1.1 200 OK", body);
}

// More names than a list may hold: said as such, apart from memory running out.
TEST(CliTest, ListLimitIsNamed) {
  ScriptedServer server;
  // Pieces of 1 MiB without a pause, because the document is over 34 MB and is sent for the
  // negotiation as well as for the list.
  ASSERT_TRUE(server.Start(OverLongServerAnswer(), 1 << 20, 0));
  HostRun run = RunHost({"-s", server.Server(), "servers"});
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.out, "");
  // This case and the one below share the code 1001 and exit status 8, so the text is the only
  // thing that separates a list over the limit from memory that ran out.
  EXPECT_EQ(run.err,
            "xmlenum: 1001 ResultNoMemory: the names exceed the driver's 16 MiB list limit\n");
}

// The same answer with too little memory for the list is the other case.
TEST(CliTest, MemoryRunningOutIsNamed) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory needs far more address space than the limit leaves,
  // so the program cannot even start under it.
  GTEST_SKIP() << "a 16 MiB address-space limit leaves AddressSanitizer no room to start";
#endif
  ScriptedServer server;
  ASSERT_TRUE(server.Start(OverLongServerAnswer(), 1 << 20, 0));
  // No more address space than the list limit itself: however small the program,
  // a full list never fits.
  HostRun starved = RunHost({"-s", server.Server(), "servers"}, {}, StdoutTo::kPipe, 16u << 20);
  EXPECT_EQ(starved.status, 8);
  EXPECT_EQ(starved.out, "");
  EXPECT_EQ(starved.err, "xmlenum: 1001 ResultNoMemory: memory ran out\n");
}

TEST(CliTest, VerboseTracesTrafficAndResults) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  HostRun run = RunHost({"--verbose", "--server", directory.Server(), "farms"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kFarms);
  // Each line is looked for on its own, so the order is not checked. The strict check of every
  // line that -v prints is VerboseTest's.
  for (const std::string& line :
       {std::string("Open -> 0\n"), "connect " + directory.Server() + " -> ok\n",
        std::string("Enumerate -> 0\n")})
    EXPECT_NE(run.err.find(line), std::string::npos) << line << " in:\n" << run.err;
  EXPECT_NE(run.err.find("> POST "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" bytes data]\n"), std::string::npos) << run.err;
}

// --- Traces: -v and --trace ---

std::vector<std::string> LinesOf(const std::string& text) {
  // Splits at each newline and drops it. A newline at the end adds no empty line, an empty line in
  // between is kept, and a last line without a newline counts: "a\n\nb" gives "a", "" and "b".
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The Content-Length a head gives ("Content-Length: N" in any case), -1 when none.
long ContentLength(const std::string& head) {
  // Only the copy is put in lower case, so any spelling of the header matches. The conversion goes
  // through unsigned char because std::tolower is not defined for negative values other than EOF.
  // The 15 is the length of "content-length:", and strtol skips the space after it.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = lower.find("content-length:");
  if (at == std::string::npos) return -1;
  return std::strtol(lower.c_str() + at + 15, nullptr, 10);
}

// A run with a trace and some lines the trace must contain. The lines may come in any order and
// others may stand between them, so a case lists just what is special about it.
struct VerboseCase {
  const char* label;
  std::vector<std::string> serviceOptions;
  std::vector<std::string> arguments;
  std::string out;
  std::vector<std::string> lines;  // each one a whole line of stderr ({server} filled in)
};

void PrintTo(const VerboseCase& c, std::ostream* os) { *os << c.label; }

class VerboseTest : public ::testing::TestWithParam<VerboseCase> {};

// -v: "*" events, the heads of requests and answers line by line, and the size of
// each body, never its bytes.
TEST_P(VerboseTest, ShowsHeadsAndBodySizesNeverBodies) {
  const VerboseCase& c = GetParam();
  Directory directory;
  ASSERT_TRUE(directory.Start(c.serviceOptions));
  HostRun run = RunHost(Fill(c.arguments, directory.Server()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, c.out);
  const std::vector<std::string> lines = LinesOf(run.err);
  for (const std::string& want : Fill(c.lines, directory.Server()))
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << " in:\n"
                                                                        << run.err;
  // Every line in one of the forms, and each body's sizes add up to its Content-Length.
  std::string head;
  // The Content-Length of the message in progress, -1 when there is none to compare with, and the
  // sum of the sizes reported for its body so far.
  long expected = -1, body = 0;
  bool chunked = false;
  int pauseLines = 0;
  // Compares and starts afresh. A chunked answer is left out, since it has no Content-Length to
  // add up to. Calling this twice in a row does no harm, because the first call sets expected back
  // to -1.
  auto endBody = [&]() {
    if (expected >= 0 && !chunked) {
      EXPECT_EQ(body, expected) << head << "in:\n" << run.err;
    }
    expected = -1;
    body = 0;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A line with the mark alone is the blank line that ends a head. From here on the data lines
    // belong to the body that this head announced.
    if (line == ">" || line == "<") {
      expected = ContentLength(head);
      chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
      head.clear();
    } else if (line.rfind("> ", 0) == 0 || line.rfind("< ", 0) == 0) {
      // A new head means the previous body is complete. For the second and later lines of the same
      // head, the head is no longer empty and nothing is checked.
      if (head.empty()) endBody();
      head += line.substr(2) + "\n";
    } else if (line.rfind("} [", 0) == 0 || line.rfind("{ [", 0) == 0) {
      // 15 is the 3 characters of "} [" and the 12 of " bytes data]", so anything shorter cannot
      // hold both, let alone a number. In "} [146 bytes data]" the number starts at offset 3 and
      // adds 146 to the body.
      ASSERT_GE(line.size(), 15u) << line;
      EXPECT_EQ(line.substr(line.size() - 12), " bytes data]") << line;
      body += std::strtol(line.c_str() + 3, nullptr, 10);
    } else if (line.rfind("* ", 0) == 0) {
      // A pause can fall in the middle of a body, so it must not end the body; any other event
      // does.
      if (line.rfind("* pause", 0) == 0) {
        ++pauseLines;
        // A run of pauses is one line: never two in a row.
        if (i > 0) {
          EXPECT_NE(lines[i - 1].rfind("* pause", 0), 0u) << run.err;
        }
      } else {
        endBody();
      }
    } else {
      ADD_FAILURE() << "line \"" << line << "\" in:\n" << run.err;
    }
  }
  // The trace may end without another head or event, so the last body is checked here.
  endBody();
  // Pieces of the XML and of the names, none of which belongs in a head. Finding one on stderr
  // would mean that body bytes were printed.
  for (const char* text : {"<?xml", "Tarvo", "Headquarters", "Word Processor"})
    EXPECT_EQ(run.err.find(text), std::string::npos) << text << " in:\n" << run.err;
  // A service told to stall must make the program wait, so at least one pause has to be told. The
  // other cases may have none, as their answers can come at once.
  if (std::find(c.serviceOptions.begin(), c.serviceOptions.end(), "--stall-ms") !=
      c.serviceOptions.end()) {
    EXPECT_GE(pauseLines, 1) << run.err;
  }
}

// The lines of an ordinary run that do not vary with the list asked for. Content-Length is left
// out, as its value depends on the body; the test checks it against the data lines instead.
const std::vector<std::string> kRequestAndAnswerLines = {
    "* Open -> 0",
    "* connect {server} -> ok",
    "> POST /scripts/Qalmo.dll HTTP/1.1",
    "> Host: {server}",
    "> Content-type: text/xml",
    ">",
    "< HTTP/1.1 200 OK",
    "< Content-Type: text/xml",
    "<",
    "* Enumerate -> 0",
    "* closing the connection to {server}",
};

INSTANTIATE_TEST_SUITE_P(
    Table, VerboseTest,
    ::testing::Values(
        VerboseCase{"farms", {}, {"-v", "-s", "{server}", "farms"}, kFarms, kRequestAndAnswerLines},
        VerboseCase{"chunked",
                    {"--framing", "chunked:64"},
                    {"--verbose", "-s", "{server}", "farms"},
                    kFarms,
                    {"< HTTP/1.1 200 OK", "< Transfer-Encoding: chunked", "<"}},
        // Each wait for an answer is a run of pauses, told once.
        VerboseCase{"slow_service",
                    {"--stall-ms", "60"},
                    {"-v", "-s", "{server}", "farms"},
                    kFarms,
                    kRequestAndAnswerLines},
        VerboseCase{"closing_service",
                    {"--close"},
                    {"-v", "-s", "{server}", "farms"},
                    kFarms,
                    {"< Connection: close"}}),
    [](const ::testing::TestParamInfo<VerboseCase>& param) {
      return std::string(param.param.label);
    });

// One block of a byte trace.
struct TraceBlock {
  // Together with header this says which of the four titles the block had; bytes is the content
  // decoded from the hex columns, not from the text column.
  bool sent = false;
  bool header = false;
  std::string bytes;
};

// Reads a byte trace: "== Info:" lines and blocks whose title gives their size in
// decimal and hex, each followed by its dump lines, whose offsets, hex and text agree.
bool ReadByteTrace(const std::string& text, std::vector<TraceBlock>* blocks, std::string* why) {
  // The order is relied on below: the first two titles are the ones sent, and those at 0 and 2 are
  // the headers. A title added or moved has to keep this pattern.
  static const char* const kTitles[] = {"=> Send header, ", "=> Send data, ", "<= Recv header, ",
                                        "<= Recv data, "};
  const std::vector<std::string> lines = LinesOf(text);
  for (size_t i = 0; i < lines.size();) {
    const std::string& line = lines[i++];
    if (line.rfind("== Info: ", 0) == 0) continue;
    // No title is the beginning of another, so at most one can match and -1 is left for a line of
    // no known kind.
    int kind = -1;
    for (int k = 0; k < 4; ++k)
      if (line.rfind(kTitles[k], 0) == 0) kind = k;
    if (kind == -1) {
      *why = "unexpected line \"" + line + "\"";
      return false;
    }
    char* end = nullptr;
    const size_t titleSize = std::strlen(kTitles[kind]);
    // A title reads like "=> Send data, 146 bytes (0x92)", where 0x92 is 146. The 10 below is the
    // length of " bytes (0x", after which the hex number starts. Both numbers must agree, and a
    // block of no bytes is refused.
    const unsigned long size = std::strtoul(line.c_str() + titleSize, &end, 10);
    const std::string rest = end;
    if (rest.rfind(" bytes (0x", 0) != 0 || rest.back() != ')' ||
        std::strtoul(rest.c_str() + 10, nullptr, 16) != size || size == 0) {
      *why = "title \"" + line + "\"";
      return false;
    }
    TraceBlock block;
    block.sent = kind < 2;
    block.header = kind == 0 || kind == 2;
    // One dump line for every 16 bytes: a block of 40 has lines at offsets 0000, 0010 and 0020,
    // with 16, 16 and 8 bytes. The size in the title alone decides how many lines are taken, so a
    // missing line shows up as a bad dump line or as the end of the text.
    for (unsigned long at = 0; at < size; at += 16) {
      if (i == lines.size()) {
        *why = "block cut short after \"" + line + "\"";
        return false;
      }
      const std::string& dump = lines[i++];
      char offset[24];
      std::snprintf(offset, sizeof(offset), "%04lx: ", at);
      const unsigned long count = std::min(16ul, size - at);
      // 6 characters of offset, 16 hex columns of 3 characters, then one character for each byte.
      // The last line of a block of 40 is thus 6 + 48 + 8 = 62 long. The 6 holds for offsets of
      // four hex digits, which means blocks of up to 65536 bytes.
      if (dump.rfind(offset, 0) != 0 || dump.size() != 6 + 48 + count) {
        *why = "dump line \"" + dump + "\"";
        return false;
      }
      // Goes through all 16 columns even on a short line, because the unused ones have to be blank
      // to keep the text column in its place. A mismatch is only noted in why here; the check
      // after the loop ends the reading.
      for (unsigned long k = 0; k < 16; ++k) {
        const std::string field = dump.substr(6 + 3 * k, 3);
        if (k >= count) {
          if (field != "   ") *why = "padding in \"" + dump + "\"";
          continue;
        }
        const auto byte = static_cast<char>(std::strtoul(field.substr(0, 2).c_str(), nullptr, 16));
        // The sign matters: as a plain char the byte E9 may be negative, and the range test needs
        // 233. Bytes from 20 to 7e must be shown as themselves, all others as a dot.
        const auto u = static_cast<unsigned char>(byte);
        const char shown = u >= 0x20 && u < 0x7f ? byte : '.';
        if (field[2] != ' ' || dump[6 + 48 + k] != shown) *why = "text in \"" + dump + "\"";
        block.bytes.push_back(byte);
      }
      // For this test to work, why has to be empty when the function is called; text left in it
      // would make the first block fail.
      if (!why->empty()) return false;
    }
    blocks->push_back(block);
  }
  return true;
}

// The messages of one direction, from the blocks: each an HTTP head with its
// Content-Length body, the header blocks exactly the heads and the data blocks the bodies.
std::vector<std::string> Messages(const std::vector<TraceBlock>& blocks, bool sent,
                                  std::string* why) {
  // The two strings run in parallel: for each byte of the stream, labels has an 'h' or a 'd' at
  // the same index. That way the borders of the blocks need not match those of the messages, and
  // the split can still be checked byte by byte.
  std::string stream, labels;
  for (const TraceBlock& b : blocks) {
    if (b.sent != sent) continue;
    stream += b.bytes;
    labels += std::string(b.bytes.size(), b.header ? 'h' : 'd');
  }
  std::vector<std::string> messages;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t headEnd = stream.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) {
      *why = "a head without its end";
      return messages;
    }
    const std::string head = stream.substr(at, headEnd + 4 - at);
    const long length = ContentLength(head);
    // Every message needs a Content-Length here, even if it is 0, so a chunked answer is reported
    // as an error. On an error the messages found before it are still returned, and the caller has
    // to look at why.
    if (length < 0 || headEnd + 4 + static_cast<size_t>(length) > stream.size()) {
      *why = "no whole body after " + head;
      return messages;
    }
    const size_t end = headEnd + 4 + static_cast<size_t>(length);
    // With a head of 120 bytes and a body of 50, the labels from at on must be 120 times 'h' and
    // then 50 times 'd'. A wrong split is noted, but the reading goes on, since the messages
    // themselves can still be told apart.
    if (labels.substr(at, head.size()) != std::string(head.size(), 'h') ||
        labels.substr(headEnd + 4, static_cast<size_t>(length)) !=
            std::string(static_cast<size_t>(length), 'd'))
      *why = "header and data blocks not split at the head's end in " + head;
    messages.push_back(stream.substr(at, end - at));
    at = end;
  }
  return messages;
}

// --trace FILE: every byte sent and received in hex and as text; together the blocks
// are the requests and answers whole, byte for byte. "-" is stderr; -v gives way.
TEST(CliTest, TraceHoldsEveryByteInHexAndText) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string path = temp.path() + "/trace.txt";
  // The arguments of a run and the place where its trace is expected. The second case has -v as
  // well and must still leave stderr empty.
  struct Case {
    std::vector<std::string> arguments;
    bool toStderr;
  } cases[] = {
      {{"--trace", path, "-s", directory.Server(), "farms"}, false},
      {{"-v", "--trace", path, "-s", directory.Server(), "farms"}, false},
      {{"--trace", "-", "-s", directory.Server(), "farms"}, true},
  };
  for (const Case& c : cases) {
    // The cases share one path. Without this a run that wrote nothing could pass on the file of
    // the run before it.
    std::remove(path.c_str());
    HostRun run = RunHost(c.arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kFarms);
    std::string trace = run.err;
    if (!c.toStderr) {
      EXPECT_EQ(run.err, "");
      // Opened as binary, so that the text reaches the parser exactly as it was written.
      std::ifstream file(path, std::ios::binary);
      trace.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    SCOPED_TRACE(trace);
    std::vector<TraceBlock> blocks;
    std::string why;
    ASSERT_TRUE(ReadByteTrace(trace, &blocks, &why)) << why;
    EXPECT_NE(trace.find("== Info: connect " + directory.Server() + " -> ok\n"), std::string::npos);
    EXPECT_NE(trace.find("== Info: Enumerate -> 0\n"), std::string::npos);
    // The requests and the answers are put together separately from the same blocks. The error
    // text is shared between the calls, so it has to be empty after each of them.
    const std::vector<std::string> requests = Messages(blocks, true, &why);
    EXPECT_EQ(why, "");
    const std::vector<std::string> answers = Messages(blocks, false, &why);
    EXPECT_EQ(why, "");
    ASSERT_EQ(requests.size(), 2u);  // the negotiation and the list
    ASSERT_EQ(answers.size(), 2u);
    for (const std::string& request : requests) {
      EXPECT_EQ(request.rfind("POST /scripts/Qalmo.dll HTTP/1.1\r\n", 0), 0u);
      EXPECT_NE(request.find("\r\nHost: " + directory.Server() + "\r\n"), std::string::npos);
    }
    for (const std::string& answer : answers) EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The order is checked too: the negotiation is the first request, and the names are in the
    // second answer.
    EXPECT_NE(requests[0].find("<RequestProtocolInfo>"), std::string::npos);
    EXPECT_NE(answers[1].find("Headquarters"), std::string::npos);
    EXPECT_NE(answers[1].find("Branch Offices"), std::string::npos);
  }
}

// Command lines and what they print, against the sample service ("{server}").
struct CommandCase {
  const char* label;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  int status;
  std::string out;      // exact
  std::string errPart;  // contained in stderr; "" means stderr is empty
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

// Each case gets its own running service, even those that fail before connecting, so that
// "{server}" can be filled in anywhere in the arguments and the environment.
TEST_P(CommandTest, OutputAndExitCode) {
  const CommandCase& c = GetParam();
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  HostRun run =
      RunHost(Fill(c.arguments, directory.Server()), Fill(c.environment, directory.Server()));
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, Fill(c.out, directory.Server()));
  if (c.errPart.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(Fill(c.errPart, directory.Server())), std::string::npos) << run.err;
    // Whatever part of the message is looked for, stderr as a whole has to begin with the
    // program's name. A case with -v would not fit this table, as its stderr begins with a trace
    // line.
    EXPECT_EQ(run.err.rfind("xmlenum: ", 0), 0u) << run.err;
  }
}

// Added to a message where a case wants to see the text up to its end; it follows errors in the
// command line.
const char kUsageHint[] = "\nTry 'xmlenum --help' for more.\n";
const char kServerForms[] =
    "--server takes HOST[:PORT]: an IPv4 address or a host name, and a port from 1 to 65535 (80 "
    "when none is given)";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandTest,
    ::testing::Values(
        CommandCase{"short_server", {"-s", "{server}", "farms"}, {}, 0, kFarms, ""},
        CommandCase{"options_after_the_list", {"farms", "-s", "{server}"}, {}, 0, kFarms, ""},
        CommandCase{"short_json",
                    {"-js", "{server}", "farms"},
                    {},
                    0,
                    "{\"version\": 1, \"list\": \"farms\", \"server\": \"{server}\", \"address\": "
                    "\"{server}\", "
                    "\"protocol\": \"1.1\", \"names\": [\n  \"Headquarters\",\n  \"Branch "
                    "Offices\"\n]}\n",
                    ""},
        CommandCase{"environment_servers",
                    {"farms"},
                    {"XMLENUM_SERVER=127.0.0.1:1,{server}"},
                    0,
                    kFarms,
                    ""},
        CommandCase{"option_over_environment",
                    {"-s", "{server}", "farms"},
                    {"XMLENUM_SERVER=127.0.0.1:1"},
                    0,
                    kFarms,
                    ""},
        CommandCase{"environment_checked",
                    {"farms"},
                    {"XMLENUM_SERVER=[::1]:8080"},
                    2,
                    "",
                    "is an IPv6 address, which the driver cannot use; "},
        CommandCase{"code_page_not_a_number",
                    {"-s", "{server}", "farms"},
                    {"XMLENUM_ACP=latin1"},
                    0,
                    kFarms,
                    "xmlenum: warning: XMLENUM_ACP \"latin1\" is not a code page number; names "
                    "are read as code page 1252\n"},
        CommandCase{"code_page_beyond_any",
                    {"-s", "{server}", "farms"},
                    {"XMLENUM_ACP=99999"},
                    0,
                    kFarms,
                    "xmlenum: warning: XMLENUM_ACP \"99999\" is no code page (they run up to "
                    "65535); the requests declare the encoding \"Windows-99999\", which no "
                    "service knows\n"},
        CommandCase{"name_does_not_resolve",
                    {"-s", "no-such-host.invalid", "servers"},
                    {},
                    3,
                    "",
                    "xmlenum: no-such-host.invalid does not resolve: check the name, or give an "
                    "IPv4 address\n"},
        CommandCase{"name_does_not_resolve_json",
                    {"-j", "-s", "no-such-host.invalid:81", "servers"},
                    {},
                    3,
                    "{\"error\": {\"code\": null, \"name\": null, \"message\": "
                    "\"no-such-host.invalid does not resolve: check the name, or give an IPv4 "
                    "address\", \"exit\": 3, \"kind\": \"resolve\"}}\n",
                    "does not resolve"},
        CommandCase{"one_name_of_two_resolves",
                    {"-s", "no-such-host.invalid", "-s", "{server}", "farms"},
                    {},
                    0,
                    kFarms,
                    "xmlenum: warning: no-such-host.invalid does not resolve; trying the other "
                    "servers\n"},
        CommandCase{"name_beside_its_address",
                    {"-s", "localhost:1", "servers"},
                    {},
                    4,
                    "",
                    "connection to localhost (127.0.0.1:1) refused"},
        CommandCase{"json_server_as_given",
                    {"-j", "-s", "localhost:{port}", "farms"},
                    {},
                    0,
                    "{\"version\": 1, \"list\": \"farms\", \"server\": \"localhost:{port}\", "
                    "\"address\": \"{server}\", \"protocol\": \"1.1\", \"names\": [\n  "
                    "\"Headquarters\",\n  \"Branch Offices\"\n]}\n",
                    ""},
        CommandCase{"json_failure_kind",
                    {"-j", "-s", "localhost:1", "servers"},
                    {},
                    4,
                    "{\"error\": {\"code\": 1034, \"name\": \"ResultFailed\", \"message\": "
                    "\"connection to localhost (127.0.0.1:1) refused\", \"exit\": 4, \"kind\": "
                    "\"connect\", \"server\": \"localhost:1\", \"address\": \"127.0.0.1:1\"}}\n",
                    "connection to localhost (127.0.0.1:1) refused"},
        CommandCase{"separator_and_terminator_are_entries",
                    {"-s", "{server}", "-s", "-----", "-s", "!", "farms"},
                    {},
                    0,
                    kFarms,
                    ""},
        CommandCase{"port_out_of_range",
                    {"-s", "127.0.0.1:99999", "servers"},
                    {},
                    2,
                    "",
                    std::string("xmlenum: \"127.0.0.1:99999\" has no port from 1 to 65535; ") +
                        kServerForms + kUsageHint},
        CommandCase{"port_not_a_number",
                    {"-s", "foo:bar", "servers"},
                    {},
                    2,
                    "",
                    "\"foo:bar\" has no port from 1 to 65535; "},
        CommandCase{"ipv6",
                    {"--server", "[::1]:8080", "servers"},
                    {},
                    2,
                    "",
                    std::string("xmlenum: \"[::1]:8080\" is an IPv6 address, which the driver "
                                "cannot use; ") +
                        kServerForms + kUsageHint},
        CommandCase{"url", {"--server=http://{server}/", "servers"}, {}, 2, "", "is a URL; "},
        CommandCase{"short_version", {"-V"}, {}, 0, "xmlenum " XMLENUM_TEST_VERSION "\n", ""},
        CommandCase{"unknown_short",
                    {"-x", "servers"},
                    {},
                    2,
                    "",
                    std::string("xmlenum: unknown option -x") + kUsageHint},
        CommandCase{"missing_value",
                    {"servers", "-t"},
                    {},
                    2,
                    "",
                    std::string("xmlenum: -t needs a value") + kUsageHint},
        CommandCase{"no_list", {}, {}, 2, "", "no list asked for"},
        CommandCase{"unknown_list", {"printers"}, {}, 2, "", "unknown list \"printers\""},
        CommandCase{"timeout_zero", {"--timeout", "0", "servers"}, {}, 2, "", "--timeout"},
        CommandCase{"connect_timeout_zero",
                    {"--connect-timeout", "0", "servers"},
                    {},
                    2,
                    "",
                    "--connect-timeout takes milliseconds from 1 to 2147483647, not \"0\""},
        CommandCase{"connect_timeout_given",
                    {"--connect-timeout", "2000", "-s", "{server}", "farms"},
                    {},
                    0,
                    kFarms,
                    ""},
        CommandCase{"entry_too_long",
                    {"--server", std::string(65, 'a'), "farms"},
                    {},
                    2,
                    "",
                    "at most 64 characters"},
        CommandCase{"unknown_long", {"--nope", "servers"}, {}, 2, "", "unknown option --nope"},
        CommandCase{"max_time_bad",
                    {"--max-time", "soon", "servers"},
                    {},
                    2,
                    "",
                    "--max-time takes milliseconds"},
        CommandCase{"sessions_without_client", {"sessions"}, {}, 2, "", "sessions needs a CLIENT"},
        CommandCase{"trace_needs_a_file", {"farms", "--trace"}, {}, 2, "", "--trace needs a value"},
        CommandCase{"trace_file_not_writable",
                    {"--trace", "/nonexistent/trace.txt", "-s", "{server}", "farms"},
                    {},
                    1,
                    "",
                    "xmlenum: cannot open the trace file /nonexistent/trace.txt: No such file"},
        CommandCase{"missing_driver",
                    {"--driver", "/nonexistent/libxmlenum.so", "-s", "{server}", "servers"},
                    {},
                    1,
                    "",
                    "xmlenum: cannot load the driver: "}),
    [](const ::testing::TestParamInfo<CommandCase>& param) {
      return std::string(param.param.label);
    });

TEST(CliTest, HelpNamesOptionsEnvironmentAndExitCodes) {
  HostRun help = RunHost({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Looks only for key parts of the help; ReadmeUsageIsTheHelp compares the full text. The short
  // form must print the very same.
  for (const char* part : {"usage: xmlenum", "-s, --server", "-t, --timeout", "--max-time",
                           "-j, --json", "-v, --verbose", "-h, --help", "-V, --version",
                           "XMLENUM_SERVER", "XMLENUM_ACP", "Exit status"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  EXPECT_EQ(RunHost({"-h"}).out, help.out);
}

// A full disk or a closed stdout is a failure with a message, not a silent success.
TEST(CliTest, WriteErrorsOnStdout) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  // Where stdout leads, the command and the exact stderr. A list and the texts of --help and -V
  // have different messages, so both kinds are tried with a full device and with a closed
  // descriptor.
  struct Case {
    StdoutTo to;
    std::vector<std::string> arguments;
    const char* err;
  } cases[] = {
      {StdoutTo::kDevFull,
       {"-s", directory.Server(), "apps"},
       "xmlenum: cannot write the names: No space left on device\n"},
      {StdoutTo::kDevFull,
       {"-j", "-s", directory.Server(), "apps"},
       "xmlenum: cannot write the names: No space left on device\n"},
      {StdoutTo::kClosed,
       {"-s", directory.Server(), "apps"},
       "xmlenum: cannot write the names: Bad file descriptor\n"},
      {StdoutTo::kDevFull,
       {"--help"},
       "xmlenum: cannot write to stdout: No space left on device\n"},
      {StdoutTo::kClosed, {"-V"}, "xmlenum: cannot write to stdout: Bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    // Writes to /dev/full fail with "No space left on device", and those to a closed descriptor
    // with "Bad file descriptor". Output may be buffered, so the program must notice an error that
    // appears only when the buffer is flushed.
    HostRun run = RunHost(c.arguments, {}, c.to);
    EXPECT_EQ(run.status, 1) << c.arguments.back();
    EXPECT_EQ(run.err, c.err) << c.arguments.back();
  }
}

// Words of a README command line: spaces separate, single or double quotes group.
std::vector<std::string> ShellWords(const std::string& line) {
  // Quotes can open in the middle of a word, and they group without being kept: a"b c"d is the one
  // word ab cd. A backslash and a dollar sign are ordinary characters here, so README examples
  // must not depend on them.
  std::vector<std::string> words;
  std::string word;
  // Needed apart from the word's text: a quoted empty string counts as a word, while a run of
  // spaces does not make any.
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  // The last word has no space after it to end it.
  if (inWord) words.push_back(word);
  return words;
}

// One example, split the way RunHost takes it: the assignments before the program's name, the
// arguments after it, and the output shown below.
struct ReadmeSession {
  std::vector<std::string> environment;
  std::vector<std::string> arguments;
  std::string output;  // stdout, then stderr
};

// The "$ xmlenum ..." sessions of the README's console blocks.
std::vector<ReadmeSession> ReadmeSessions() {
  // Reads the README line by line and keeps the commands in the order they appear. If the file
  // cannot be opened the result is empty, which the test's demand for at least five sessions
  // catches.
  std::vector<ReadmeSession> sessions;
  std::ifstream file(XMLENUM_SOURCE_DIR "/README.md");
  std::string line;
  bool inBlock = false;
  while (std::getline(file, line)) {
    if (!inBlock) {
      // Only a fence that says exactly "console" opens a block, so examples in other languages are
      // passed over.
      inBlock = line == "```console";
      continue;
    }
    if (line == "```") {
      inBlock = false;
    } else if (line.rfind("$ ", 0) == 0) {
      ReadmeSession session;
      std::vector<std::string> words = ShellWords(line.substr(2));
      // Counts the leading words that set a variable. In "XMLENUM_ACP=1251 xmlenum farms" the
      // first word goes to the environment, and i stops at the program's name; the arguments start
      // one after it.
      size_t i = 0;
      while (i < words.size() && words[i].find('=') != std::string::npos && words[i] != "xmlenum")
        session.environment.push_back(words[i++]);
      if (i == words.size() || words[i] != "xmlenum") continue;
      session.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      sessions.push_back(session);
    } else if (!sessions.empty()) {
      // std::getline drops the newline, so it is put back for the comparison with what the program
      // prints.
      sessions.back().output += line + "\n";
    }
  }
  return sessions;
}

// Moves past each replacement, so a new text that contains the old one is not replaced again. The
// text to look for must not be empty, because an empty string is found at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The README's examples, run against the sample service in place of 127.0.0.1:8080,
// print what the README shows.
TEST(CliTest, ReadmeExamplesHold) {
  std::vector<ReadmeSession> sessions = ReadmeSessions();
  ASSERT_GE(sessions.size(), 5u) << "no console sessions found in README.md";
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  const std::string server = directory.Server();
  for (const ReadmeSession& s : sessions) {
    // Lets the examples that name no server reach the sample service. The README's own assignments
    // follow, with its address replaced in the same way.
    std::vector<std::string> environment = {"XMLENUM_SERVER=" + server};
    for (const std::string& e : s.environment)
      environment.push_back(Replace(e, "127.0.0.1:8080", server));
    std::vector<std::string> arguments;
    for (const std::string& a : s.arguments)
      arguments.push_back(Replace(a, "127.0.0.1:8080", server));
    HostRun run = RunHost(arguments, environment);
    // The README shows both streams in one block, so they are joined for the comparison, stdout
    // first. The address is replaced in the expected text as well, since messages and JSON repeat
    // it.
    EXPECT_EQ(run.out + run.err, Replace(s.output, "127.0.0.1:8080", server))
        << "xmlenum " << ::testing::PrintToString(s.arguments);
  }
}

// The fenced block after the line "<!-- usage: NAME -->" in the README.
std::string ReadmeUsage(const std::string& name) {
  // Goes through three states: looking for the marker line, then for the fence that opens the
  // block, then collecting until the next fence. Text between the marker and the first fence is
  // skipped.
  std::ifstream file(XMLENUM_SOURCE_DIR "/README.md");
  const std::string marker = "<!-- usage: " + name + " -->";
  std::string line, block;
  bool found = false, inside = false;
  while (std::getline(file, line)) {
    if (!found) {
      found = line == marker;
    } else if (line.rfind("```", 0) == 0) {
      if (inside) return block;
      inside = true;
    } else if (inside) {
      block += line + "\n";
    }
  }
  // Reached when the marker is missing or its block is not closed. The text returned cannot equal
  // a help text, and it tells in the failure message which block was looked for.
  return "(no " + marker + " block)";
}

// The whole of a program's output on stdout, for a short run.
std::string OutputOf(const std::string& command) {
  // The command is run by a shell, so the caller has to quote it. Only stdout is collected, and
  // the exit status is not looked at. If the pipe cannot be opened the result is empty, which a
  // caller has to check for.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) out.append(chunk, n);
  pclose(pipe);
  return out;
}

// The README's usage blocks are the programs' --help, word for word.
TEST(CliTest, ReadmeUsageIsTheHelp) {
  EXPECT_EQ(ReadmeUsage("xmlenum"), RunHost({"--help"}).out);
  // The single quotes keep a path with spaces in one piece for the shell.
  const std::string help = OutputOf(std::string("'") + XMLENUM_DIRECTORY_PATH + "' --help");
  // Makes sure the program really ran before its help is compared, so a failed start is reported
  // as such and not as a difference from the README.
  ASSERT_NE(help.find("usage: xmlenum-directory"), std::string::npos) << help;
  EXPECT_EQ(ReadmeUsage("xmlenum-directory"), help);
}

// nginx serving one canned file to every POST: both answers in one document, since
// the driver looks for each element by name.
TEST(CliTest, AgainstNginx) {
  // A machine without nginx skips the test instead of failing it.
  if (!Nginx::Installed()) GTEST_SKIP() << "no nginx";
  Nginx nginx;
  std::string error;
  ASSERT_TRUE(
      nginx.Start("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
                  "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n"
                  "<TarvoProtocol version=\"1.1\"><ResponseProtocol><ServerAddress "
                  "addresstype=\"no-change\" /></ResponseProtocol><ResponseServerData>"
                  "<ServerName>NGINX-ONE</ServerName><ServerName>Caf\xE9 &amp; Bar</ServerName>"
                  "</ResponseServerData></TarvoProtocol>\r\n",
                  &error))
      << error;

  // Both the negotiation and the list request get the same file from nginx. The output must have
  // the E9 of the document as C3 A9 and "&amp;" as a plain "&".
  HostRun run = RunHost({"--server", "127.0.0.1:" + std::to_string(nginx.port()), "servers"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "NGINX-ONE\nCaf\xC3\xA9 & Bar\n");
}

#else

// Stands in for all the tests above when the build does not give the paths of both programs. The
// run then shows a skipped test with the reason, and not an empty suite that looks like a pass.
TEST(CliTest, NeedsBothPrograms) { GTEST_SKIP() << "xmlenum or xmlenum-directory not built"; }

#endif

}  // namespace

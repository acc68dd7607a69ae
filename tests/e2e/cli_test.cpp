// The xmlenum program and the built driver against the sample directory service and
// nginx on loopback, as a user runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using xmlenum::test::DirectoryProgram;
using xmlenum::test::FreeLoopbackPort;
using xmlenum::test::Nginx;
using xmlenum::test::TempDir;

#if defined(XMLENUM_HOST_PATH) && defined(XMLENUM_DIRECTORY_PATH)

const char kFarm[] = XMLENUM_SOURCE_DIR "/examples/farm.json";

// xmlenum-directory, quiet, on a free port of the given loopback address.
class Directory : public DirectoryProgram {
 public:
  bool Start(std::vector<std::string> options, const std::string& address = "127.0.0.1",
             const std::string& farm = kFarm) {
    options.insert(options.begin(), "--quiet");
    return DirectoryProgram::Start(XMLENUM_DIRECTORY_PATH, farm, options, address);
  }
};

struct HostRun {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
};

// Runs the xmlenum program to its end (killed after 60 s) and collects both streams.
HostRun RunHost(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {}) {
  HostRun run;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args = {const_cast<char*>(XMLENUM_HOST_PATH)};
    for (const std::string& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd == -1 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      ssize_t n = read(p[i].fd, chunk, sizeof(chunk));
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else {
        close(p[i].fd);
        p[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& q : p)
    if (q.fd != -1) close(q.fd);
  if (open > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) && open == 0 ? WEXITSTATUS(status) : -1;
  return run;
}

const char kServers[] = "SRV-ALPHA\nSRV-BRAVO\nSRV-CHARLIE\nSRV-DELTA\nSRV-ECHO\n";
const char kApps[] =
    "Word Processor\nSpreadsheet\nMail & Calendar\nR&D Tools\nBuild <Nightly>\nTom's Planner\n"
    "Caf\xC3\xA9 Menu\nPayroll 2024\nLedger \"Classic\"\nCustomer Portal\nInventory\nTerminal\n"
    "Calculator\n";
const char kFarms[] = "Headquarters\nBranch Offices\n";

struct ListCase {
  const char* label;
  std::vector<std::string> arguments;
  const char* out;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class ListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTest, PrintsTheSampleFarm) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  std::vector<std::string> arguments = {"--server", directory.Server()};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  HostRun run = RunHost(arguments);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, GetParam().out);
  EXPECT_EQ(run.err, "");
}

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
        ListCase{
            "farms_json", {"--json", "farms"}, "[\n  \"Headquarters\",\n  \"Branch Offices\"\n]\n"},
        ListCase{"sessions_json",
                 {"--json", "sessions", "WORKSTATION-12"},
                 "[\n  {\"type\": \"app\", \"name\": \"Word Processor\"},\n"
                 "  {\"type\": \"app\", \"name\": \"R&D Tools\"},\n"
                 "  {\"type\": \"server\", \"name\": \"SRV-BRAVO\"}\n]\n"}),
    [](const ::testing::TestParamInfo<ListCase>& param) { return std::string(param.param.label); });

TEST(CliTest, OtherCodePageEscapesHighBytes) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  HostRun run =
      RunHost({"--server", directory.Server(), "sessions", "LAB PC 7"}, {"XMLENUM_ACP=932"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("app: Caf\\xE9 Menu\n"), std::string::npos) << run.out;
}

struct ServiceCase {
  const char* label;
  std::vector<std::string> serviceOptions;
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.label; }

class ServiceVariantTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceVariantTest, SameNamesWhateverTheServiceDoes) {
  Directory directory;
  ASSERT_TRUE(directory.Start(GetParam().serviceOptions));
  for (const char* kind : {"servers", "apps"}) {
    HostRun run = RunHost({"--server", directory.Server(), kind});
    EXPECT_EQ(run.status, 0) << kind << ": " << run.err;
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
  for (int i = 0; i < 30; ++i) {
    HostRun run = RunHost({"--server", directory.Server(), "farms"});
    ASSERT_EQ(run.status, 0) << "run " << i << ": " << run.err;
    ASSERT_EQ(run.out, kFarms);
  }
}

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
  EXPECT_EQ(run.err.find("connect ", first + 1), std::string::npos) << run.err;
}

TEST(CliTest, SecondServerServesWhenTheFirstIsDown) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  std::string down = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  HostRun run = RunHost({"--server", down, "--server", directory.Server(), "farms"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kFarms);
}

struct FailureCase {
  const char* label;
  std::vector<std::string> serviceOptions;
  std::string message;  // after "xmlenum: "
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class ServiceFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ServiceFailureTest, OneLineNamingTheCode) {
  Directory directory;
  ASSERT_TRUE(directory.Start(GetParam().serviceOptions));
  HostRun run = RunHost({"--server", directory.Server(), "apps"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "xmlenum: " + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceFailureTest,
    ::testing::Values(
        FailureCase{"overloaded",
                    {"--error-id", "qzserver-overloaded"},
                    "33 ResultServerOverloaded: the directory service is overloaded"},
        FailureCase{"version_mismatch",
                    {"--error-id", "version-mismatch"},
                    "50 ResultVersionMismatch: the service does not speak a protocol version we "
                    "know"},
        FailureCase{"failed_credentials",
                    {"--error-id", "failed-credentials"},
                    "51 ResultBadRequest: the directory service refused the request (bad request "
                    "or failed credentials)"},
        FailureCase{"unknown_error_id",
                    {"--error-id", "printer-on-fire"},
                    "48 ResultServiceError: the directory service reported an error, or did not "
                    "answer the protocol negotiation usably"},
        FailureCase{"browser_error_13",
                    {"--browser-error", "13"},
                    "1071 ResultBrowserError19: the directory service reported browser error 19"},
        FailureCase{
            "browser_error_3e9", {"--browser-error", "3e9"}, "1001 ResultNoMemory: memory ran out"},
        FailureCase{"browser_error_unmapped",
                    {"--browser-error", "1f"},
                    "31: the service reported error 31"},
        FailureCase{"no_version_we_speak",
                    {"--versions", "4.1"},
                    "48 ResultServiceError: the directory service reported an error, or did not "
                    "answer the protocol negotiation usably"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
      return std::string(param.param.label);
    });

TEST(CliTest, ServerDownIsConnectionRefused) {
  std::string down = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  HostRun run = RunHost({"--server", down, "servers"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "xmlenum: 1034 ResultFailed: connection to " + down + " refused\n");
}

TEST(CliTest, StalledServiceTimesOut) {
  Directory directory;
  ASSERT_TRUE(directory.Start({"--stall-ms", "3000"}));
  auto start = Clock::now();
  HostRun run = RunHost({"--timeout", "200", "--server", directory.Server(), "servers"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "xmlenum: 1034 ResultFailed: no answer from " + directory.Server() +
                         " within 200 ms\n");
  // Well before the service would have answered.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2900));
}

TEST(CliTest, VerboseTracesTrafficAndResults) {
  Directory directory;
  ASSERT_TRUE(directory.Start({}));
  HostRun run = RunHost({"--verbose", "--server", directory.Server(), "farms"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kFarms);
  for (const std::string& line :
       {std::string("Open -> 0\n"), "connect " + directory.Server() + " -> ok\n",
        std::string("Enumerate -> 0\n")})
    EXPECT_NE(run.err.find(line), std::string::npos) << line << " in:\n" << run.err;
  EXPECT_NE(run.err.find("send "), std::string::npos);
  EXPECT_NE(run.err.find(" bytes\n"), std::string::npos);
}

TEST(CliTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"printers"},
                                                       {"--timeout", "0", "servers"},
                                                       {"--server", std::string(65, 'a'), "farms"},
                                                       {"--nope", "servers"},
                                                       {"sessions"}};
  for (const auto& arguments : cases) {
    HostRun run = RunHost(arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("xmlenum: ", 0), 0u) << run.err;
  }
  HostRun help = RunHost({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: xmlenum"), std::string::npos);
}

TEST(CliTest, MissingDriverIsReported) {
  HostRun run = RunHost({"--driver", "/nonexistent/libxmlenum.so", "servers"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("xmlenum: cannot load the driver: ", 0), 0u) << run.err;
}

// nginx serving one canned file to every POST: both answers in one document, since
// the driver looks for each element by name.
TEST(CliTest, AgainstNginx) {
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

  HostRun run = RunHost({"--server", "127.0.0.1:" + std::to_string(nginx.port()), "servers"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "NGINX-ONE\nCaf\xC3\xA9 & Bar\n");
}

#else

TEST(CliTest, NeedsBothPrograms) { GTEST_SKIP() << "xmlenum or xmlenum-directory not built"; }

#endif

}  // namespace

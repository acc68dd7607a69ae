// The host library with the built driver and the sample directory service: the C
// example host as a user runs it, and the driver through the C interface.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/processes.h"
#include "xmlenum/boundary.h"
#include "xmlenum/hostlib.h"

#if defined(XMLENUM_EXAMPLE_HOST_PATH) && defined(XMLENUM_HOSTLIB_DRIVER_PATH) && \
    defined(XMLENUM_HOSTLIB_DIRECTORY_PATH)

namespace {

using xmlenum::test::Child;
using xmlenum::test::DirectoryProgram;
using xmlenum::test::FreeLoopbackPort;
using xmlenum::test::TempDir;

// The sample farm's applications as the driver hands them over (code page 1252).
const char kApps[] =
    "Word Processor\nSpreadsheet\nMail & Calendar\nR&D Tools\nBuild <Nightly>\nTom's Planner\n"
    "Caf\xE9 Menu\nPayroll 2024\nLedger \"Classic\"\nCustomer Portal\nInventory\nTerminal\n"
    "Calculator\n";

bool StartDirectory(DirectoryProgram* directory, std::vector<std::string> options = {}) {
  options.insert(options.begin(), "--quiet");
  return directory->Start(XMLENUM_HOSTLIB_DIRECTORY_PATH, XMLENUM_HOSTLIB_FARM, options);
}

struct ProgramRun {
  int status = -1;  // exit status, -1 when it did not end by itself
  std::string out;
  std::string err;
};

ProgramRun RunExample(const std::string& server) {
  ProgramRun run;
  TempDir temp;
  std::string errPath = temp.path() + "/stderr";
  Child child;
  if (!child.Start({XMLENUM_EXAMPLE_HOST_PATH, server, XMLENUM_HOSTLIB_DRIVER_PATH}, errPath))
    return run;
  std::string line;
  while (child.ReadLine(std::chrono::seconds(30), &line)) run.out += line + "\n";
  int status = 0;
  if (child.Wait(std::chrono::seconds(30), &status) && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  std::ifstream err(errPath);
  std::stringstream text;
  text << err.rdbuf();
  run.err = text.str();
  return run;
}

TEST(ExampleHostTest, ListsTheSampleFarmsApplications) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory));
  ProgramRun run = RunExample(directory.Server());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kApps);
  EXPECT_EQ(run.err, "");
}

TEST(ExampleHostTest, SaysWhyWhenNoServiceAnswers) {
  uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  std::string server = "127.0.0.1:" + std::to_string(port);
  ProgramRun run = RunExample(server);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("connection to " + server + " refused"), std::string::npos) << run.err;
}

// The built driver, loaded in this process, on the tables of the C interface.
class DriverOnHostLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(XMLENUM_HOSTLIB_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    void* symbol = dlsym(handle_, "Load");
    ASSERT_NE(symbol, nullptr);
    LoadProc load;
    std::memcpy(&load, &symbol, sizeof(load));
    ASSERT_EQ(xmlenum_host_setup(nullptr), 0);
    context_.HostServicesPointer = xmlenum_host_services();
    ASSERT_EQ(load(&context_), 0u);
    table_ = context_.ProcedureTable;
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    if (table_ != nullptr) {
      if (opened_) table_->Close(context_.DriverDataPointer);
      table_->Unload(context_.DriverDataPointer, &context_);
    }
    xmlenum_host_close_all();
    xmlenum_host_setup(nullptr);
    if (handle_ != nullptr) dlclose(handle_);
  }

  uint32_t Open(const std::vector<std::string>& servers, uint16_t receiveTimeout) {
    std::memset(entries_, 0, sizeof(entries_));
    for (size_t i = 0; i < servers.size() && i < 15; ++i)
      std::strncpy(entries_[i], servers[i].c_str(), sizeof(entries_[i]) - 1);
    std::memset(&parameters_, 0, sizeof(parameters_));
    parameters_.PrimaryServer = entries_[0];
    parameters_.ServerListData = entries_[0];
    parameters_.ReceiveTimeout = receiveTimeout;
    uint16_t size = 0;
    uint32_t code = table_->Open(context_.DriverDataPointer, &parameters_, &size);
    opened_ = code == 0;
    return code;
  }
  // The farm list, or the failure code.
  uint32_t EnumerateFarms(std::string* names) {
    EnumRequest request{};
    request.Kind = EnumKindServerFarm;
    uint16_t size = 0;
    uint32_t code = table_->Enumerate(context_.DriverDataPointer, &request, &size);
    if (code != 0) return code;
    for (const char* p = request.Result; *p != '\0'; p += std::strlen(p) + 1)
      *names += p + std::string("\n");
    table_->FreeResult(context_.DriverDataPointer, &request);
    return 0;
  }
  static std::vector<XmlenumHostAttempt> Attempts() {
    std::vector<XmlenumHostAttempt> list(xmlenum_host_attempt_count());
    for (size_t i = 0; i < list.size(); ++i) {
      list[i].size = sizeof(list[i]);
      EXPECT_EQ(xmlenum_host_attempt(i, &list[i]), 0);
    }
    return list;
  }

  void* handle_ = nullptr;
  LoadContext context_{};
  const XmlenumProcedureTable* table_ = nullptr;
  char entries_[15][65];
  OpenParameters parameters_;
  bool opened_ = false;
};

// Every server tried is on record: the refused one and the one that answered.
TEST_F(DriverOnHostLibraryTest, RecordsEveryServerTried) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory));
  uint16_t dead = FreeLoopbackPort();
  std::string refused = "127.0.0.1:" + std::to_string(dead);
  ASSERT_EQ(Open({refused, directory.Server()}, 2000), 0u);
  std::string names;
  ASSERT_EQ(EnumerateFarms(&names), 0u);
  EXPECT_EQ(names, "Headquarters\nBranch Offices\n");
  std::vector<XmlenumHostAttempt> attempts = Attempts();
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_STREQ(attempts[0].peer, refused.c_str());
  EXPECT_EQ(attempts[0].outcome, XMLENUM_HOST_REFUSED);
  const XmlenumHostAttempt& last = attempts.back();
  EXPECT_STREQ(last.peer, directory.Server().c_str());
  EXPECT_EQ(last.outcome, XMLENUM_HOST_OPEN);
  EXPECT_EQ(last.status_code, 200);
  EXPECT_GE(last.answers, 1u);
}

TEST_F(DriverOnHostLibraryTest, RecordsTheServicesErrorText) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory, {"--error-id", "qzserver-overloaded"}));
  ASSERT_EQ(Open({directory.Server()}, 2000), 0u);
  std::string names;
  EXPECT_NE(EnumerateFarms(&names), 0u);
  XmlenumHostAttempt last = Attempts().back();
  EXPECT_STREQ(last.status_line, "HTTP/1.1 200 OK");
  EXPECT_STREQ(last.error_element, "ErrorId");
  EXPECT_STREQ(last.error_text, "qzserver-overloaded");
}

// A service that would answer after 60 s, past the driver's own 10 s wait: the
// overall bound of 300 ms ends the call, before the answer however slow the machine,
// and the record says where it waited.
TEST_F(DriverOnHostLibraryTest, MaxTimeBoundsTheWholeCall) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory, {"--stall-ms", "60000"}));
  ASSERT_EQ(Open({directory.Server()}, 10000), 0u);
  xmlenum_host_set_max_time(300);
  auto start = std::chrono::steady_clock::now();
  std::string names;
  EXPECT_NE(EnumerateFarms(&names), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60000));
  XmlenumHostAttempt last = Attempts().back();
  EXPECT_EQ(last.outcome, XMLENUM_HOST_MAX_TIME);
  EXPECT_EQ(last.phase, XMLENUM_HOST_BEFORE_ANSWER);
  EXPECT_GE(last.wait_ms, 200u);
  EXPECT_NE(std::string(xmlenum_host_last_failure()).find("maximum time of 300 ms"),
            std::string::npos);
}

}  // namespace

#endif

// The built library as a host meets it: loaded with dlopen, reached only through Load
// and its procedure table, lent the BSD-socket host libraries, and enumerating every
// list class from a small directory service on 127.0.0.1.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/bsd_host.h"
#include "support/processes.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

namespace {

// Wraps one response in the envelope the driver reads: XML declaration, DOCTYPE and a root element
// carrying the protocol version. The callers here rely on the default version.
std::string Document(const std::string& inner, const char* version = "1.1") {
  return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n") +
         "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n<TarvoProtocol version=\"" + version +
         "\">" + inner + "</TarvoProtocol>\r\n";
}

// What the service answers to a request body.
std::string AnswerTo(const std::string& body) {
  // Plain substring tests are enough because none of the request names is contained in another:
  // "RequestServerFarmData" does not contain "RequestServerData". A new request type has to keep
  // that true or be tested in the right order.
  if (body.find("RequestProtocolInfo") != std::string::npos) {
    return Document(
        "<ResponseProtocol><ServerAddress addresstype=\"no-change\" /></ResponseProtocol>");
  }
  if (body.find("RequestServerData") != std::string::npos) {
    return Document(
        "<ResponseServerData><ServerData><ServerName>SRV1</ServerName></ServerData>"
        "<ServerData><ServerName>SRV2</ServerName></ServerData></ResponseServerData>");
  }
  if (body.find("RequestAppData") != std::string::npos) {
    return Document(
        "<ResponseAppData><AppData><InName>Notepad</InName></AppData>"
        "<AppData><InName>Fish &amp; Chips</InName></AppData></ResponseAppData>");
  }
  if (body.find("RequestServerFarmData") != std::string::npos) {
    return Document(
        "<ResponseServerFarmData><ServerFarmName>North</ServerFarmName>"
        "<ServerFarmName>South</ServerFarmName></ResponseServerFarmData>");
  }
  // Sessions are answered for one client alone. A request that lost or altered the ClientName
  // falls through to the error document, so the test would see it fail.
  if (body.find("RequestDiscSessionData") != std::string::npos &&
      body.find("<ClientName>DESK7</ClientName>") != std::string::npos) {
    return Document(
        "<ResponseDiscSessionData><AppData><DataType value=\"app\" /><InName>Word</InName>"
        "</AppData><AppData><DataType value=\"server\" /><InName>SRV9</InName></AppData>"
        "</ResponseDiscSessionData>");
  }
  // The error travels inside an HTTP 200 answer, so the driver has to find it in the document.
  return Document("<ErrorId>bad-request</ErrorId>");
}

// The directory service on 127.0.0.1: every request answered by AnswerTo, its body kept.
class DirectoryService {
 public:
  // The callback gets the whole HTTP request and the offset where its body starts. Content-Length
  // is taken from the finished answer, so it matches whatever Document produced.
  DirectoryService()
      : server_([this](const std::string& request, size_t body) {
          std::string text = request.substr(body);
          // Computed before the push_back below, which moves text away. The lock then covers just
          // the shared vector.
          const std::string answer = AnswerTo(text);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(std::move(text));
          }
          return std::make_shared<const std::string>(
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
              std::to_string(answer.size()) + "\r\n\r\n" + answer);
        }) {
    // A constructor cannot use ASSERT_*, which returns from the function, so the failure is
    // recorded here and the test checks Port() again.
    if (server_.Port() == 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }

  uint16_t Port() const { return server_.Port(); }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  int Connections() const { return server_.Connections(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  xmlenum::test::LoopbackHttpServer server_;  // last, so stopped first
};

// The library, loaded for one test and unloaded after it.
class LoadedDriver {
 public:
  // RTLD_NOW resolves every symbol at once, so an unresolved function fails here and not in the
  // middle of a test. A failed load leaves a null handle for SetUp to report.
  LoadedDriver() : handle_(dlopen(XMLENUM_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedDriver() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // Two copies would both dlclose the same handle.
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;
  void* handle() const { return handle_; }

 private:
  void* handle_;
};

class DlopenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(driver.handle(), nullptr) << dlerror();
    load = reinterpret_cast<LoadProc>(dlsym(driver.handle(), "Load"));
    ASSERT_NE(load, nullptr);
    std::memset(&context, 0, sizeof context);
    context.HostServicesPointer = xmlenum::hostlib::HostServicesTable();
    ASSERT_EQ(load(&context), 0u);
    // Taken over once Load has succeeded. If an assertion above fails, table stays null and
    // TearDown, which runs even then, skips Close and Unload.
    table = context.ProcedureTable;
    data = context.DriverDataPointer;
    ASSERT_NE(table, nullptr);
  }
  void TearDown() override {
    if (table != nullptr) {
      // Also reached after a test that closed the driver itself and after one that never opened
      // it, so Close has to return 0 in those cases too.
      EXPECT_EQ(table->Close(data), 0u);
      EXPECT_EQ(table->Unload(data, &context), 0u);
    }
    xmlenum::hostlib::CloseAllSockets();
  }

  uint32_t OpenOn(uint16_t port) {
    // primary and params are members, so the pointers handed to Open stay valid for the whole
    // test.
    std::snprintf(primary, sizeof primary, "127.0.0.1:%u", port);
    std::memset(&params, 0, sizeof params);
    params.PrimaryServer = primary;
    params.ServerListData = nullptr;
    params.ReceiveTimeout = 2000;
    uint16_t size = 0;
    const uint32_t result = table->Open(data, &params, &size);
    EXPECT_EQ(size, sizeof(OpenParameters));
    return result;
  }

  // The names of one enumeration joined by "|", or the failure code.
  std::string Enumerate(uint16_t kind, uint8_t flags, const char* client = nullptr) {
    EnumRequest request{};
    request.Kind = kind;
    request.Flags = flags;
    request.ClientName = client;
    uint16_t size = 0;
    const uint32_t result = table->Enumerate(data, &request, &size);
    // Expected on failure as well: a request that was tried reports its size, unlike the not-open
    // case, which leaves size alone.
    EXPECT_EQ(size, sizeof(EnumRequest));
    if (result != 0) return "failed " + std::to_string(result);
    std::string out;
    // The result is a run of NUL-terminated names closed by an empty one.
    for (const char* p = request.Result; *p != '\0'; p += std::strlen(p) + 1) {
      if (!out.empty()) out += "|";
      out += p;
    }
    // Each "|" stands for one NUL, and two more end the last name and the list. "SRV1|SRV2" is 9
    // characters, while the buffer holds 5 + 5 + 1 = 11 bytes.
    EXPECT_EQ(request.ResultLength, out.size() + 2);
    EXPECT_EQ(table->FreeResult(data, &request), 0u);
    return out;
  }

  LoadedDriver driver;
  LoadProc load = nullptr;
  LoadContext context;
  const XmlenumProcedureTable* table = nullptr;
  DriverData* data = nullptr;
  char primary[65] = {};
  OpenParameters params;
};

TEST_F(DlopenTest, EnumeratesEveryListClass) {
  DirectoryService service;
  ASSERT_NE(service.Port(), 0);
  ASSERT_EQ(OpenOn(service.Port()), 0u);
  EXPECT_EQ(data->Opened, 1);

  EXPECT_EQ(Enumerate(EnumKindServerOrApp, 0), "SRV1|SRV2");
  EXPECT_EQ(Enumerate(EnumKindServerOrApp, EnumFlagApps), "Notepad|Fish & Chips");
  EXPECT_EQ(Enumerate(EnumKindServerFarm, 0), "North|South");
  EXPECT_EQ(Enumerate(EnumKindDiscSession, 0, "DESK7"), "1:Word|2:SRV9");

  const std::vector<std::string> bodies = service.Bodies();
  // One protocol negotiation followed by the four enumerations.
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_NE(bodies[0].find("<TarvoProtocol version=\"1.1\"><RequestProtocolInfo>"),
            std::string::npos);
  for (size_t i = 1; i < bodies.size(); ++i) {
    EXPECT_NE(bodies[i].find("<TarvoProtocol version=\"1.1\">"), std::string::npos) << i;
  }
  // The first enumeration reuses the negotiation's connection; each later one connects.
  EXPECT_EQ(service.Connections(), 4);

  EXPECT_EQ(table->Close(data), 0u);
  EXPECT_EQ(data->Opened, 0);
  EnumRequest request{};
  request.Kind = EnumKindServerOrApp;
  // An arbitrary marker, to show that a call on a closed driver does not write the size.
  uint16_t size = 0x77;
  EXPECT_EQ(table->Enumerate(data, &request, &size), ResultNotOpen);
  EXPECT_EQ(size, 0x77);
}

TEST_F(DlopenTest, UnreachableServiceFailsWithAHostCode) {
  const uint16_t port = xmlenum::test::FreeLoopbackPort();  // nothing listens there
  ASSERT_NE(port, 0);
  // Open succeeds with nothing listening; the failure appears at the first enumeration.
  ASSERT_EQ(OpenOn(port), 0u);
  const std::string result = Enumerate(EnumKindServerOrApp, 0);
  EXPECT_EQ(result.substr(0, 7), "failed ");
  EXPECT_NE(result, "failed 0");
}

TEST_F(DlopenTest, OnlyLoadIsExported) {
  for (const char* name : {"Open", "Close", "Enumerate", "GetInfo", "FreeResult", "StartUp",
                           "SelectServer", "ParseServerAddress", "InitDriver", "g_driver"}) {
    EXPECT_EQ(dlsym(driver.handle(), name), nullptr) << name;
  }
  // The dynamic symbol table itself, when the tool to read it is at hand.
  std::FILE* nm = popen("nm -D --defined-only '" XMLENUM_DRIVER_PATH "' 2>/dev/null", "r");
  ASSERT_NE(nm, nullptr);
  std::vector<std::string> defined;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    // A line such as "0000000000001139 T Load" is cut after its last space, leaving "Load" and the
    // line end, which is stripped below.
    std::string text(line);
    size_t last = text.find_last_of(' ');
    if (last == std::string::npos) continue;
    std::string name = text.substr(last + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    defined.push_back(name);
  }
  const int status = pclose(nm);
  // SetUp has already resolved Load, so an empty list means the tool did not work, not that
  // nothing is exported.
  if (status != 0 || defined.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_EQ(defined, std::vector<std::string>{"Load"});
}

}  // namespace

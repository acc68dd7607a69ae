// HTTPS through the host library's socket table: nginx terminating TLS on 127.0.0.1
// in front of the sample directory service, certificates made with the openssl
// command for the run, and the built driver loaded in this process.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.h"
#include "xmlenum/boundary.h"
#include "xmlenum/hostlib.h"

#if defined(XMLENUM_TEST_HAVE_OPENSSL)
#include <openssl/ssl.h>
#endif

#if defined(XMLENUM_DIRECTORY_PATH)

namespace {

using Clock = std::chrono::steady_clock;
using xmlenum::test::AcceptsConnections;
using xmlenum::test::Child;
using xmlenum::test::DirectoryProgram;
using xmlenum::test::FileText;
using xmlenum::test::FreeLoopbackPort;
using xmlenum::test::ListenOnLoopback;
using xmlenum::test::TempDir;
using xmlenum::test::WaitUntilListening;

// The expected lists further down (kServers, kApps, kFarms, kSessions and kAppsText) repeat this
// file's content, so a change to the sample farm has to be made in both places.
const char kFarm[] = XMLENUM_SOURCE_DIR "/examples/farm.json";
const char kOpenssl[] = "/usr/bin/openssl";
const char kNginx[] = "/usr/sbin/nginx";

bool Installed(const char* program) { return access(program, X_OK) == 0; }

// Runs a program to its end (at most 60 s); true when it exited 0. Its stderr goes
// to `log`, appended to *output on failure.
bool RunQuietly(const std::vector<std::string>& argv, const std::string& log, std::string* output) {
  Child child;
  if (!child.Start(argv, log)) return false;
  std::string line;
  // Reads stdout to its end and drops it, so a talkative child cannot block on a full pipe before
  // it is waited for.
  while (child.ReadLine(std::chrono::seconds(60), &line)) {
  }
  int status = 0;
  // WIFEXITED comes first because WEXITSTATUS means nothing for a child ended by a signal.
  bool ok = child.Wait(std::chrono::seconds(60), &status) && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0;
  // Reads argv[1], so argv needs at least two entries. The calls from Certificates::Run meet this
  // with the program and its subcommand.
  if (!ok) *output += argv[0] + " " + argv[1] + ": " + FileText(log);
  return ok;
}

// A test CA and the certificates the servers show, made once for the whole run.
class Certificates {
 public:
  // The local static is built on the first call and shared by the later ones. A failed attempt is
  // kept as well, so it is not repeated: each test that needs certificates then reports the same
  // error.
  static Certificates& Get() {
    static Certificates made;
    return made;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  // Make runs in the body and not as the initialiser of ok_, because it writes to error_, which is
  // declared after ok_ and would not be constructed yet.
  Certificates() { ok_ = Make(); }

  bool Run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), kOpenssl);
    return RunQuietly(argv, Path("openssl.log"), &error_);
  }
  bool Key(const std::string& name) {
    return Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                Path(name + ".key")});
  }
  bool Ca(const std::string& name, const std::string& subject) {
    return Key(name) && Run({"req", "-x509", "-new", "-key", Path(name + ".key"), "-out",
                             Path(name + ".pem"), "-days", "2", "-subj", subject});
  }
  // A server certificate signed by `ca`, valid for `days` (negative: expired).
  bool Server(const std::string& name, const std::string& ca, const std::string& altNames,
              const std::string& days) {
    dir_.Write(name + ".ext", "subjectAltName=" + altNames + "\n");
    return Key(name) &&
           Run({"req", "-new", "-key", Path(name + ".key"), "-out", Path(name + ".csr"), "-subj",
                "/CN=" + name + ".test"}) &&
           Run({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca + ".pem"), "-CAkey",
                Path(ca + ".key"), "-CAcreateserial", "-out", Path(name + ".pem"), "-days", days,
                "-extfile", Path(name + ".ext")});
  }
  bool Make() {
    if (!Installed(kOpenssl)) {
      error_ = "the openssl command is not installed";
      return false;
    }
    if (dir_.path().empty()) return false;
    const std::string local = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2";
    // A certificate of about 190 KB: more than a TLS client takes in one handshake message.
    std::string huge = local;
    for (int i = 0; i < 9000; ++i) huge += ",DNS:name-" + std::to_string(100000 + i) + ".test";
    return Ca("ca", "/CN=xmlenum test CA") && Ca("rogue", "/CN=some other CA") &&
           Server("good", "ca", local, "2") && Server("huge", "ca", huge, "2") &&
           Server("second", "ca", "IP:127.0.0.2", "2") &&
           Server("nameonly", "ca", "DNS:localhost", "2") &&
           Server("wrong", "ca", "DNS:wrong.example,IP:127.0.0.3", "2") &&
           Server("expired", "ca", local, "-1") && Server("untrusted", "rogue", local, "2");
  }

  TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

// nginx terminating TLS on 127.0.0.1: one listener per certificate, each handing
// requests to the directory service over plain HTTP, and one plain listener too.
class TlsFront {
 public:
  // Stops nginx before any member goes, so its files are still in place while it shuts down.
  ~TlsFront() { child_.Stop(); }

  // `ports` maps a certificate name ("good", "wrong", ...; "plain" for no TLS),
  // with "@ADDRESS" after it for another address than 127.0.0.1, to the port it
  // listens on; a port of 0 is picked here.
  bool Start(uint16_t upstream, std::map<std::string, uint16_t> ports, std::string* error) {
    const std::string& d = dir_.path();
    // With "daemon off" nginx stays in the foreground, so the process held by child_ is the master
    // itself and stopping it stops the server.
    std::string conf = "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " +
                       d + "/error.log;\n";
    // Started as root, nginx would otherwise hand its workers to an unprivileged account, which
    // may have no access to the temporary directory.
    if (geteuid() == 0) conf += "user root;\n";
    conf += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
    // Moves the working directories of nginx away from their built-in locations, which an ordinary
    // user may not be able to write.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + kind + "_temp_path " + d + "/" + kind + "_temp;\n";
    // Iterates by reference: a port picked here is written back to the map, which the waiting loop
    // below and port() then use.
    for (auto& [key, port] : ports) {
      if (port == 0) port = FreeLoopbackPort();
      if (port == 0) {
        *error = "no free port";
        return false;
      }
      std::string name = key.substr(0, key.find('@'));
      std::string listen = AddressOf(key) + ":" + std::to_string(port);
      if (name == "sni") {
        // One port, two certificates: the one for localhost only to a client that
        // names localhost in its hello.
        conf += Block(listen + " default_server", "wrong", "", upstream);
        // Shares address and port with the block above, so nginx chooses between them by the name
        // in the client's hello. Without a match the default_server answers with the "wrong"
        // certificate.
        conf += Block(listen, "good", "localhost", upstream);
      } else {
        conf += Block(listen, name, "", upstream);
      }
    }
    conf += "}\n";
    std::string confPath = dir_.Write("nginx.conf", conf);
    // The -e option names the error log on the command line too, so messages from before the
    // configuration is read also land where the failure text below looks for them.
    if (!child_.Start({kNginx, "-p", d + "/", "-c", confPath, "-e", d + "/error.log"},
                      d + "/stderr.log")) {
      *error = "could not start nginx";
      return false;
    }
    for (const auto& [key, port] : ports) {
      if (!WaitUntilListening(port, &child_, AddressOf(key))) {
        *error = "nginx is not listening on " + std::to_string(port) + ": " +
                 FileText(d + "/error.log") + FileText(d + "/stderr.log");
        return false;
      }
    }
    ports_ = ports;
    return true;
  }
  // Takes the full key used in Start, including any "@ADDRESS". An unknown key, or a front that
  // did not start, makes at() throw.
  uint16_t port(const std::string& name) const { return ports_.at(name); }

 private:
  static std::string Block(const std::string& listen, const std::string& certificate,
                           const std::string& serverName, uint16_t upstream) {
    Certificates& certs = Certificates::Get();
    std::string block = "  server {\n    listen " + listen;
    // "plain" leaves out the ssl flag and the certificate lines, so the listener reads a TLS hello
    // as a malformed HTTP request and answers 400.
    if (certificate != "plain") {
      block += " ssl;\n    ssl_certificate " + certs.Path(certificate + ".pem") +
               ";\n    ssl_certificate_key " + certs.Path(certificate + ".key") +
               ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n";
    } else {
      block += ";\n";
    }
    if (!serverName.empty()) block += "    server_name " + serverName + ";\n";
    // HTTP/1.1 towards the service allows it to answer in chunks, which an HTTP/1.0 request would
    // rule out. With buffering off, nginx passes the answer on as it arrives instead of collecting
    // it first. The framing tests depend on both.
    return block +
           "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(upstream) +
           ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
           "      proxy_buffering off;\n    }\n  }\n";
  }
  static std::string AddressOf(const std::string& key) {
    size_t at = key.find('@');
    return at == std::string::npos ? "127.0.0.1" : key.substr(at + 1);
  }

  TempDir dir_;  // before child_: removed only once nginx has stopped
  Child child_;
  std::map<std::string, uint16_t> ports_;
};

// A TLS server the tables must not settle with: "psk" offers only a pre-shared-key
// cipher suite, so every handshake ends with its alert; "old" speaks TLS 1.1 alone.
class RefusingServer {
 public:
  bool Start(const std::string& kind, std::string* error) {
    port_ = FreeLoopbackPort();
    std::vector<std::string> argv = {kOpenssl, "s_server", "-quiet", "-accept",
                                     "127.0.0.1:" + std::to_string(port_)};
    // Any kind other than "psk" is treated as "old".
    if (kind == "psk") {
      argv.insert(argv.end(),
                  {"-nocert", "-psk", "0102030405", "-tls1_2", "-cipher", "PSK-AES128-CBC-SHA"});
    } else {
      const Certificates& certs = Certificates::Get();
      // Uses the good certificate, so the protocol version is the one thing to object to.
      // SECLEVEL=0 is there because OpenSSL's higher security levels can rule out TLS 1.1 on the
      // server's own side, and then the client would not be what is being tested.
      argv.insert(argv.end(), {"-cert", certs.Path("good.pem"), "-key", certs.Path("good.key"),
                               "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    }
    if (!child_.Start(argv, dir_.path() + "/stderr.log")) {
      *error = "could not start openssl s_server";
      return false;
    }
    if (!WaitUntilListening(port_, &child_)) {
      *error = "openssl s_server is not listening: " + FileText(dir_.path() + "/stderr.log");
      return false;
    }
    return true;
  }
  uint16_t port() const { return port_; }

 private:
  // Declared before child_, so it is destroyed after it and the log's directory outlives the
  // server.
  TempDir dir_;
  Child child_;
  uint16_t port_ = 0;
};

// Passes bytes between a client and 127.0.0.1:`to` and keeps every byte that
// crossed, both ways, for the test to search.
class RecordingProxy {
 public:
  // When listening fails, port() stays 0 and no thread is started, which the destructor allows for
  // with joinable().
  explicit RecordingProxy(uint16_t to) : to_(to) {
    listener_ = ListenOnLoopback(8, &port_);
    if (listener_ < 0) return;
    // Started in the body, when all members exist. As an initialiser of thread_ it could reach
    // mutex_ and recorded_, which are declared later, before they are constructed.
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingProxy() {
    // Run notices the flag within one poll timeout of 20 ms. The join comes before the close,
    // because the thread still polls the listener.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  std::string Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }

 private:
  void Run() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    while (!stop_) {
      // Rebuilt on each turn, since pairs come and go. Entry 0 is the listener; pair i has its
      // client at 1 + 2i and its server at 2 + 2i.
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (auto& [c, s] : pairs) {
        fds.push_back({c, POLLIN, 0});
        fds.push_back({s, POLLIN, 0});
      }
      // A timeout returns 0 and leads back to the test of stop_.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A client is kept only with a server connection behind it; otherwise both descriptors are
        // closed and the client sees its connection end.
        if (c != -1 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
          pairs.emplace_back(c, s);
        } else {
          if (c != -1) close(c);
          close(s);
        }
        // Starts over because fds no longer matches pairs. With one pair before the accept, fds
        // has 3 entries, and the new pair at i = 1 would read fds[3], past the end. Data already
        // waiting is reported again by the next poll.
        continue;
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        bool done = false;
        for (int side = 0; side < 2 && !done; ++side) {
          const pollfd& p = fds[1 + 2 * i + static_cast<size_t>(side)];
          // Any event leads to recv, not just POLLIN: after a hang-up or an error recv returns 0
          // or -1, which ends the pair below.
          if (p.revents == 0) continue;
          int from = side == 0 ? pairs[i].first : pairs[i].second;
          int into = side == 0 ? pairs[i].second : pairs[i].first;
          char chunk[16384];
          ssize_t n = recv(from, chunk, sizeof(chunk), 0);
          if (n > 0) {
            // Recorded before it is passed on: the client may be done and read the
            // record as soon as the bytes reach it.
            std::lock_guard<std::mutex> lock(mutex_);
            recorded_.append(chunk, static_cast<size_t>(n));
          }
          // The test of n comes first, so send does not run with a zero or negative length.
          // MSG_NOSIGNAL turns a vanished receiver into an error instead of a SIGPIPE that would
          // kill the test program. A partial send counts as failure too.
          if (n <= 0 || send(into, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            done = true;
            break;
          }
        }
        if (done) {
          close(pairs[i].first);
          close(pairs[i].second);
          // Erasing shifts the later pairs while fds keeps its old order, so the loop has to stop
          // here and poll again.
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    // Connections still open when the proxy is stopped are closed by the thread that owns them.
    for (auto& [c, s] : pairs) {
      close(c);
      close(s);
    }
  }

  uint16_t to_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor and read by the proxy thread without the mutex, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string recorded_;
};

// The sample farm as the driver hands it over (code page 1252).
const char kServers[] = "SRV-ALPHA\nSRV-BRAVO\nSRV-CHARLIE\nSRV-DELTA\nSRV-ECHO\n";
// The names include the characters XML has to escape and one beyond ASCII. The space after \xE9
// matters: a hex escape takes in all the hex digits that follow it.
const char kApps[] =
    "Word Processor\nSpreadsheet\nMail & Calendar\nR&D Tools\nBuild <Nightly>\nTom's Planner\n"
    "Caf\xE9 Menu\nPayroll 2024\nLedger \"Classic\"\nCustomer Portal\nInventory\nTerminal\n"
    "Calculator\n";
const char kFarms[] = "Headquarters\nBranch Offices\n";
// The prefix gives the kind of session, 1 for an application and 2 for a server; the xmlenum
// program prints the same entries with "app: " and "server: ".
const char kSessions[] = "1:Word Processor\n1:R&D Tools\n2:SRV-BRAVO\n";

// The driver loaded in this process, on the host library's tables with TLS on.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or failed assertion leaves SetUp early, but TearDown still runs, so it has to cope
    // with a null handle and a null table.
    if (!xmlenum_host_tls_available()) GTEST_SKIP() << "the host library has no TLS";
    if (!Installed(kNginx)) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(Certificates::Get().ok()) << Certificates::Get().error();
    handle_ = dlopen(XMLENUM_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    void* symbol = dlsym(handle_, "Load");
    ASSERT_NE(symbol, nullptr);
    // Copies the address into the function pointer, which avoids a direct cast from an object
    // pointer to a function pointer.
    std::memcpy(&load_, &symbol, sizeof(load_));
    // Each test starts with localhost as the one remembered host. Tests about bare addresses
    // forget it again.
    xmlenum_host_forget_names();
    ASSERT_GE(xmlenum_host_remember_host("localhost"), 1);
  }
  void TearDown() override {
    // Comes first because it calls through the procedure table into the library, which dlclose at
    // the end may unmap.
    CloseDriver();
    xmlenum_host_close_all();
    xmlenum_host_forget_names();
    // Puts the host library back to its set-up without TLS, so the options of one test do not
    // carry over to the next.
    xmlenum_host_setup(nullptr);
    if (handle_ != nullptr) dlclose(handle_);
  }

  // The host library with TLS, trusting the test CA unless `caFile` says otherwise.
  int SetUpTls(bool insecure = false, const std::string& caFile = "") {
    // Kept in a member, so the path passed to the library as a bare pointer remains valid after
    // this function returns.
    ca_ = caFile.empty() ? Certificates::Get().Path("ca.pem") : caFile;
    XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
    options.tls = 1;
    options.ca_file = ca_.c_str();
    options.insecure = insecure ? 1 : 0;
    options.connect_timeout_ms = 5000;
    return xmlenum_host_setup(&options);
  }
  // Loads and opens the driver on `servers`; the Open result.
  uint32_t OpenDriver(const std::vector<std::string>& servers) {
    // Clears the context on each call, so a test can go through Load and Open again after
    // CloseDriver. Calling it twice without that would lose the first table and its driver data.
    std::memset(&context_, 0, sizeof(context_));
    context_.HostServicesPointer = xmlenum_host_services();
    // A failed Load is reported as 1, so callers that expect 0 need no separate check.
    if (load_(&context_) != 0 || context_.ProcedureTable == nullptr) return 1;
    table_ = context_.ProcedureTable;
    // The zeroing ends each entry: strncpy copies at most 64 of the 65 bytes, so the last one
    // stays NUL. It also leaves unused slots empty. Servers after the fifteenth are ignored.
    std::memset(entries_, 0, sizeof(entries_));
    for (size_t i = 0; i < servers.size() && i < 15; ++i)
      std::strncpy(entries_[i], servers[i].c_str(), sizeof(entries_[i]) - 1);
    std::memset(&parameters_, 0, sizeof(parameters_));
    parameters_.PrimaryServer = entries_[0];
    parameters_.ServerListData = entries_[0];
    parameters_.ReceiveTimeout = 5000;
    uint16_t size = 0;
    uint32_t code = table_->Open(context_.DriverDataPointer, &parameters_, &size);
    // Remembered so that CloseDriver skips Close when Open failed, while Unload still runs.
    opened_ = code == 0;
    return code;
  }
  void CloseDriver() {
    if (table_ == nullptr) return;
    if (opened_) table_->Close(context_.DriverDataPointer);
    table_->Unload(context_.DriverDataPointer, &context_);
    // Makes a second call do nothing, so a test may close the driver itself and TearDown can still
    // call this.
    table_ = nullptr;
    opened_ = false;
  }
  // One list, one name a line; "failed N" on failure.
  std::string List(uint16_t kind, uint8_t flags = 0, const char* client = nullptr) {
    EnumRequest request{};
    request.Kind = kind;
    request.Flags = flags;
    request.ClientName = client;
    uint16_t size = 0;
    uint32_t code = table_->Enumerate(context_.DriverDataPointer, &request, &size);
    if (code != 0) return "failed " + std::to_string(code);
    std::string names;
    // Walks NUL-terminated names up to the empty one that ends the list: "A\0B\0\0" becomes
    // "A\nB\n". The names are copied out before FreeResult gives the buffer back.
    for (const char* p = request.Result; *p != '\0'; p += std::strlen(p) + 1)
      names += p + std::string("\n");
    table_->FreeResult(context_.DriverDataPointer, &request);
    return names;
  }
  // The host library's record of its connection attempts, in order. Several tests take back() of
  // the result, so they need an enumeration to have run first.
  static std::vector<XmlenumHostAttempt> Attempts() {
    std::vector<XmlenumHostAttempt> list(xmlenum_host_attempt_count());
    for (size_t i = 0; i < list.size(); ++i) {
      // The structure's size is filled in before the library is asked to write to it.
      list[i].size = sizeof(list[i]);
      EXPECT_EQ(xmlenum_host_attempt(i, &list[i]), 0);
    }
    return list;
  }
  bool StartDirectory(DirectoryProgram* directory, std::vector<std::string> options = {}) {
    options.insert(options.begin(), "--quiet");
    return directory->Start(XMLENUM_DIRECTORY_PATH, kFarm, options);
  }

  void* handle_ = nullptr;
  LoadProc load_ = nullptr;
  LoadContext context_{};
  const XmlenumProcedureTable* table_ = nullptr;
  // Members like parameters_, which points into this array, so both live as long as the opened
  // driver.
  char entries_[15][65];
  OpenParameters parameters_;
  bool opened_ = false;
  std::string ca_;
};

struct FramingCase {
  const char* label;
  std::vector<std::string> options;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be shown
// as raw bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.label; }

class TlsFramingTest : public TlsTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(TlsFramingTest, EveryListClassThroughNginx) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory, GetParam().options));
  TlsFront front;
  std::string error;
  ASSERT_TRUE(front.Start(directory.port(), {{"good", 0}}, &error)) << error;
  // Set up before the driver is opened, so the connections it makes already use TLS.
  ASSERT_EQ(SetUpTls(), 0) << xmlenum_host_last_failure();
  ASSERT_EQ(OpenDriver({"localhost:" + std::to_string(front.port("good"))}), 0u);
  EXPECT_EQ(List(EnumKindServerOrApp), kServers);
  EXPECT_EQ(List(EnumKindServerOrApp, EnumFlagApps), kApps);
  EXPECT_EQ(List(EnumKindServerFarm), kFarms);
  EXPECT_EQ(List(EnumKindDiscSession, 0, "WORKSTATION-12"), kSessions);
  std::vector<XmlenumHostAttempt> attempts = Attempts();
  ASSERT_FALSE(attempts.empty());
  // Checks each recorded attempt and not just the last, so one connection that was made
  // differently is enough to fail the test.
  for (const XmlenumHostAttempt& a : attempts) {
    EXPECT_EQ(a.tls, XMLENUM_HOST_TLS_ESTABLISHED) << a.tls_detail;
    // rfind with position 0 is a test for a prefix. It accepts both TLS 1.2 and TLS 1.3, the two
    // versions the front offers.
    EXPECT_EQ(std::string(a.tls_protocol).rfind("TLSv1.", 0), 0u) << a.tls_protocol;
    EXPECT_STRNE(a.tls_cipher, "");
    EXPECT_STREQ(a.tls_subject, "CN=good.test");
    EXPECT_STREQ(a.tls_checked_as, "localhost");
    EXPECT_EQ(a.status_code, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, TlsFramingTest,
                         ::testing::Values(FramingCase{"length", {"--framing", "length"}},
                                           FramingCase{"chunked_7", {"--framing", "chunked:7"}},
                                           FramingCase{"chunked_1", {"--framing", "chunked:1"}},
                                           FramingCase{"closing", {"--close"}}),
                         [](const ::testing::TestParamInfo<FramingCase>& param) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, hence labels such as "chunked_7".
                           return std::string(param.param.label);
                         });

// The service names another address; the driver moves there, again over TLS and
// verified against what the host knows of that address.
TEST_F(TlsTest, NegotiationNamingAnotherAddress) {
  // Picked here instead of by the front, because the directory has to be told the address at its
  // start, before the front exists.
  uint16_t named = FreeLoopbackPort();
  ASSERT_NE(named, 0);
  std::string moved = "127.0.0.2:" + std::to_string(named);
  struct Case {
    const char* label;
    const char* certificate;  // on the named address
    const char* name;         // the host's name for 127.0.0.2, or null
    XmlenumHostTls tls;
    const char* checkedAs;
  } cases[] = {
      {"untrusted_there", "untrusted", nullptr, XMLENUM_HOST_TLS_UNTRUSTED, "127.0.0.2"},
      {"by_address", "good", nullptr, XMLENUM_HOST_TLS_ESTABLISHED, "127.0.0.2"},
      {"by_name", "good", "localhost", XMLENUM_HOST_TLS_ESTABLISHED, "localhost"},
      {"wrong_name_there", "wrong", "localhost", XMLENUM_HOST_TLS_NAME_MISMATCH, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DirectoryProgram directory;
    ASSERT_TRUE(StartDirectory(&directory, {"--address", "dot:" + moved}));
    TlsFront front;
    std::string error;
    ASSERT_TRUE(front.Start(directory.port(),
                            {{"good", 0}, {std::string(c.certificate) + "@127.0.0.2", named}},
                            &error))
        << error;
    const uint8_t second[4] = {127, 0, 0, 2};
    if (c.name != nullptr) {
      // Gives the second address a name. With it the certificate is checked against that name; in
      // the cases without one it is checked against 127.0.0.2.
      ASSERT_EQ(xmlenum_host_remember_name(second, c.name), 0);
    }
    ASSERT_EQ(SetUpTls(), 0);
    ASSERT_EQ(OpenDriver({"localhost:" + std::to_string(front.port("good"))}), 0u);
    std::string names = List(EnumKindServerFarm);
    EXPECT_EQ(names, c.tls == XMLENUM_HOST_TLS_ESTABLISHED ? kFarms : "failed 1034");
    // The last attempt is the one to the named address, as the check of peer confirms.
    XmlenumHostAttempt last = Attempts().back();
    EXPECT_STREQ(last.peer, moved.c_str());
    EXPECT_EQ(last.tls, c.tls) << last.tls_detail;
    EXPECT_STREQ(last.tls_checked_as, c.checkedAs);
    // SetUp and TearDown run once per test, not once per case, so each pass restores the starting
    // state itself: the driver closed and localhost the one known name.
    CloseDriver();
    xmlenum_host_forget_names();
    ASSERT_GE(xmlenum_host_remember_host("localhost"), 1);
  }
}

struct FailureCase {
  const char* label;
  const char* server;  // the front's listener; "psk" or "old" for a RefusingServer
  bool named;          // the entry is "localhost" (else 127.0.0.1 with no name known)
  XmlenumHostTls tls;
  const char* message;  // found in the host library's account of the failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class TlsFailureTest : public TlsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TlsFailureTest, EachFailureIsToldApart) {
  const FailureCase& c = GetParam();
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory));
  TlsFront front;
  RefusingServer refusing;
  std::string error;
  uint16_t port;
  // These two kinds run without nginx. The other values of server name one of its listeners.
  if (std::string(c.server) == "psk" || std::string(c.server) == "old") {
    ASSERT_TRUE(refusing.Start(c.server, &error)) << error;
    port = refusing.port();
  } else {
    ASSERT_TRUE(front.Start(directory.port(), {{c.server, 0}}, &error)) << error;
    port = front.port(c.server);
  }
  // SetUp has made localhost known, so an unnamed case has to remove it, or the address would
  // still be checked under that name.
  if (!c.named) xmlenum_host_forget_names();
  ASSERT_EQ(SetUpTls(), 0);
  std::string host = c.named ? "localhost" : "127.0.0.1";
  // Open succeeds whatever the server is like; the TLS failure appears with the enumeration.
  ASSERT_EQ(OpenDriver({host + ":" + std::to_string(port)}), 0u);
  // The driver reports the same code for all these failures, which is why the cases are told apart
  // through the host library's attempt record.
  EXPECT_EQ(List(EnumKindServerFarm), "failed 1034");
  std::vector<XmlenumHostAttempt> attempts = Attempts();
  ASSERT_FALSE(attempts.empty());
  const XmlenumHostAttempt& a = attempts.back();
  EXPECT_EQ(a.outcome, XMLENUM_HOST_TLS_FAILED) << xmlenum_host_outcome_text(a.outcome);
  EXPECT_EQ(a.tls, c.tls) << xmlenum_host_tls_text(a.tls) << ": " << a.tls_detail;
  EXPECT_EQ(a.bytes_sent, 0u);  // no request went out
  std::string where = "127.0.0.1:" + std::to_string(port);
  if (c.named) where = "localhost (" + where + ")";
  std::string message = c.message;
  // PEER stands for the peer text, whose port is known only at run time. A message without it,
  // such as that of expired_unnamed, is searched for as it is.
  size_t at = message.find("PEER");
  if (at != std::string::npos) message.replace(at, 4, where);
  EXPECT_NE(std::string(xmlenum_host_last_failure()).find(message), std::string::npos)
      << xmlenum_host_last_failure();
  EXPECT_NE(std::string(a.failure).find(message), std::string::npos) << a.failure;
}

// Reasons such as "unable to get local issuer certificate" and "sslv3 alert handshake failure" are
// OpenSSL's own wording, so a library that phrases them differently changes what has to be
// expected here.
INSTANTIATE_TEST_SUITE_P(
    Verification, TlsFailureTest,
    ::testing::Values(
        FailureCase{"untrusted_issuer", "untrusted", true, XMLENUM_HOST_TLS_UNTRUSTED,
                    "certificate of PEER is not trusted: unable to get local issuer certificate"},
        FailureCase{"name_mismatch", "wrong", true, XMLENUM_HOST_TLS_NAME_MISMATCH,
                    "certificate of PEER does not match the name localhost"},
        FailureCase{"address_mismatch", "wrong", false, XMLENUM_HOST_TLS_NAME_MISMATCH,
                    "certificate of PEER does not match the address 127.0.0.1 (no name is known "
                    "for it)"},
        FailureCase{"expired", "expired", true, XMLENUM_HOST_TLS_EXPIRED,
                    "certificate of PEER has expired"},
        FailureCase{"expired_unnamed", "expired", false, XMLENUM_HOST_TLS_EXPIRED,
                    "has expired (checked against the address: no name is known for it)"},
        FailureCase{"handshake_refused", "psk", true, XMLENUM_HOST_TLS_REFUSED,
                    "TLS handshake with PEER refused: sslv3 alert handshake failure"},
        FailureCase{"below_tls_1_2", "old", true, XMLENUM_HOST_TLS_REFUSED,
                    "TLS handshake with PEER refused: tlsv1 alert protocol version"},
        FailureCase{"plain_http", "plain", true, XMLENUM_HOST_TLS_NOT_TLS,
                    "PEER answered in plain HTTP, not TLS (HTTP/1.1 400 Bad Request)"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
      return std::string(param.param.label);
    });

// A name goes out as SNI, so a server with a certificate per name shows the right
// one; an address does not, and gets the server's default.
TEST_F(TlsTest, NamesAreSentAsSni) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory));
  TlsFront front;
  std::string error;
  ASSERT_TRUE(front.Start(directory.port(), {{"sni", 0}}, &error)) << error;
  ASSERT_EQ(SetUpTls(), 0);
  ASSERT_EQ(OpenDriver({"localhost:" + std::to_string(front.port("sni"))}), 0u);
  EXPECT_EQ(List(EnumKindServerFarm), kFarms);
  EXPECT_STREQ(Attempts().back().tls_subject, "CN=good.test");
  CloseDriver();
  // The same listener again, now by address with no name known. The TLS set-up is still in force,
  // so what changes is the missing name in the hello.
  xmlenum_host_forget_names();
  ASSERT_EQ(OpenDriver({"127.0.0.1:" + std::to_string(front.port("sni"))}), 0u);
  EXPECT_EQ(List(EnumKindServerFarm), "failed 1034");
  XmlenumHostAttempt last = Attempts().back();
  EXPECT_EQ(last.tls, XMLENUM_HOST_TLS_NAME_MISMATCH);
  EXPECT_STREQ(last.tls_subject, "CN=wrong.test");  // the default server's
}

// An address with no name is verified against the address itself.
TEST_F(TlsTest, AddressWithoutANameIsVerifiedAgainstTheAddress) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory));
  TlsFront front;
  std::string error;
  ASSERT_TRUE(front.Start(directory.port(), {{"good", 0}}, &error)) << error;
  xmlenum_host_forget_names();
  ASSERT_EQ(SetUpTls(), 0);
  ASSERT_EQ(OpenDriver({"127.0.0.1:" + std::to_string(front.port("good"))}), 0u);
  EXPECT_EQ(List(EnumKindServerFarm), kFarms);
  EXPECT_STREQ(Attempts().back().tls_checked_as, "127.0.0.1");
}

// Insecure takes any certificate, never silently: a warning on stderr each time.
TEST_F(TlsTest, InsecureAcceptsAnyCertificateAndWarns) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory));
  TlsFront front;
  std::string error;
  ASSERT_TRUE(front.Start(directory.port(), {{"untrusted", 0}}, &error)) << error;
  TempDir temp;
  std::string errPath = temp.path() + "/stderr";
  // Empties the buffer first, so earlier output goes to the real stderr and not into the file.
  std::fflush(stderr);
  int saved = dup(2);
  int file = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, 2);
  int result = SetUpTls(true);
  // Flushed before descriptor 2 is restored, or a buffered warning would miss the file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  // Asserted after stderr is back: a failing ASSERT returns at once and would otherwise leave the
  // rest of the run writing to the file.
  ASSERT_EQ(result, 0);
  EXPECT_NE(FileText(errPath).find("warning: TLS certificates are not verified"),
            std::string::npos);
  ASSERT_EQ(OpenDriver({"localhost:" + std::to_string(front.port("untrusted"))}), 0u);
  EXPECT_EQ(List(EnumKindServerFarm), kFarms);
  XmlenumHostAttempt a = Attempts().back();
  EXPECT_EQ(a.tls, XMLENUM_HOST_TLS_ESTABLISHED);
  // Empty because no name or address was checked.
  EXPECT_STREQ(a.tls_checked_as, "");
}

// The system's store does not know the test CA, and a CA file that is not one
// fails the set-up with a reason.
TEST_F(TlsTest, TrustComesFromTheStoreOrTheCaFile) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory));
  TlsFront front;
  std::string error;
  ASSERT_TRUE(front.Start(directory.port(), {{"good", 0}}, &error)) << error;
  // Filled in by hand because SetUpTls supplies the test CA when no file is given; here ca_file
  // stays unset.
  XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
  options.tls = 1;
  ASSERT_EQ(xmlenum_host_setup(&options), 0) << xmlenum_host_last_failure();
  ASSERT_EQ(OpenDriver({"localhost:" + std::to_string(front.port("good"))}), 0u);
  EXPECT_EQ(List(EnumKindServerFarm), "failed 1034");
  EXPECT_EQ(Attempts().back().tls, XMLENUM_HOST_TLS_UNTRUSTED);
  CloseDriver();

  // A file that exists but holds just a subjectAltName line, so the set-up fails over its content
  // and not over a missing path.
  std::string notCa = Certificates::Get().Path("good.ext");
  options.ca_file = notCa.c_str();
  EXPECT_EQ(xmlenum_host_setup(&options), -1);
  EXPECT_NE(std::string(xmlenum_host_last_failure()).find("cannot use the CA file " + notCa),
            std::string::npos)
      << xmlenum_host_last_failure();
}

// Every byte between the driver and nginx, both ways: the names arrive, and none
// of them, nor any of the protocol's words, crossed the socket in the clear. The
// same recorder in front of the plain service sees them all.
TEST_F(TlsTest, NoPlaintextCrossesTheSocket) {
  DirectoryProgram directory;
  ASSERT_TRUE(StartDirectory(&directory));
  TlsFront front;
  std::string error;
  ASSERT_TRUE(front.Start(directory.port(), {{"good", 0}}, &error)) << error;
  const char* words[] = {"SRV-ALPHA", "Headquarters", "Word Processor", "TarvoProtocol",
                         "Qalmo",     "POST",         "HTTP/1.1",       "localhost"};
  {
    RecordingProxy proxy(front.port("good"));
    ASSERT_EQ(SetUpTls(), 0);
    // The driver connects to the recorder's port, but the certificate is still accepted: it is
    // checked against the host name, and the port plays no part.
    ASSERT_EQ(OpenDriver({"localhost:" + std::to_string(proxy.port())}), 0u);
    EXPECT_EQ(List(EnumKindServerOrApp), kServers);
    EXPECT_EQ(List(EnumKindServerFarm), kFarms);
    EXPECT_EQ(List(EnumKindServerOrApp, EnumFlagApps), kApps);
    CloseDriver();
    xmlenum_host_close_all();
    // A copy taken after the driver and its sockets are closed, so no further request can add to
    // it.
    std::string wire = proxy.Recorded();
    // Guards against an empty record, in which the searches below would find nothing and pass.
    EXPECT_GT(wire.size(), 1000u);
    for (const char* word : words) {
      // SNI carries the server's name in the clear, as every TLS client sends it.
      if (std::string(word) == "localhost") continue;
      EXPECT_EQ(wire.find(word), std::string::npos) << word;
    }
  }
  RecordingProxy plain(directory.port());
  // Turns TLS off, so the same driver speaks plain HTTP to the service.
  ASSERT_EQ(xmlenum_host_setup(nullptr), 0);
  ASSERT_EQ(OpenDriver({"localhost:" + std::to_string(plain.port())}), 0u);
  EXPECT_EQ(List(EnumKindServerFarm), kFarms);
  CloseDriver();
  xmlenum_host_close_all();
  std::string wire = plain.Recorded();
  // Proves that the recorder does show these words when they are sent in the clear; without that,
  // their absence above would mean little.
  for (const char* word : {"Headquarters", "TarvoProtocol", "POST"})
    EXPECT_NE(wire.find(word), std::string::npos) << word;
}

// --- The xmlenum program with --tls ---

#if defined(XMLENUM_HOST_PATH)

struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not end by itself
  std::string out;
  std::string err;
};

// Runs the program to its end and collects its exit status and both streams. The status stays -1
// if it could not be started, ran too long or was ended by a signal.
ProgramRun RunXmlenum(const std::vector<std::string>& arguments) {
  ProgramRun run;
  TempDir temp;
  std::vector<std::string> argv = {XMLENUM_HOST_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Child child;
  if (!child.Start(argv, temp.path() + "/stderr")) return run;
  std::string line;
  while (child.ReadLine(std::chrono::seconds(60), &line)) run.out += line + "\n";
  int status = 0;
  if (child.Wait(std::chrono::seconds(60), &status) && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  // Read before returning, while the temporary directory still exists.
  run.err = FileText(temp.path() + "/stderr");
  return run;
}

// The sample farm as xmlenum prints it (UTF-8).
const char kAppsText[] =
    "Word Processor\nSpreadsheet\nMail & Calendar\nR&D Tools\nBuild <Nightly>\nTom's Planner\n"
    "Caf\xC3\xA9 Menu\nPayroll 2024\nLedger \"Classic\"\nCustomer Portal\nInventory\nTerminal\n"
    "Calculator\n";

#if defined(XMLENUM_TEST_HAVE_OPENSSL)

// A TLS server of the test's own for what nginx does not do, one connection at a
// time, each met the same way (`kind`):
//   "answer": the handshake, the request, then `answer` and silence;
//   "alert": the handshake, the request, then an alert in the clear, outside the session;
//   "certificate": the handshake with the certificate `certificate`;
//   "silent": takes the hello and answers nothing;
//   "bytes": answers the hello with `answer` in the clear, then silence.
class ScriptedTlsPeer {
 public:
  ScriptedTlsPeer(std::string kind, std::string answer, std::string certificate = "good")
      : kind_(std::move(kind)), answer_(std::move(answer)), certificate_(std::move(certificate)) {}
  ~ScriptedTlsPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  bool Start() {
    const Certificates& certs = Certificates::Get();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_file(ctx_, certs.Path(certificate_ + ".pem").c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.Path(certificate_ + ".key").c_str(),
                                    SSL_FILETYPE_PEM) != 1)
      return false;
    listener_ = ListenOnLoopback(8, &port_);
    if (listener_ < 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  uint16_t port() const { return port_; }

 private:
  bool Readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) == 1;
  }
  // Until the client goes or the test ends, whatever it sends.
  void Hold(int fd) {
    while (!stop_) {
      if (!Readable(fd)) continue;
      char chunk[4096];
      if (recv(fd, chunk, sizeof(chunk), 0) <= 0) return;
    }
  }
  // The request's head and its Content-Length body.
  bool ReadRequest(SSL* ssl) {
    std::string pending;
    for (;;) {
      size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = pending.find("Content-Length:");
        size_t body = at != std::string::npos ? std::strtoul(&pending[at + 15], nullptr, 10) : 0;
        if (pending.size() >= end + 4 + body) return true;
      }
      char chunk[4096];
      int n = SSL_read(ssl, chunk, sizeof(chunk));
      if (n <= 0) return false;
      pending.append(chunk, static_cast<size_t>(n));
    }
  }
  void Handle(int fd) {
    // A client that goes quiet cannot hold a blocking call past 10 s.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (kind_ == "silent") return Hold(fd);
    if (kind_ == "bytes") {
      char hello[4096];
      if (Readable(fd) || Readable(fd)) recv(fd, hello, sizeof(hello), 0);
      send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      return Hold(fd);
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 && kind_ != "certificate" && ReadRequest(ssl)) {
      if (kind_ == "answer") {
        SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
      } else {
        // A fatal alert record in the clear, where only the session's records belong.
        const char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
        send(fd, alert, sizeof(alert), MSG_NOSIGNAL);
      }
      Hold(fd);
    }
    SSL_free(ssl);
  }
  void Serve() {
    while (!stop_) {
      if (!Readable(listener_)) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Handle(fd);
      close(fd);
    }
  }

  std::string kind_;
  std::string answer_;
  std::string certificate_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct PeerCase {
  const char* label;
  const char* kind;  // of ScriptedTlsPeer
  std::string answer;
  std::string certificate;
  std::vector<std::string> arguments;  // before the server
  int status;
  std::string err;  // the whole of stderr, PEER the server as given and its address
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.label; }

class ScriptedTlsPeerTest : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    if (!xmlenum_host_tls_available()) GTEST_SKIP() << "the host library has no TLS";
    ASSERT_TRUE(Certificates::Get().ok()) << Certificates::Get().error();
  }
};

TEST_P(ScriptedTlsPeerTest, OutputAndExitCode) {
  const PeerCase& c = GetParam();
  ScriptedTlsPeer peer(c.kind, c.answer, c.certificate);
  ASSERT_TRUE(peer.Start());
  const std::string server = "localhost:" + std::to_string(peer.port());
  std::vector<std::string> arguments = {"--tls", "--cacert", Certificates::Get().Path("ca.pem")};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  arguments.insert(arguments.end(), {"-s", server, "farms"});
  ProgramRun run = RunXmlenum(arguments);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, "");
  std::string err = c.err;
  size_t at = err.find("PEER");
  if (at != std::string::npos)
    err.replace(at, 4, "localhost (127.0.0.1:" + std::to_string(peer.port()) + ")");
  EXPECT_EQ(run.err, err);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ScriptedTlsPeerTest,
    ::testing::Values(
        PeerCase{"stall_in_status_line",
                 "answer",
                 "HTT",
                 "good",
                 {"--timeout", "300"},
                 5,
                 "xmlenum: 1034 ResultFailed: the answer from PEER stopped at its start: no more "
                 "bytes within 300 ms (--timeout)\n"},
        PeerCase{"stall_in_status_line_max_time",
                 "answer",
                 "HTTP/1.1 404 Not",
                 "good",
                 {"--max-time", "1500"},
                 5,
                 "xmlenum: 1034 ResultFailed: the answer from PEER was not complete when "
                 "--max-time 1500 ms ran out\n"},
        PeerCase{"stall_after_status_line",
                 "answer",
                 "HTTP/1.1 500 Oops\r\n",
                 "good",
                 {"--max-time", "1500"},
                 6,
                 "xmlenum: 1034 ResultFailed: PEER answered \"HTTP/1.1 500 Oops\"\n"},
        PeerCase{"alert_after_handshake",
                 "alert",
                 "",
                 "good",
                 {},
                 12,
                 "xmlenum: 1034 ResultFailed: TLS with PEER failed after the handshake, while "
                 "receiving the answer: bad record type\n"},
        PeerCase{"huge_certificate",
                 "certificate",
                 "",
                 "huge",
                 {},
                 12,
                 "xmlenum: 1034 ResultFailed: TLS handshake with PEER failed: excessive message "
                 "size (a handshake message, such as the certificate chain, is larger than the "
                 "TLS library takes)\n"},
        PeerCase{"stall_in_handshake",
                 "silent",
                 "",
                 "good",
                 {"--timeout", "300"},
                 5,
                 "xmlenum: 1034 ResultFailed: TLS handshake with PEER timed out: no handshake "
                 "answer within 300 ms (--timeout)\n"},
        PeerCase{"few_bytes_not_tls",
                 "bytes",
                 "HI",
                 "good",
                 {"--timeout", "300"},
                 13,
                 "xmlenum: 1034 ResultFailed: PEER did not answer in TLS (leave out --tls for a "
                 "plain HTTP service)\n"},
        PeerCase{"plain_http_to_the_hello",
                 "bytes",
                 "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
                 "good",
                 {"--timeout", "300"},
                 13,
                 "xmlenum: 1034 ResultFailed: PEER answered in plain HTTP, not TLS (HTTP/1.1 400 "
                 "Bad Request) (leave out --tls for a plain HTTP service)\n"}),
    [](const ::testing::TestParamInfo<PeerCase>& param) { return std::string(param.param.label); });

#endif  // XMLENUM_TEST_HAVE_OPENSSL

// Tests the program as a child process, so the driver is not loaded here. One front offers all the
// listeners, and each test picks one through At.
class XmlenumTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xmlenum_host_tls_available()) GTEST_SKIP() << "the host library has no TLS";
    if (!Installed(kNginx)) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(Certificates::Get().ok()) << Certificates::Get().error();
    std::vector<std::string> options = {"--quiet"};
    ASSERT_TRUE(directory_.Start(XMLENUM_DIRECTORY_PATH, kFarm, options));
    std::string error;
    ASSERT_TRUE(front_.Start(
        directory_.port(),
        {{"good", 0}, {"untrusted", 0}, {"wrong", 0}, {"expired", 0}, {"plain", 0}}, &error))
        << error;
    ca_ = Certificates::Get().Path("ca.pem");
  }
  std::string At(const std::string& listener, const std::string& host = "localhost") {
    return host + ":" + std::to_string(front_.port(listener));
  }

  // Declared before front_, so nginx is stopped first and the service behind it afterwards.
  DirectoryProgram directory_;
  TlsFront front_;
  std::string ca_;
};

// The issue's own example, and the names by address.
TEST_F(XmlenumTlsTest, ListsThroughTls) {
  ProgramRun run =
      RunXmlenum({"--tls", "--cacert", ca_, "--server", At("good", "127.0.0.1"), "apps"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kAppsText);
  // A successful run without -v writes nothing to stderr, not even about TLS.
  EXPECT_EQ(run.err, "");
  run = RunXmlenum({"--tls", "--cacert", ca_, "-s", At("good"), "sessions", "WORKSTATION-12"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "app: Word Processor\napp: R&D Tools\nserver: SRV-BRAVO\n");
}

TEST_F(XmlenumTlsTest, VerboseShowsProtocolCipherAndCertificate) {
  ProgramRun run = RunXmlenum({"--tls", "--cacert", ca_, "-v", "-s", At("good"), "farms"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string where = "127.0.0.1:" + std::to_string(front_.port("good"));
  // Stops after "TLSv1." because either version the front offers may be chosen.
  EXPECT_NE(run.err.find("tls " + where + " -> TLSv1."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(", certificate CN=good.test, verified as localhost\n"), std::string::npos)
      << run.err;
}

struct CliFailure {
  const char* label;
  const char* listener;
  int status;
  const char* message;  // on stderr
};

void PrintTo(const CliFailure& c, std::ostream* os) { *os << c.label; }

class XmlenumTlsFailureTest : public XmlenumTlsTest,
                              public ::testing::WithParamInterface<CliFailure> {};

TEST_P(XmlenumTlsFailureTest, EachHasItsMessageAndExitStatus) {
  const CliFailure& c = GetParam();
  // Goes by the name localhost, which is why the peer text built below has the form with a name
  // and an address.
  ProgramRun run = RunXmlenum({"--tls", "--cacert", ca_, "-s", At(c.listener), "farms"});
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, "");
  std::string message = c.message;
  size_t at = message.find("PEER");
  if (at != std::string::npos)
    message.replace(at, 4, "localhost (127.0.0.1:" + std::to_string(front_.port(c.listener)) + ")");
  EXPECT_NE(run.err.find("xmlenum: 1034 ResultFailed: " + message), std::string::npos) << run.err;
}

// Each kind of TLS failure has its own exit status, although the driver's code is 1034 in all of
// them. Status 12, a refused handshake, is tested separately because it needs a RefusingServer.
INSTANTIATE_TEST_SUITE_P(
    Verification, XmlenumTlsFailureTest,
    ::testing::Values(
        CliFailure{"untrusted", "untrusted", 9,
                   "certificate of PEER is not trusted: unable to get local issuer certificate "
                   "(--cacert FILE names a CA to trust)"},
        CliFailure{"name_mismatch", "wrong", 10,
                   "certificate of PEER does not match the name localhost"},
        CliFailure{"expired", "expired", 11, "certificate of PEER has expired"},
        CliFailure{"plain_http", "plain", 13,
                   "PEER answered in plain HTTP, not TLS (HTTP/1.1 400 Bad Request) (leave out "
                   "--tls for a plain HTTP service)"}),
    [](const ::testing::TestParamInfo<CliFailure>& param) {
      return std::string(param.param.label);
    });

TEST_F(XmlenumTlsTest, RefusedHandshakeHasItsExitStatus) {
  RefusingServer refusing;
  std::string error;
  ASSERT_TRUE(refusing.Start("psk", &error)) << error;
  ProgramRun run = RunXmlenum(
      {"--tls", "--cacert", ca_, "-s", "localhost:" + std::to_string(refusing.port()), "farms"});
  EXPECT_EQ(run.status, 12) << run.err;
  EXPECT_NE(run.err.find("TLS handshake with localhost (127.0.0.1:" +
                         std::to_string(refusing.port()) + ") refused"),
            std::string::npos)
      << run.err;
}

// The plain sample service waits 10 s for a request and takes the hello for the start
// of one: --timeout ends the handshake, long before that service would.
TEST_F(XmlenumTlsTest, HandshakeWaitsAsLongAsTimeout) {
  ProgramRun run = RunXmlenum(
      {"--tls", "--cacert", ca_, "--timeout", "300", "-s", directory_.Server(), "farms"});
  // Status 5 marks the timeout and sets it apart from the refused handshake's 12.
  EXPECT_EQ(run.status, 5) << run.err;
  EXPECT_NE(run.err.find("TLS handshake with " + directory_.Server() +
                         " timed out: no handshake answer within 300 ms"),
            std::string::npos)
      << run.err;
}

// The service at 127.0.0.2 (its certificate for that address) names its server by DNS
// name, on another port; the driver resolves the name and moves to 127.0.0.1, whose
// certificate holds the name alone: it is checked against the name the service gave.
TEST(XmlenumTlsNameTest, CertificateCheckedAgainstTheNameTheServiceGives) {
  if (!xmlenum_host_tls_available()) GTEST_SKIP() << "the host library has no TLS";
  if (!Installed(kNginx)) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(Certificates::Get().ok()) << Certificates::Get().error();
  const uint16_t named = FreeLoopbackPort();
  ASSERT_NE(named, 0);
  DirectoryProgram directory;
  ASSERT_TRUE(directory.Start(XMLENUM_DIRECTORY_PATH, kFarm,
                              {"--quiet", "--address", "dns:localhost:" + std::to_string(named)}));
  TlsFront front;
  std::string error;
  ASSERT_TRUE(front.Start(directory.port(), {{"second@127.0.0.2", 0}, {"nameonly", named}}, &error))
      << error;
  const std::string first = "127.0.0.2:" + std::to_string(front.port("second@127.0.0.2"));
  const std::string ca = Certificates::Get().Path("ca.pem");
  ProgramRun run = RunXmlenum({"--tls", "--cacert", ca, "--dns", "-v", "-s", first, "farms"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Headquarters\nBranch Offices\n");
  EXPECT_NE(run.err.find("tls 127.0.0.1:" + std::to_string(named) + " -> "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("certificate CN=nameonly.test, verified as localhost"), std::string::npos)
      << run.err;
  // Asked for addresses, the service names 127.0.0.1 itself: no name, and the certificate
  // for the name alone does not match.
  run = RunXmlenum({"--tls", "--cacert", ca, "-s", first, "farms"});
  EXPECT_EQ(run.status, 10) << run.err;
  EXPECT_NE(run.err.find("does not match the address 127.0.0.1"), std::string::npos) << run.err;
}

TEST_F(XmlenumTlsTest, InsecureWarnsOnEveryRun) {
  // Run twice to show that accepting the certificate once does not silence the warning the next
  // time.
  for (int i = 0; i < 2; ++i) {
    ProgramRun run = RunXmlenum({"--tls", "--insecure", "-s", At("untrusted"), "farms"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Headquarters\nBranch Offices\n");
    // The warning has to be the very first output on stderr.
    EXPECT_EQ(run.err.rfind("xmlenum: warning: TLS certificates are not verified", 0), 0u)
        << run.err;
  }
}

TEST_F(XmlenumTlsTest, TlsOptionsOnTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    // Compared as a prefix, so the reason after "cannot use the CA file ...: " can vary. The first
    // three cases are errors in the options and give status 2; the last gets as far as the server
    // and gives 6.
    std::string err;  // the start of stderr
  } cases[] = {
      {{"--cacert", ca_, "-s", At("good"), "farms"}, 2, "xmlenum: --cacert goes with --tls\n"},
      {{"--insecure", "-s", At("good"), "farms"}, 2, "xmlenum: --insecure goes with --tls\n"},
      {{"--tls", "--cacert", "/nonexistent/ca.pem", "-s", At("good"), "farms"},
       2,
       "xmlenum: cannot use the CA file /nonexistent/ca.pem: "},
      // Without --tls the same listener is an HTTP server that does not understand.
      {{"-s", At("good"), "farms"}, 6, "xmlenum: "},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunXmlenum(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments[0] << ": " << run.err;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.arguments[0] << ": " << run.err;
  }
}

#endif  // XMLENUM_HOST_PATH

}  // namespace

#endif

// The xmlenum program through HTTP proxies on loopback: tinyproxy from Debian, with a
// configuration of the test's own, in front of the sample directory service (and of
// nginx terminating TLS in front of it), and a scripted proxy that fails in each way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_run.h"
#include "support/processes.h"

#if defined(XMLENUM_HOST_PATH) && defined(XMLENUM_DIRECTORY_PATH)

namespace {

using Clock = std::chrono::steady_clock;
using xmlenum::test::AcceptsConnections;
using xmlenum::test::Child;
using xmlenum::test::DirectoryProgram;
using xmlenum::test::FileText;
using xmlenum::test::FreeLoopbackPort;
using xmlenum::test::HostRun;
using xmlenum::test::ListenOnLoopback;
using xmlenum::test::RunHost;
using xmlenum::test::TempDir;
using xmlenum::test::WaitUntilListening;

const char kFarm[] = XMLENUM_SOURCE_DIR "/examples/farm.json";
const char kTinyproxy[] = "/usr/bin/tinyproxy";
const char kNginx[] = "/usr/sbin/nginx";
const char kOpenssl[] = "/usr/bin/openssl";
const char kFarmNames[] = "Headquarters\nBranch Offices\n";

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// tinyproxy in the foreground on a free loopback port, allowing 127.0.0.1 and
// CONNECT to the given ports only, with Basic credentials when given. Its log is
// its stderr, in its own directory.
class Tinyproxy {
 public:
  static bool Installed() { return access(kTinyproxy, X_OK) == 0; }

  bool Start(const std::vector<uint16_t>& connectPorts, const std::string& credentials,
             std::string* error) {
    port_ = FreeLoopbackPort();
    if (port_ == 0 || dir_.path().empty()) {
      *error = "no free port or directory";
      return false;
    }
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\n"
                       "MaxClients 16\nLogFile \"" +
                       Log() + "\"\n";
    for (uint16_t p : connectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
    if (!credentials.empty()) conf += "BasicAuth " + credentials + "\n";
    const std::string path = dir_.Write("tinyproxy.conf", conf);
    if (!child_.Start({kTinyproxy, "-d", "-c", path}, dir_.path() + "/stderr.log")) {
      *error = "could not start tinyproxy";
      return false;
    }
    if (!WaitUntilListening(port_, &child_)) {
      *error =
          "tinyproxy is not listening: " + FileText(Log()) + FileText(dir_.path() + "/stderr.log");
      return false;
    }
    return true;
  }
  uint16_t port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many tunnels it has made so far.
  size_t Tunnels() const { return Count(FileText(Log()), "Established connection to host"); }
  std::string Log() const { return dir_.path() + "/tinyproxy.log"; }

 private:
  TempDir dir_;  // before child_: removed only once tinyproxy has stopped
  Child child_;
  uint16_t port_ = 0;
};

// A proxy of the test's own: every connection gets the same treatment. It answers
// each request head with `answer` and closes, or (for an empty answer) accepts and
// says nothing until the client goes. The heads it read are kept.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string answer) : answer_(std::move(answer)) {
    listener_ = ListenOnLoopback(16, &port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  void Serve() {
    while (!stop_) {
      if (!Readable(listener_, 20)) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (answer_.empty()) {
        held_.push_back(fd);
        continue;
      }
      std::string head;
      char chunk[1024];
      for (int waits = 0; head.find("\r\n\r\n") == std::string::npos && waits < 500 && !stop_;
           ++waits) {
        if (!Readable(fd, 20)) continue;
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_ += head;
      }
      send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }

  std::string answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::mutex mutex_;
  std::string requests_;
  std::thread thread_;
};

// nginx terminating TLS on a free 127.0.0.1 port in front of the directory service,
// with a certificate for 127.0.0.1 made for the run; it is its own CA.
class TlsFront {
 public:
  static bool Installed() { return access(kNginx, X_OK) == 0 && access(kOpenssl, X_OK) == 0; }
  ~TlsFront() { child_.Stop(); }

  bool Start(uint16_t upstream, std::string* error) {
    const std::string& d = dir_.path();
    Child openssl;
    int status = 0;
    if (!openssl.Start(
            {kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", d + "/key.pem", "-out", Ca(), "-days", "2", "-subj",
             "/CN=directory.test", "-addext", "subjectAltName=IP:127.0.0.1"},
            d + "/openssl.log") ||
        !openssl.Wait(std::chrono::seconds(60), &status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      *error = "openssl: " + FileText(d + "/openssl.log");
      return false;
    }
    port_ = FreeLoopbackPort();
    std::string conf = "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " +
                       d + "/error.log;\n";
    if (geteuid() == 0) conf += "user root;\n";
    conf += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + kind + "_temp_path " + d + "/" + kind + "_temp;\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
            " ssl;\n    ssl_certificate " + Ca() + ";\n    ssl_certificate_key " + d +
            "/key.pem;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    location / {\n"
            "      proxy_pass http://127.0.0.1:" +
            std::to_string(upstream) +
            ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
            "    }\n  }\n}\n";
    const std::string confPath = dir_.Write("nginx.conf", conf);
    if (!child_.Start({kNginx, "-p", d + "/", "-c", confPath, "-e", d + "/error.log"},
                      d + "/stderr.log") ||
        !WaitUntilListening(port_, &child_)) {
      *error = "nginx: " + FileText(d + "/error.log") + FileText(d + "/stderr.log");
      return false;
    }
    return true;
  }
  uint16_t port() const { return port_; }
  std::string Ca() const { return dir_.path() + "/cert.pem"; }

 private:
  TempDir dir_;  // before child_: removed only once nginx has stopped
  Child child_;
  uint16_t port_ = 0;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.Start(XMLENUM_DIRECTORY_PATH, kFarm, {"--quiet"}));
    server_ = directory_.Server();
    dead_ = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  }
  DirectoryProgram directory_;
  std::string server_;  // "127.0.0.1:PORT" of the directory service
  std::string dead_;    // a proxy URL where nothing listens
};

// Which proxy a run takes, from the options and the variables, and whether it went
// through tinyproxy: a run that should not use a proxy gets a dead one to ignore.
TEST_F(ProxyTest, ListsThroughTinyproxyAsTheOptionsAndVariablesSay) {
  if (!Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start({directory_.port()}, "", &error)) << error;
  const std::string live = proxy.Url();
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    bool throughProxy;
  };
  const Case cases[] = {
      {"--proxy", {"--proxy", live}, {}, true},
      {"--proxy without a scheme", {"--proxy", live.substr(7)}, {}, true},
      {"http_proxy", {}, {"http_proxy=" + live}, true},
      {"all_proxy", {}, {"all_proxy=" + live}, true},
      {"--proxy before http_proxy", {"--proxy", live}, {"http_proxy=" + dead_}, true},
      {"--proxy \"\" turns the variables off", {"--proxy", ""}, {"http_proxy=" + dead_}, false},
      {"HTTP_PROXY is not read", {}, {"HTTP_PROXY=" + dead_}, false},
      {"https_proxy is for --tls", {}, {"https_proxy=" + dead_}, false},
      {"no_proxy by address", {}, {"http_proxy=" + dead_, "no_proxy=example.com,127.0.0.1"}, false},
      {"NO_PROXY *", {}, {"http_proxy=" + dead_, "NO_PROXY=*"}, false},
      {"--noproxy in place of no_proxy",
       {"--noproxy", "127.0.0.0/8"},
       {"http_proxy=" + dead_, "no_proxy=other"},
       false},
      {"--noproxy \"\" drops no_proxy",
       {"--noproxy", ""},
       {"http_proxy=" + live, "no_proxy=*"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = proxy.Tunnels();
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-s", server_, "farms"});
    const HostRun run = RunHost(arguments, c.environment);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, kFarmNames) << run;
    EXPECT_EQ(proxy.Tunnels() > before, c.throughProxy) << FileText(proxy.Log());
  }
  // A port the proxy does not CONNECT to: its 403 in words, and exit 14.
  DirectoryProgram other;
  ASSERT_TRUE(other.Start(XMLENUM_DIRECTORY_PATH, kFarm, {"--quiet"}));
  const HostRun refused = RunHost({"--proxy", live, "-s", other.Server(), "--json", "farms"});
  EXPECT_EQ(refused.status, 14) << refused;
  EXPECT_NE(refused.err.find("proxy " + live + " answered \"HTTP/1.1 403 "), std::string::npos)
      << refused;
  EXPECT_NE(refused.err.find("to CONNECT " + other.Server()), std::string::npos) << refused;
  EXPECT_NE(refused.out.find("\"exit\": 14, \"kind\": \"proxy\""), std::string::npos) << refused;
}

// Credentials from the URL, as tinyproxy checks them: none are its 407, wrong ones its
// 401, both a matter of credentials.
TEST_F(ProxyTest, TinyproxyWithBasicCredentials) {
  if (!Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start({directory_.port()}, "alice s3cret", &error)) << error;
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const HostRun good =
      RunHost({"-v", "--proxy", "http://alice:s3cret@" + at, "-s", server_, "farms"});
  EXPECT_EQ(good.status, 0) << good;
  EXPECT_EQ(good.out, kFarmNames);
  EXPECT_NE(good.err.find("proxy http://***@" + at + " (from --proxy)"), std::string::npos) << good;
  EXPECT_NE(good.err.find("> Proxy-Authorization: Basic ***"), std::string::npos) << good;
  EXPECT_EQ(good.err.find("s3cret"), std::string::npos) << good;
  EXPECT_EQ(good.err.find("YWxpY2U6czNjcmV0"), std::string::npos) << good;

  struct Case {
    const char* label;
    std::string url;
    const char* words;
  };
  const Case cases[] = {
      {"none", "http://" + at, " wants credentials: it answered \"HTTP/1.0 407 "},
      {"wrong", "http://alice:guess@" + at,
       " refused the credentials: it answered \"HTTP/1.0 401 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const HostRun run = RunHost({"--json", "-s", server_, "farms"}, {"http_proxy=" + c.url});
    EXPECT_EQ(run.status, 15) << run;
    EXPECT_NE(run.err.find(c.words), std::string::npos) << run;
    EXPECT_NE(run.err.find("(the proxy URL takes them: http://USER:PASSWORD@HOST:PORT)"),
              std::string::npos)
        << run;
    EXPECT_NE(run.out.find("\"exit\": 15, \"kind\": \"proxyauth\""), std::string::npos) << run;
    EXPECT_EQ(run.err.find("guess"), std::string::npos) << run;
  }
}

// TLS with the service through the tunnel: the certificate is the service's.
TEST_F(ProxyTest, TlsThroughTinyproxy) {
  if (!Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  if (!TlsFront::Installed()) GTEST_SKIP() << "nginx or openssl is not installed";
  TlsFront front;
  std::string error;
  ASSERT_TRUE(front.Start(directory_.port(), &error)) << error;
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start({front.port()}, "", &error)) << error;
  const std::string service = "127.0.0.1:" + std::to_string(front.port());
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    bool throughProxy;
  };
  const Case cases[] = {
      {"--proxy", {"--proxy", proxy.Url()}, {}, true},
      {"https_proxy", {}, {"https_proxy=" + proxy.Url(), "http_proxy=" + dead_}, true},
      {"HTTPS_PROXY", {}, {"HTTPS_PROXY=" + proxy.Url()}, true},
      {"http_proxy is for plain HTTP", {}, {"http_proxy=" + dead_}, false},
      {"no_proxy", {}, {"https_proxy=" + dead_, "no_proxy=127.0.0.1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = proxy.Tunnels();
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--tls", "--cacert", front.Ca(), "-s", service, "farms"});
    const HostRun run = RunHost(arguments, c.environment);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, kFarmNames) << run;
    EXPECT_EQ(proxy.Tunnels() > before, c.throughProxy) << FileText(proxy.Log());
  }
}

// Each way a proxy fails: its words, naming the proxy, and its exit status.
TEST_F(ProxyTest, AFailingProxyIsNamedWithItsOwnExitStatus) {
  struct Case {
    const char* label;
    const char* answer;  // "" stalls; null: nothing listens
    std::vector<std::string> options;
    int exit;
    const char* kind;
    std::string words;
  };
  const Case cases[] = {
      {"refused", nullptr, {}, 14, "proxy", "connection to proxy {proxy} refused (for {server})"},
      {"407",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       {},
       15,
       "proxyauth",
       "proxy {proxy} wants credentials: it answered \"HTTP/1.1 407 Proxy Authentication "
       "Required\" to CONNECT {server}"},
      {"403",
       "HTTP/1.1 403 Forbidden\r\n\r\n",
       {},
       14,
       "proxy",
       "proxy {proxy} answered \"HTTP/1.1 403 Forbidden\" to CONNECT {server}"},
      {"502",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
       {},
       14,
       "proxy",
       "proxy {proxy} answered \"HTTP/1.1 502 Bad Gateway\" to CONNECT {server}"},
      {"not HTTP",
       "hello\r\n\r\n",
       {},
       14,
       "proxy",
       "proxy {proxy} answered to CONNECT {server} with \"hello\", which is not HTTP"},
      {"stalls",
       "",
       {"--connect-timeout", "500"},
       5,
       "timeout",
       "no answer from proxy {proxy} to CONNECT {server} within 500 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<ScriptedProxy> scripted;
    std::string url = dead_;
    if (c.answer != nullptr) {
      scripted = std::make_unique<ScriptedProxy>(c.answer);
      url = scripted->Url();
    }
    std::string words = c.words;
    for (size_t at; (at = words.find("{proxy}")) != std::string::npos;) words.replace(at, 7, url);
    for (size_t at; (at = words.find("{server}")) != std::string::npos;)
      words.replace(at, 8, server_);
    std::vector<std::string> arguments = {"--json", "--proxy", url, "-s", server_, "farms"};
    arguments.insert(arguments.begin(), c.options.begin(), c.options.end());
    const HostRun run = RunHost(arguments);
    EXPECT_EQ(run.status, c.exit) << run;
    EXPECT_NE(run.err.find(words), std::string::npos) << words << "\n" << run;
    EXPECT_NE(
        run.out.find("\"exit\": " + std::to_string(c.exit) + ", \"kind\": \"" + c.kind + "\""),
        std::string::npos)
        << run;
  }
}

// The credentials go out as Basic, and -v shows them as *** only.
TEST_F(ProxyTest, CredentialsAreSentAsBasicAndTracedAsStars) {
  ScriptedProxy scripted("HTTP/1.1 403 Forbidden\r\n\r\n");
  const std::string url = "http://alice:s%40cret@" + scripted.Url().substr(7);
  const HostRun run = RunHost({"-v", "-s", server_, "farms"}, {"http_proxy=" + url});
  EXPECT_EQ(run.status, 14) << run;
  // "alice:s@cret"
  EXPECT_NE(scripted.Requests().find("CONNECT " + server_ + " HTTP/1.1\r\nHost: " + server_ +
                                     "\r\nProxy-Authorization: Basic YWxpY2U6c0BjcmV0\r\n\r\n"),
            std::string::npos)
      << scripted.Requests();
  EXPECT_NE(run.err.find("proxy http://***@127.0.0.1:"), std::string::npos) << run;
  EXPECT_NE(run.err.find("(from http_proxy)"), std::string::npos) << run;
  EXPECT_NE(run.err.find("> Proxy-Authorization: Basic ***"), std::string::npos) << run;
  for (const char* secret : {"alice", "cret", "YWxpY2U6c0BjcmV0"})
    EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << "\n" << run;
}

// A proxy URL that is none is a usage error, wherever it came from.
TEST_F(ProxyTest, AProxyThatIsNoUrlIsAUsageError) {
  const HostRun option = RunHost({"--proxy", "socks5://127.0.0.1:1080", "-s", server_, "farms"});
  EXPECT_EQ(option.status, 2) << option;
  EXPECT_NE(option.err.find("--proxy: proxy \"socks5://\" is not supported"), std::string::npos)
      << option;
  const HostRun variable =
      RunHost({"--tls", "-s", server_, "farms"}, {"https_proxy=http://p:99999"});
  EXPECT_EQ(variable.status, 2) << variable;
  EXPECT_NE(variable.err.find("https_proxy: proxy \"p:99999\" has no port from 1 to 65535"),
            std::string::npos)
      << variable;
}

}  // namespace

#endif

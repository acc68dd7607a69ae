// Connections through an HTTP proxy: the URL and no_proxy rules, and the tunnel
// through the socket table against a scripted proxy on loopback.
#include "hostlib/proxy.h"

#include <arpa/inet.h>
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
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.h"
#include "xmlenum/host_libraries.h"
#include "xmlenum/hostlib.h"

#if __has_include(<openssl/ssl.h>)
#include <openssl/ssl.h>
#define XMLENUM_TEST_HAVE_OPENSSL 1
#else
#define XMLENUM_TEST_HAVE_OPENSSL 0
#endif

namespace xmlenum::hostlib::proxy {
namespace {

using Clock = std::chrono::steady_clock;

struct UrlCase {
  const char* text;
  bool ok;
  const char* host;
  uint16_t port;
  bool credentials;
  const char* user;
  const char* password;
  const char* shown;  // or a piece of the error
};

TEST(ProxyUrlTest, FormsAndRefusals) {
  const UrlCase cases[] = {
      {"http://proxy.example:3128", true, "proxy.example", 3128, false, "", "",
       "http://proxy.example:3128"},
      {"proxy.example", true, "proxy.example", 1080, false, "", "", "http://proxy.example:1080"},
      {"HTTP://10.0.0.1:8080/", true, "10.0.0.1", 8080, false, "", "", "http://10.0.0.1:8080"},
      {"http://alice:s3cret@p:1", true, "p", 1, true, "alice", "s3cret", "http://***@p:1"},
      {"http://alice@p", true, "p", 1080, true, "alice", "", "http://***@p:1080"},
      {"http://a%40b:p%3Aw%25@p:2", true, "p", 2, true, "a@b", "p:w%", "http://***@p:2"},
      // The last @ ends the credentials.
      {"http://a@b:c@p:3", true, "p", 3, true, "a@b", "c", "http://***@p:3"},
      {"https://p:3128", false, "", 0, false, "", "", "\"https://\" is not supported"},
      {"socks5://p:1080", false, "", 0, false, "", "", "\"socks5://\" is not supported"},
      {"http://p:0", false, "", 0, false, "", "", "no port from 1 to 65535"},
      {"http://p:65536", false, "", 0, false, "", "", "no port from 1 to 65535"},
      {"http://p:", false, "", 0, false, "", "", "no port from 1 to 65535"},
      {"http://p:80x", false, "", 0, false, "", "", "no port from 1 to 65535"},
      {"http://p/path", false, "", 0, false, "", "", "no path"},
      {"http://[::1]:3128", false, "", 0, false, "", "", "IPv6"},
      {"http://", false, "", 0, false, "", "", "names no host"},
      {"http://u:p@", false, "", 0, false, "", "", "names no host"},
      {"http://pro xy:1", false, "", 0, false, "", "", "names no host"},
      {"http://u%4:p@h", false, "", 0, false, "", "", "% without two hex digits"},
  };
  for (const UrlCase& c : cases) {
    Url url;
    std::string error;
    const bool ok = ParseUrl(c.text, &url, &error);
    EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find(c.shown), std::string::npos) << c.text << ": " << error;
      EXPECT_NE(error.find("http://[USER:PASSWORD@]HOST[:PORT]"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.credentials, c.credentials) << c.text;
    EXPECT_EQ(url.user, c.user) << c.text;
    EXPECT_EQ(url.password, c.password) << c.text;
    EXPECT_EQ(Shown(url), c.shown) << c.text;
  }
}

TEST(NoProxyTest, NamesDomainsAddressesAndPrefixes) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  };
  const Case cases[] = {
      {"", "dir1", false},
      {"*", "dir1", true},
      {" * ", "10.1.2.3", true},
      // "*" counts as the whole list only.
      {"a.example,*", "dir1", false},
      {"dir1", "dir1", true},
      {"dir1", "DIR1.", true},
      {"DIR1", "dir1", true},
      {"dir1", "dir10", false},
      {"example.com", "dir1.example.com", true},
      {".example.com", "dir1.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com.", "a.example.com", true},
      {"a.example.com", "example.com", false},
      {"x, y ,dir1", "dir1", true},
      {"x y\tdir1", "dir1", true},
      {",,", "dir1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      // A name is matched as a name, an address as an address.
      {"127.0.0.1", "localhost", false},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.0/8", "127.4.5.6", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"10.1.0.0/16", "10.1.255.1", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"0.0.0.0/0", "192.168.1.1", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/8", "ten.example", false},
      {"256.0.0.1", "256.0.0.1", true},  // no address: compared as a name
  };
  for (const Case& c : cases)
    EXPECT_EQ(Exempt(c.list, c.host), c.exempt) << "\"" << c.list << "\" for " << c.host;
}

TEST(ProxyEnvironmentTest, TheVariablesCurlReads) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> environment;
    bool tls;
    const char* proxy;
    const char* variable;
  };
  const Case cases[] = {
      {"none", {}, false, "", ""},
      {"http_proxy for plain",
       {{"http_proxy", "a"}, {"https_proxy", "b"}},
       false,
       "a",
       "http_proxy"},
      {"https_proxy for TLS",
       {{"http_proxy", "a"}, {"https_proxy", "b"}},
       true,
       "b",
       "https_proxy"},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", "a"}}, false, "", ""},
      {"HTTPS_PROXY is", {{"HTTPS_PROXY", "c"}}, true, "c", "HTTPS_PROXY"},
      {"lower case first", {{"HTTPS_PROXY", "c"}, {"https_proxy", "b"}}, true, "b", "https_proxy"},
      {"http_proxy is not for TLS", {{"http_proxy", "a"}}, true, "", ""},
      {"all_proxy after", {{"all_proxy", "d"}, {"ALL_PROXY", "e"}}, true, "d", "all_proxy"},
      {"ALL_PROXY last", {{"ALL_PROXY", "e"}}, false, "e", "ALL_PROXY"},
      {"empty is unset", {{"http_proxy", ""}, {"all_proxy", "d"}}, false, "d", "all_proxy"},
  };
  for (const Case& c : cases) {
    auto lookup = [&c](const char* name) -> const char* {
      auto it = c.environment.find(name);
      return it == c.environment.end() ? nullptr : it->second.c_str();
    };
    std::string variable = "stale";
    EXPECT_EQ(FromEnvironment(c.tls, lookup, &variable), c.proxy) << c.label;
    EXPECT_EQ(variable, c.variable) << c.label;
  }
  const std::map<std::string, std::string> both = {{"no_proxy", "a"}, {"NO_PROXY", "b"}};
  auto lookup = [&both](const char* name) -> const char* {
    auto it = both.find(name);
    return it == both.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(NoProxyFromEnvironment(lookup), "a");
  EXPECT_EQ(NoProxyFromEnvironment([](const char* name) -> const char* {
              return std::strcmp(name, "NO_PROXY") == 0 ? "b" : nullptr;
            }),
            "b");
}

TEST(ProxyBasicTest, Base64OfTheCredentials) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("alice:s3cret"), "YWxpY2U6czNjcmV0");
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

// --- Through the socket table ---

const uint8_t kLoopback[4] = {127, 0, 0, 1};

template <typename T>
T SlotOf(const HostProc* table, int slot) {
  return reinterpret_cast<T>(table[slot]);
}

// A proxy of the test's own on 127.0.0.1 for one connection: it reads the request
// head, keeps it, then answers as told (after which it sends `after`, in the same
// segment), closes, holds the connection without a word, or relays to a port.
class ScriptedProxy {
 public:
  enum Kind { kAnswer, kClose, kStall, kRelay };
  ScriptedProxy(Kind kind, std::string answer, uint16_t relayTo = 0)
      : kind_(kind), answer_(std::move(answer)), relayTo_(relayTo) {
    listener_ = test::ListenOnLoopback(4, &port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::string request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

 private:
  // Up to 10 s in short polls; false once told to stop.
  bool WaitFor(int fd, short events) {
    for (int i = 0; i < 500 && !stop_; ++i) {
      pollfd p{fd, events, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Run() {
    if (!WaitFor(listener_, POLLIN)) return;
    const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer == -1) return;
    ++connections_;
    std::string head;
    char chunk[512];
    while (head.find("\r\n\r\n") == std::string::npos && WaitFor(peer, POLLIN)) {
      const ssize_t n = recv(peer, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      head.append(chunk, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = head;
    }
    if (kind_ == kAnswer || kind_ == kRelay)
      send(peer, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (kind_ == kStall || kind_ == kAnswer) {
      // Until the client closes.
      while (WaitFor(peer, POLLIN))
        if (recv(peer, chunk, sizeof(chunk), 0) <= 0) break;
    }
    if (kind_ == kRelay) Relay(peer);
    close(peer);
  }
  void Relay(int peer) {
    const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relayTo_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(target, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      char chunk[4096];
      for (int idle = 0; idle < 500 && !stop_;) {
        pollfd p[2] = {{peer, POLLIN, 0}, {target, POLLIN, 0}};
        if (poll(p, 2, 20) <= 0) {
          ++idle;
          continue;
        }
        idle = 0;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          const ssize_t n = recv(p[i].fd, chunk, sizeof(chunk), 0);
          done = n <= 0 || send(p[1 - i].fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (done) break;
      }
    }
    close(target);
  }

  Kind kind_;
  std::string answer_;
  uint16_t relayTo_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

// The tables set up with a proxy for each test, 127.0.0.1 remembered as
// "directory.local", the trace in a file.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = std::tmpfile();
    ASSERT_NE(trace_, nullptr);
    ASSERT_EQ(xmlenum_host_remember_name(kLoopback, "directory.local"), 0);
    sockets_ = xmlenum_host_socket_table();
  }
  void TearDown() override {
    xmlenum_host_close_all();
    xmlenum_host_forget_names();
    xmlenum_host_setup(nullptr);
    if (trace_ != nullptr) std::fclose(trace_);
  }
  bool Setup(const std::string& proxy, const char* noProxy = nullptr, uint32_t connectMs = 5000,
             bool tls = false, const char* ca = nullptr) {
    proxy_ = proxy;
    XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
    options.trace = trace_;
    options.connect_timeout_ms = connectMs;
    options.proxy = proxy_.c_str();
    options.no_proxy = noProxy;
    options.tls = tls ? 1 : 0;
    options.ca_file = ca;
    return xmlenum_host_setup(&options) == 0;
  }
  // A new socket connected to 127.0.0.1:port; -1 when the connect failed.
  int32_t Connect(uint16_t port) {
    const int32_t s = SlotOf<CreateSocketProc>(sockets_, SockSlotCreateSocket)(2, 1, 6);
    if (s < 0) return -1;
    uint8_t wire[16] = {2};
    const uint16_t p = htons(port);
    std::memcpy(wire + 2, &p, 2);
    std::memcpy(wire + 4, kLoopback, 4);
    if (SlotOf<ConnectSocketProc>(sockets_, SockSlotConnectSocket)(s, wire, 16) != 0) {
      SlotOf<CloseSocketProc>(sockets_, SockSlotCloseSocket)(s);
      return -1;
    }
    // Non-blocking from here, as the driver makes it.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
    return s;
  }
  int32_t LastError() {
    return SlotOf<GetLastSocketErrorProc>(sockets_, SockSlotGetLastSocketError)();
  }
  // Receives until `want` bytes are in, the peer closes, or 5 s pass.
  std::string ReceiveSome(int32_t s, size_t want) {
    std::string got;
    char buffer[256];
    for (auto end = Clock::now() + std::chrono::seconds(5);
         got.size() < want && Clock::now() < end;) {
      const int32_t n = SlotOf<ReceiveSocketProc>(sockets_, SockSlotReceiveSocket)(
          s, buffer, sizeof(buffer), 0, 0);
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || LastError() != SocketErrorWouldBlock) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return got;
  }
  static XmlenumHostAttempt LastAttempt() {
    XmlenumHostAttempt a;
    std::memset(&a, 0, sizeof(a));
    a.size = sizeof(a);
    const size_t count = xmlenum_host_attempt_count();
    EXPECT_GT(count, 0u);
    EXPECT_EQ(xmlenum_host_attempt(count == 0 ? 0 : count - 1, &a), 0);
    return a;
  }
  std::string TraceText() {
    std::fflush(trace_);
    std::rewind(trace_);
    std::string text;
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), trace_)) > 0) text.append(chunk, n);
    return text;
  }
  static std::string At(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

  const HostProc* sockets_ = nullptr;
  std::FILE* trace_ = nullptr;
  std::string proxy_;
};

TEST_F(TunnelTest, AskedByNameWithBasicCredentialsAndTheTunnelsFirstBytesKept) {
  // The service's first bytes come in the segment of the proxy's answer.
  ScriptedProxy proxy(ScriptedProxy::kAnswer,
                      "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nhello");
  ASSERT_TRUE(Setup("http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port())));
  const int32_t s = Connect(8080);
  ASSERT_GE(s, 0) << xmlenum_host_last_failure();
  EXPECT_EQ(proxy.request(),
            "CONNECT directory.local:8080 HTTP/1.1\r\nHost: directory.local:8080\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
  EXPECT_EQ(ReceiveSome(s, 5), "hello");
  const XmlenumHostAttempt a = LastAttempt();
  EXPECT_STREQ(a.peer, "127.0.0.1:8080");
  EXPECT_EQ(a.outcome, XMLENUM_HOST_OPEN);
  EXPECT_EQ(a.bytes_received, 5u);  // the proxy's head is not the service's answer
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("> CONNECT directory.local:8080 HTTP/1.1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("> Proxy-Authorization: Basic ***"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< HTTP/1.1 200 Connection established"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("s3cret"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("YWxpY2U6czNjcmV0"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("alice"), std::string::npos) << trace;
}

TEST_F(TunnelTest, AnAddressWithoutANameIsAskedForAsItself) {
  xmlenum_host_forget_names();
  ScriptedProxy proxy(ScriptedProxy::kAnswer, "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_TRUE(Setup(At(proxy.port())));
  ASSERT_GE(Connect(8443), 0) << xmlenum_host_last_failure();
  EXPECT_EQ(proxy.request(), "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n");
}

// What the driver sees of each way a proxy fails, and the words for the user.
TEST_F(TunnelTest, EachFailureHasItsOutcomeCodeAndWords) {
  struct Case {
    const char* label;
    ScriptedProxy::Kind kind;
    const char* answer;
    XmlenumHostOutcome outcome;
    int32_t error;
    const char* words;
  };
  const Case cases[] = {
      {"407", ScriptedProxy::kAnswer,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       XMLENUM_HOST_PROXY_AUTH, 10013,
       " wants credentials: it answered \"HTTP/1.1 407 Proxy Authentication Required\" to "
       "CONNECT directory.local:8080"},
      {"401", ScriptedProxy::kAnswer, "HTTP/1.0 401 Unauthorized\r\n\r\n", XMLENUM_HOST_PROXY_AUTH,
       10013, " wants credentials: it answered \"HTTP/1.0 401 Unauthorized\""},
      {"403", ScriptedProxy::kAnswer, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       XMLENUM_HOST_PROXY_REFUSED, 10061,
       " answered \"HTTP/1.1 403 Forbidden\" to CONNECT directory.local:8080"},
      {"502", ScriptedProxy::kAnswer, "HTTP/1.0 502 Bad Gateway\r\n\r\n",
       XMLENUM_HOST_PROXY_REFUSED, 10061, " answered \"HTTP/1.0 502 Bad Gateway\""},
      {"not HTTP", ScriptedProxy::kAnswer, "SSH-2.0-other\r\n\r\n", XMLENUM_HOST_PROXY_REFUSED,
       10061,
       " answered to CONNECT directory.local:8080 with \"SSH-2.0-other\", which is not HTTP"},
      {"closes", ScriptedProxy::kClose, "", XMLENUM_HOST_PROXY_REFUSED, 10061,
       " closed the connection without answering to CONNECT directory.local:8080"},
      {"half a head", ScriptedProxy::kRelay, "HTTP/1.1 200 OK\r\n", XMLENUM_HOST_PROXY_REFUSED,
       10061, " closed the connection in its answer \"HTTP/1.1 200 OK\""},
      {"stalls", ScriptedProxy::kStall, "", XMLENUM_HOST_PROXY_TIMEOUT, 10060,
       "no answer from proxy http://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    xmlenum_host_close_all();
    // A relay to a closed port: the proxy hangs up after its half head.
    ScriptedProxy proxy(c.kind, c.answer, 1);
    ASSERT_TRUE(Setup(At(proxy.port()), nullptr, 300));
    const auto start = Clock::now();
    EXPECT_EQ(Connect(8080), -1);
    EXPECT_EQ(LastError(), c.error);
    const XmlenumHostAttempt a = LastAttempt();
    EXPECT_EQ(a.outcome, c.outcome) << xmlenum_host_outcome_text(a.outcome);
    EXPECT_STREQ(a.peer, "127.0.0.1:8080");
    const std::string failure = xmlenum_host_last_failure();
    EXPECT_NE(failure.find(c.words), std::string::npos) << failure;
    EXPECT_NE(failure.find(At(proxy.port())), std::string::npos) << failure;
    EXPECT_EQ(failure, a.failure);
    if (c.outcome == XMLENUM_HOST_PROXY_TIMEOUT) {
      EXPECT_NE(failure.find("to CONNECT directory.local:8080 within 300 ms"), std::string::npos);
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    }
  }
}

TEST_F(TunnelTest, AProxyThatIsNotThereOrDoesNotResolve) {
  uint16_t port = test::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(Setup("http://u:p@127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(Connect(8080), -1);
  EXPECT_EQ(LastError(), 10061);
  EXPECT_EQ(LastAttempt().outcome, XMLENUM_HOST_PROXY_UNREACHABLE);
  EXPECT_EQ(std::string(xmlenum_host_last_failure()),
            "connection to proxy http://***@127.0.0.1:" + std::to_string(port) +
                " refused (for 127.0.0.1:8080)");
  ASSERT_TRUE(Setup("http://no-such-proxy.invalid:3128"));
  EXPECT_EQ(Connect(8080), -1);
  EXPECT_EQ(LastAttempt().outcome, XMLENUM_HOST_PROXY_UNREACHABLE);
  EXPECT_STREQ(xmlenum_host_last_failure(),
               "proxy http://no-such-proxy.invalid:3128 does not resolve (for 127.0.0.1:8080)");
}

TEST_F(TunnelTest, NoProxyGoesDirectAndABadUrlFailsTheSetup) {
  ScriptedProxy proxy(ScriptedProxy::kAnswer, "HTTP/1.1 200 OK\r\n\r\n");
  uint16_t port = 0;
  const int listener = test::ListenOnLoopback(4, &port);
  ASSERT_GE(listener, 0);
  for (const char* list : {"directory.local", ".local", "*"}) {
    ASSERT_TRUE(Setup(At(proxy.port()), list));
    const int32_t s = Connect(port);
    EXPECT_GE(s, 0) << list << ": " << xmlenum_host_last_failure();
    xmlenum_host_close_all();
  }
  // The address is not the name the host knows it by.
  ASSERT_TRUE(Setup(At(proxy.port()), "127.0.0.1"));
  EXPECT_GE(Connect(port), 0);
  close(listener);
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_NE(proxy.request().find("CONNECT directory.local:"), std::string::npos);

  XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
  options.proxy = "socks5://127.0.0.1:1080";
  EXPECT_EQ(xmlenum_host_setup(&options), -1);
  EXPECT_NE(std::string(xmlenum_host_last_failure()).find("is not supported"), std::string::npos);
  options.proxy = "";
  EXPECT_EQ(xmlenum_host_setup(&options), 0);
}

#if XMLENUM_TEST_HAVE_OPENSSL

// One TLS client, greeted with "hello world", for a certificate the test makes.
class TlsGreeter {
 public:
  explicit TlsGreeter(const std::string& directory) {
    cert_ = directory + "/cert.pem";
    const std::string key = directory + "/key.pem";
    test::Child child;
    int status = 0;
    ok_ = access("/usr/bin/openssl", X_OK) == 0 &&
          child.Start(
              {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert_, "-days", "2",
               "-subj", "/CN=directory.local", "-addext", "subjectAltName=DNS:directory.local"},
              directory + "/openssl.log") &&
          child.Wait(std::chrono::seconds(60), &status) && WIFEXITED(status) &&
          WEXITSTATUS(status) == 0;
    if (!ok_) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    listener_ = test::ListenOnLoopback(4, &port_);
    if (ok_ && listener_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~TlsGreeter() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  TlsGreeter(const TlsGreeter&) = delete;
  TlsGreeter& operator=(const TlsGreeter&) = delete;
  bool ok() const { return ok_ && listener_ >= 0; }
  uint16_t port() const { return port_; }
  const std::string& cert() const { return cert_; }

 private:
  void Run() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) return;
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "hello world", 11);
      char byte;
      SSL_read(ssl, &byte, 1);  // until the client closes
    }
    SSL_free(ssl);
    close(fd);
  }

  std::string cert_;
  bool ok_ = false;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The handshake runs with the service through the tunnel, verified against the
// service's name, not the proxy's.
TEST_F(TunnelTest, TlsRunsThroughTheTunnel) {
  if (!xmlenum_host_tls_available()) GTEST_SKIP() << "the host library has no TLS";
  test::TempDir directory;
  TlsGreeter service(directory.path());
  ASSERT_TRUE(service.ok());
  ScriptedProxy proxy(ScriptedProxy::kRelay, "HTTP/1.1 200 Connection established\r\n\r\n",
                      service.port());
  ASSERT_TRUE(Setup(At(proxy.port()), nullptr, 5000, true, service.cert().c_str()))
      << xmlenum_host_last_failure();
  const int32_t s = Connect(service.port());
  ASSERT_GE(s, 0) << xmlenum_host_last_failure();
  const XmlenumHostAttempt a = LastAttempt();
  EXPECT_EQ(a.tls, XMLENUM_HOST_TLS_ESTABLISHED);
  EXPECT_STREQ(a.tls_checked_as, "directory.local");
  EXPECT_EQ(ReceiveSome(s, 11), "hello world");
  EXPECT_EQ(proxy.request().rfind("CONNECT directory.local:" + std::to_string(service.port()), 0),
            0u);
}

#endif  // XMLENUM_TEST_HAVE_OPENSSL

}  // namespace
}  // namespace xmlenum::hostlib::proxy

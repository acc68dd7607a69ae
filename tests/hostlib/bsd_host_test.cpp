// The host's BSD-socket libraries against listeners on loopback.
#include "hostlib/bsd_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/receive_buffer.h"
#include "support/processes.h"

#if __has_include(<openssl/ssl.h>)
#include <openssl/ssl.h>
// Says whether the tests can run a TLS server of their own, judged by the header being there.
// Whether the host library can do TLS is a separate question, asked at run time through
// xmlenum_host_tls_available.
#define XMLENUM_TEST_HAVE_OPENSSL 1
#else
#define XMLENUM_TEST_HAVE_OPENSSL 0
#endif

namespace xmlenum::hostlib {
namespace {

// A listening socket on 127.0.0.1, port chosen by the system; closed on scope exit.
class Listener {
 public:
  // The helper fills in port_ along with the socket. The tests that check for port 0 take it as
  // the sign that no listener could be made.
  Listener() { fd_ = test::ListenOnLoopback(4, &port_); }
  ~Listener() {
    if (peer_ != -1) close(peer_);
    if (fd_ != -1) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  // The connection a client made, waiting at most 5 s for it; -1 when none came.
  int Accept() {
    // Polls before accepting, so that a connection that does not come fails the test after 5 s and
    // does not hang it in accept.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    peer_ = accept(fd_, nullptr, nullptr);
    return peer_;
  }
  // Closes the accepted connection with a reset instead of an orderly close.
  void ResetPeer() {
    // A zero linger time turns the close into a reset, which the client sees as an error and not
    // as the end of the stream.
    linger hard{1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(peer_);
    // Forgotten at once, since the destructor would otherwise close a number the system may have
    // given out again.
    peer_ = -1;
  }
  // Gives the port back so that a connect to it is refused.
  void Stop() {
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// The 16-byte socket address the driver passes: family 2, port and address big-endian.
struct WireAddress {
  uint8_t bytes[16] = {};
  // Builds the address byte by byte and so needs no sockaddr of the system. Port 80 gives the
  // bytes 00 50 at offset 2, the four address bytes follow unchanged at offset 4, and the rest
  // stays zero.
  WireAddress(uint16_t port, const uint8_t address[4]) {
    bytes[0] = 2;
    uint16_t p = htons(port);
    std::memcpy(bytes + 2, &p, 2);
    std::memcpy(bytes + 4, address, 4);
  }
};

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Reads a slot as the procedure it stands for. Slot number and type must be named together
// correctly by the caller, because a wrong pair compiles just as well.
template <typename T>
T SlotOf(const HostProc* table, int slot) {
  return reinterpret_cast<T>(table[slot]);
}

// Binds the tables the way the driver does and closes whatever a test leaves open.
class BsdHostTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may use both tables and
  // the trace file without checking them again.
  void SetUp() override {
    auto bind = SlotOf<BindLibraryProc>(HostServicesTable(), HostSlotBindLibrary);
    ASSERT_EQ(bind(XMLENUM_LIB_ASOCK, 0, &sockets_), 0);
    ASSERT_EQ(bind(XMLENUM_LIB_OS, 0, &os_), 0);
    trace_ = std::tmpfile();
    ASSERT_NE(trace_, nullptr);
    SetTrace(trace_);
  }
  // Puts the library's shared state back, since it outlives the fixture. SetTrace(nullptr) comes
  // before fclose, so the library no longer holds the file when it goes away.
  void TearDown() override {
    CloseAllSockets();
    ForgetNames();
    SetPolicy(Policy{});
    SetTrace(nullptr);
    if (trace_ != nullptr) std::fclose(trace_);
  }
  // Setting the same trace again is what writes out a run of pauses still being counted; the flush
  // and the rewind then allow the file to be read from its start.
  std::string TraceText() {
    SetTrace(trace_);  // flushes a pending run of pauses
    std::fflush(trace_);
    std::rewind(trace_);
    std::string text;
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), trace_)) > 0) text.append(chunk, n);
    return text;
  }
  // Asks for an IPv4 stream socket over TCP. The result is negative on failure, which the tests
  // check where they depend on it.
  int32_t Create() { return SlotOf<CreateSocketProc>(sockets_, SockSlotCreateSocket)(2, 1, 6); }
  int32_t Connect(int32_t s, uint16_t port) {
    WireAddress to(port, kLoopback);
    return SlotOf<ConnectSocketProc>(sockets_, SockSlotConnectSocket)(s, to.bytes, 16);
  }
  // Sends the text without its terminator, so "hello" counts as 5 bytes.
  int32_t Send(int32_t s, const char* text) {
    return SlotOf<SendSocketProc>(sockets_, SockSlotSendSocket)(
        s, text, static_cast<int32_t>(std::strlen(text)), 0);
  }
  int32_t Receive(int32_t s, char* buffer, int32_t size) {
    return SlotOf<ReceiveSocketProc>(sockets_, SockSlotReceiveSocket)(s, buffer, size, 0, 0);
  }
  int32_t LastError() {
    return SlotOf<GetLastSocketErrorProc>(sockets_, SockSlotGetLastSocketError)();
  }
  void Pause(int32_t ms) { SlotOf<SleepMillisecondsProc>(os_, OsSlotSleepMilliseconds)(ms); }
  // Returns void because the fatal assertions need that; a failure in here ends this helper and
  // not the test that called it.
  void MakeNonBlocking(int32_t s) {
    int32_t fd = SlotOf<GetSystemSocketProc>(sockets_, SockSlotGetSystemSocket)(s);
    ASSERT_EQ(fd, s);
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK), 0);
  }

  const HostProc* sockets_ = nullptr;
  const HostProc* os_ = nullptr;
  std::FILE* trace_ = nullptr;
  // What a test has received so far, gathered over several loops.
  std::string received_;
};

TEST_F(BsdHostTest, BindsTheSixLibrariesAndRefusesOthers) {
  auto bind = SlotOf<BindLibraryProc>(HostServicesTable(), HostSlotBindLibrary);
  for (const char* name : {XMLENUM_LIB_LOG, XMLENUM_LIB_CLIB, XMLENUM_LIB_OS, XMLENUM_LIB_MEM,
                           XMLENUM_LIB_PATH, XMLENUM_LIB_ASOCK}) {
    // Starts as null for each library, so that a table left by the one before cannot satisfy the
    // check.
    const HostProc* table = nullptr;
    EXPECT_EQ(bind(name, 0, &table), 0) << name;
    EXPECT_NE(table, nullptr) << name;
  }
  const HostProc* table = nullptr;
  EXPECT_NE(bind("QDXNONE", 0, &table), 0);
  EXPECT_EQ(table, nullptr);
}

TEST_F(BsdHostTest, ExchangesBytesAndMapsWouldBlock) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  int32_t s = Create();
  ASSERT_GE(s, 0);
  ASSERT_EQ(Connect(s, listener.port()), 0);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // The connect is already complete, so from here on a receive with nothing waiting returns at
  // once and can be tested for would-block.
  MakeNonBlocking(s);

  EXPECT_EQ(Send(s, "hello"), 5);
  char got[16] = {};
  ASSERT_EQ(recv(peer, got, sizeof(got), 0), 5);
  // The array was zeroed and is longer than the five bytes, so the text has a terminator although
  // none was sent.
  EXPECT_STREQ(got, "hello");

  char buffer[16] = {};
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(LastError(), SocketErrorWouldBlock);
  EXPECT_EQ(LastFailureText(), "");  // waiting is no failure

  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  Pause(10);  // returns once the bytes are readable
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  // Closes one direction, which the client sees as the end of the stream: Receive answers 0 and
  // not -1.
  shutdown(peer, SHUT_WR);
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(SlotOf<CloseSocketProc>(sockets_, SockSlotCloseSocket)(s), 0);

  std::string trace = TraceText();
  std::string port = std::to_string(listener.port());
  EXPECT_NE(trace.find("connect 127.0.0.1:" + port + " -> ok\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("send 5 bytes\n"), std::string::npos) << trace;
  // One text over three lines shows the order as well as the content: would-block, then the pause,
  // then the receive that follows it.
  EXPECT_NE(trace.find("would block\npause 10 ms\nreceive 3 bytes\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("closed\nclose socket " + std::to_string(s) + "\n"), std::string::npos)
      << trace;
}

// Small receives after a large arrival: the stream in order, with nothing lost or
// repeated between them, then a would-block, the bytes after it, and the close.
TEST_F(BsdHostTest, SmallReceivesTakeALargeArrivalInOrder) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  int32_t s = Create();
  ASSERT_GE(s, 0);
  ASSERT_EQ(Connect(s, listener.port()), 0);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  MakeNonBlocking(s);

  std::string sent;
  // Running numbers make each place in the stream recognisable, so lost, repeated or moved bytes
  // change the text; a single repeated letter would hide them.
  for (int i = 0; sent.size() < 200000; ++i) sent += std::to_string(i) + ",";
  size_t at = 0;
  while (at < sent.size()) {
    ssize_t n = send(peer, sent.data() + at, sent.size() - at, 0);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
    // Take some while sending, so that the peer is never stuck on a full window.
    std::string part(4096, '\0');
    // Takes at most 8 times 4096 bytes, or 32768, after each send and then goes back to sending; a
    // negative result means that nothing is waiting just now.
    for (int k = 0; k < 8; ++k) {
      int32_t got = Receive(s, part.data(), static_cast<int32_t>(part.size()));
      if (got < 0) break;
      ASSERT_GT(got, 0);
      received_.append(part.data(), static_cast<size_t>(got));
    }
  }
  char piece[1000];
  // Ends when everything has arrived or after 500 pauses; at 10 ms each that is about 5 s, so
  // missing bytes fail the comparison below and do not hang the test.
  for (int waits = 0; received_.size() < sent.size() && waits < 500;) {
    // The size asked for changes with the bytes taken so far, from 1 to 997, so that receives end
    // at ever different places within the library's buffer. With 32768 bytes in, the remainder is
    // 864 and the call asks for 865. The largest size still fits into piece.
    int32_t got = Receive(s, piece, 1 + static_cast<int32_t>(received_.size() % 997));
    if (got < 0) {
      ASSERT_EQ(LastError(), SocketErrorWouldBlock);
      Pause(10);
      ++waits;
      continue;
    }
    ASSERT_GT(got, 0);
    received_.append(piece, static_cast<size_t>(got));
  }
  EXPECT_EQ(received_, sent);
  // With the stream used up and the peer still open, the answer must be would-block; a 0 would
  // tell the driver that the connection had ended.
  EXPECT_EQ(Receive(s, piece, sizeof(piece)), -1);
  EXPECT_EQ(LastError(), SocketErrorWouldBlock);
  // Fresh bytes after the would-block show that the connection goes on working once its buffer has
  // run empty.
  ASSERT_EQ(send(peer, "tail", 4, 0), 4);
  Pause(10);
  EXPECT_EQ(Receive(s, piece, sizeof(piece)), 4);
  EXPECT_EQ(std::string(piece, 4), "tail");
  shutdown(peer, SHUT_WR);
  // The end of the stream also counts as something to read, so this pause is over as soon as it
  // arrives.
  Pause(10);
  EXPECT_EQ(Receive(s, piece, sizeof(piece)), 0);
  EXPECT_EQ(SlotOf<CloseSocketProc>(sockets_, SockSlotCloseSocket)(s), 0);
}

TEST_F(BsdHostTest, RefusedConnectIsReportedForTheUser) {
  uint16_t port;
  {
    // Borrows a port from the system and gives it back at the end of the block, so that the
    // connect below finds nobody listening.
    Listener listener;
    port = listener.port();
  }
  int32_t s = Create();
  ASSERT_GE(s, 0);
  EXPECT_EQ(Connect(s, port), -1);
  // The number is the Winsock one for a refused connection; the driver compares against those and
  // not against errno values.
  EXPECT_EQ(LastError(), 10061);
  std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(LastFailureText(), "connection to " + where + " refused");
  EXPECT_NE(TraceText().find("connect " + where + " -> refused\n"), std::string::npos);
}

TEST_F(BsdHostTest, ResetByPeerIsReportedForTheUser) {
  Listener listener;
  int32_t s = Create();
  ASSERT_EQ(Connect(s, listener.port()), 0);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // The reset comes before the client has received anything, so Receive has no bytes to hand out
  // first and must report the error itself.
  listener.ResetPeer();
  char buffer[8];
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(LastError(), 10054);
  EXPECT_EQ(LastFailureText(),
            "connection to 127.0.0.1:" + std::to_string(listener.port()) + " reset by peer");
}

TEST_F(BsdHostTest, RunOfPausesIsOneTraceLine) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) Pause(10);
  // Checks that the pauses really take time when there is no socket to wait for: five of 10 ms are
  // 50 ms, with 10 ms left for rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  int32_t s = Create();
  SlotOf<CloseSocketProc>(sockets_, SockSlotCloseSocket)(s);
  // The five pauses must come out as a single line, directly before the next traced event.
  EXPECT_NE(TraceText().find("paused 5 x 10 ms\nclose socket"), std::string::npos);
}

TEST_F(BsdHostTest, AddressToNameAnswersRememberedNames) {
  auto toName = SlotOf<AddressToNameProc>(sockets_, SockSlotAddressToName);
  // Asked before anything is remembered, so the name found further down must come from
  // RememberName and not from a lookup made by the library.
  EXPECT_EQ(toName(kLoopback), nullptr);
  RememberName(kLoopback, "directory.local");
  ASSERT_NE(toName(kLoopback), nullptr);
  EXPECT_STREQ(toName(kLoopback), "directory.local");
  // Differs from the remembered address in its last byte alone, to show that the whole address is
  // compared.
  const uint8_t other[4] = {127, 0, 0, 2};
  EXPECT_EQ(toName(other), nullptr);
  ForgetNames();
  EXPECT_EQ(toName(kLoopback), nullptr);
}

TEST_F(BsdHostTest, ChecksFollowThePolicy) {
  auto apply = SlotOf<ApplyConnectionSettingsProc>(sockets_, SockSlotApplyConnectionSettings);
  auto enumeration = SlotOf<PreEnumerationCheckProc>(sockets_, SockSlotPreEnumerationCheck);
  auto selection = SlotOf<PreSelectionCheckProc>(sockets_, SockSlotPreSelectionCheck);
  auto hostName = SlotOf<HostNameCheckProc>(sockets_, SockSlotHostNameCheck);
  // Stays 7 under the default policy: the call succeeds without choosing a mode for the driver.
  uint32_t mode = 7;
  EXPECT_EQ(apply(nullptr, &mode, nullptr, nullptr, 0), 0);
  EXPECT_EQ(mode, 7u);
  EXPECT_NE(enumeration(), 0);
  EXPECT_NE(selection(), nullptr);
  EXPECT_NE(hostName(), 0);

  // Turns each of the four checks round. The first hands its number back as it is, the others
  // switch from a result that is not zero or null to one that is.
  Policy refuse;
  refuse.applyConnectionSettings = 77;
  refuse.allowEnumeration = false;
  refuse.allowSelection = false;
  refuse.hostNameCheck = false;
  SetPolicy(refuse);
  EXPECT_EQ(apply(nullptr, &mode, nullptr, nullptr, 0), 77);
  EXPECT_EQ(enumeration(), 0);
  EXPECT_EQ(selection(), nullptr);
  EXPECT_EQ(hostName(), 0);
}

TEST_F(BsdHostTest, ProbeAndUnknownSockets) {
  auto probe = SlotOf<ProbeSocketTypeProc>(sockets_, SockSlotProbeSocketType);
  EXPECT_NE(probe(2, 2, 17), 0);
  EXPECT_NE(probe(2, 1, 6), 0);
  EXPECT_EQ(probe(99, 1, 6), 0);
  // A socket number the library did not give out must fail in each call; error 10038 is the
  // Winsock number for something that is not a socket.
  EXPECT_EQ(SlotOf<CloseSocketProc>(sockets_, SockSlotCloseSocket)(12345), -1);
  EXPECT_EQ(SlotOf<GetSystemSocketProc>(sockets_, SockSlotGetSystemSocket)(12345), -1);
  EXPECT_EQ(Connect(12345, 80), -1);
  EXPECT_EQ(LastError(), 10038);
}

// --- The C interface: options, the overall bound, the record of attempts ---

using Clock = std::chrono::steady_clock;

// What a loopback server does on its one connection, step by step; every wait is
// bounded and ends early once the server is told to stop.
struct Step {
  // kHold and kTrickle are for the time limits: the first sends nothing and waits for the client
  // to leave, the second sends so slowly that the answer hardly gets on. After kClose, kReset or
  // kHold the script is over, and later steps are not run.
  enum Kind { kReadRequest, kSend, kClose, kReset, kHold, kTrickle } kind;
  std::string data;
  int ms = 0;  // kTrickle: the gap between bytes
};

// Makers for the steps, so that a script in a test reads as the server's side of the conversation
// and data or a gap is written just where it is used.
Step ReadRequest() { return {Step::kReadRequest, "", 0}; }
Step Send(std::string data) { return {Step::kSend, std::move(data), 0}; }
Step CloseIt() { return {Step::kClose, "", 0}; }
Step ResetIt() { return {Step::kReset, "", 0}; }
Step Hold() { return {Step::kHold, "", 0}; }
Step Trickle(std::string data, int gapMs) { return {Step::kTrickle, std::move(data), gapMs}; }

// Plays its script on a thread of its own while the test drives the client. The thread owns peer_
// as long as it runs; the destructor touches it only after the join. With an empty script there is
// no thread, and the object is just a listening port on which nobody accepts.
class ScriptedServer {
 public:
  // The thread starts last, when the listener, the port and the steps are in place. If no listener
  // could be made there is no thread, and port() is expected to be 0.
  explicit ScriptedServer(std::vector<Step> steps, int backlog = 4) : steps_(std::move(steps)) {
    listener_ = test::ListenOnLoopback(backlog, &port_);
    if (listener_ < 0) return;
    if (!steps_.empty()) thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    // Raised before the join, so that a server still waiting gives up after its current short poll
    // and the test does not sit through the full 10 s.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (peer_ != -1) close(peer_);
    close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  // Waits up to 10 s, in short polls, for `events` on `fd`.
  bool WaitFor(int fd, short events) {
    // 500 polls of 20 ms make the 10 s. Between two polls the stop flag is looked at, so a stop is
    // noticed after about 20 ms.
    for (int i = 0; i < 500 && !stop_; ++i) {
      pollfd p{fd, events, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Run() {
    if (!WaitFor(listener_, POLLIN)) return;
    // SOCK_CLOEXEC keeps a process started by the tests, such as the openssl command, from
    // inheriting the connection and holding it open after this side has closed it.
    peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_ == -1) return;
    for (const Step& step : steps_) {
      switch (step.kind) {
        case Step::kReadRequest: {
          // New for each such step, so a second kReadRequest waits for the next request's blank
          // line and is not satisfied by the first one. This works because kRequest has no body
          // and the client sends the next request only after it has the answer.
          std::string request;
          char chunk[512];
          while (request.find("\r\n\r\n") == std::string::npos && WaitFor(peer_, POLLIN)) {
            ssize_t n = recv(peer_, chunk, sizeof(chunk), 0);
            if (n <= 0) return;
            request.append(chunk, static_cast<size_t>(n));
          }
          break;
        }
        case Step::kSend:
          // MSG_NOSIGNAL turns a client that has already gone into an error result; without it
          // SIGPIPE would end the whole test program.
          if (send(peer_, step.data.data(), step.data.size(), MSG_NOSIGNAL) < 0) return;
          break;
        case Step::kClose:
          close(peer_);
          // Tells the destructor that there is nothing left to close.
          peer_ = -1;
          return;
        case Step::kReset: {
          linger hard{1, 0};
          setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
          close(peer_);
          peer_ = -1;
          return;
        }
        case Step::kHold: {
          // Until the client closes.
          char byte;
          // Reads and throws away what still comes, until recv reports the client's close or an
          // error. A stop, or 10 s without a byte, ends the step too.
          while (WaitFor(peer_, POLLIN))
            if (recv(peer_, &byte, 1, 0) <= 0) return;
          return;
        }
        case Step::kTrickle:
          for (char c : step.data) {
            // The stop flag is checked before each byte, so that destroying the server ends a long
            // trickle after one more gap at the latest.
            if (stop_ || send(peer_, &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
          }
          break;
      }
    }
  }

  std::vector<Step> steps_;
  int listener_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds a complete answer whose Content-Length is the true size of the body:
// "<NameList></NameList>" gives 21. Extra headers must each end in CRLF, because the blank line
// that closes the head is put right behind them.
std::string Answer(const std::string& statusLine, const std::string& body,
                   const std::string& headers = "") {
  return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "\r\n" + body;
}

// Ends in the blank line the servers look for and declares an empty body, so nothing of it is left
// unread for a following request.
const char kRequest[] = "POST /scripts/Qalmo.dll HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

// The tables through the C interface, set up afresh for each test, 127.0.0.1
// remembered as "directory.local".
class HostLibraryTest : public ::testing::Test {
 protected:
  // Setting up with a null pointer brings back the default options, so a test starts from the same
  // state whatever the one before it set.
  void SetUp() override {
    ASSERT_EQ(xmlenum_host_setup(nullptr), 0);
    ASSERT_EQ(xmlenum_host_remember_name(kLoopback, "directory.local"), 0);
    sockets_ = xmlenum_host_socket_table();
    os_ = xmlenum_host_os_table();
  }
  // The C interface has no handle to throw away; its sockets, names and options are shared by the
  // whole process and must be cleared one after the other.
  void TearDown() override {
    xmlenum_host_close_all();
    xmlenum_host_forget_names();
    xmlenum_host_setup(nullptr);
  }

  int32_t Create() { return SlotOf<CreateSocketProc>(sockets_, SockSlotCreateSocket)(2, 1, 6); }
  // The address can be given because some tests need another loopback address, one that has no
  // remembered name.
  int32_t Connect(int32_t s, uint16_t port, const uint8_t* address = kLoopback) {
    WireAddress to(port, address);
    return SlotOf<ConnectSocketProc>(sockets_, SockSlotConnectSocket)(s, to.bytes, 16);
  }
  int32_t SendText(int32_t s, const char* text) {
    return SlotOf<SendSocketProc>(sockets_, SockSlotSendSocket)(
        s, text, static_cast<int32_t>(std::strlen(text)), 0);
  }
  int32_t Receive(int32_t s, char* buffer, int32_t size) {
    return SlotOf<ReceiveSocketProc>(sockets_, SockSlotReceiveSocket)(s, buffer, size, 0, 0);
  }
  int32_t CloseSocket(int32_t s) {
    return SlotOf<CloseSocketProc>(sockets_, SockSlotCloseSocket)(s);
  }
  int32_t LastError() {
    return SlotOf<GetLastSocketErrorProc>(sockets_, SockSlotGetLastSocketError)();
  }
  void Pause() { SlotOf<SleepMillisecondsProc>(os_, OsSlotSleepMilliseconds)(10); }

  // Connected and non-blocking, as the driver leaves a socket; -1 when not.
  int32_t Open(uint16_t port) {
    // The mode is changed after the connect, so the connect can finish in one call. When it fails,
    // the socket is left to xmlenum_host_close_all in TearDown, and the caller gets just -1.
    int32_t s = Create();
    if (s < 0 || Connect(s, port) != 0) return -1;
    fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
    return s;
  }

  // Look at last first: error keeps the number of an earlier would-block even when the final
  // result was 0, so it has a meaning only together with -1.
  struct Received {
    int32_t last = 0;   // the last ReceiveSocket result
    int32_t error = 0;  // the last error when it was -1
    std::string bytes;
  };
  // Receives as the driver does: a 10 ms pause after each would-block, giving up
  // after `pauses` of them in a row or once `want` bytes are in (0: no such end).
  Received ReceiveLikeTheDriver(int32_t s, size_t want, int pauses) {
    Received r;
    int run = 0;
    char buffer[4096];
    // With want set to 0 the loop runs until the close, an error or too many pauses. Otherwise it
    // stops as soon as the bytes are in and does not ask once more, which would already meet the
    // close or a would-block.
    while (want == 0 || r.bytes.size() < want) {
      r.last = Receive(s, buffer, sizeof(buffer));
      if (r.last > 0) {
        r.bytes.append(buffer, static_cast<size_t>(r.last));
        // Bytes restart the count, so the limit is on silence and not on the length of the whole
        // answer. That is why a trickling answer can outlast it.
        run = 0;
        continue;
      }
      if (r.last == 0) break;
      r.error = LastError();
      // The count is raised before it is compared: with pauses at 20 there are twenty pauses, and
      // the twenty-first would-block in a row ends the loop. Other errors end it at once.
      if (r.error != SocketErrorWouldBlock || ++run > pauses) break;
      Pause();
    }
    return r;
  }

  // The size goes in before the call, as it tells the library how much room there is. The 0xAB
  // pattern makes a field that was not filled stand out in the checks.
  static XmlenumHostAttempt AttemptAt(size_t index) {
    XmlenumHostAttempt a;
    std::memset(&a, 0xAB, sizeof(a));
    a.size = sizeof(a);
    EXPECT_EQ(xmlenum_host_attempt(index, &a), 0);
    return a;
  }
  static XmlenumHostAttempt LastAttempt() {
    size_t count = xmlenum_host_attempt_count();
    EXPECT_GT(count, 0u);
    // With no attempt recorded, count - 1 would wrap to a huge index; asking for index 0 instead
    // gives a plain failed expectation.
    return AttemptAt(count == 0 ? 0 : count - 1);
  }

  const HostProc* sockets_ = nullptr;
  const HostProc* os_ = nullptr;
};

// A server script and the record it must leave behind. The client's reading is set by want: with a
// size it stops exactly at the end of the answer and the outcome stays open, with 0 it goes on and
// meets the close, the reset or the stall.
struct AttemptCase {
  const char* label;
  std::vector<Step> server;
  size_t want;  // bytes after which the client is done; 0: until the server ends or stalls
  XmlenumHostOutcome outcome;
  int32_t error;
  XmlenumHostPhase phase;
  const char* statusLine;
  int32_t statusCode;
  const char* element;
  const char* text;
};

// Prints the label alone; the scripts and answers would make the output unreadable.
void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.label; }

// The error text has a blank and a line break at its end, which the record must drop: it is
// expected as "qzserver-overloaded".
const std::string kOverloaded =
    Answer("HTTP/1.1 200 OK",
           "<?xml version=\"1.0\"?><NameList><ErrorId>qzserver-overloaded \n</ErrorId></NameList>");
// Holds two error elements, and the first one in the body is the one to be told. Its leading blank
// is kept, so the expected text is " 3e9".
const std::string kBrowserError =
    Answer("HTTP/1.1 200 OK",
           "<NameList><BrowserError> 3e9</BrowserError><ErrorId>unspecified</ErrorId></NameList>");
const std::string kNotFound = Answer("HTTP/1.1 404 Not Found", "<html>gone</html>");
// An interim 100 answer comes before the real one; the record must show the status 200 of the
// second head.
const std::string kInterim =
    "HTTP/1.1 100 Continue\r\n\r\n" + Answer("HTTP/1.1 200 OK", "<NameList></NameList>");
// The word ErrorId stands in a header line here, so a search that did not start behind the head
// would report an error that is not there.
const std::string kWordsInHead =
    Answer("HTTP/1.1 200 OK", "<NameList></NameList>", "X-Note: ErrorId ErrorId\r\n");
// Two ways to break off: this one has its status line complete and stops within a header, while
// kPartLine stops before the status line has its line end.
const std::string kPartialHead = "HTTP/1.1 200 OK\r\nContent-Le";
const char kPartLine[] = "HTTP/1.1 404 Not";

class AttemptRecordTest : public HostLibraryTest,
                          public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(AttemptRecordTest, TellsWhatTheServerDid) {
  const AttemptCase& c = GetParam();
  ScriptedServer server(c.server);
  ASSERT_NE(server.port(), 0);
  int32_t s = Open(server.port());
  ASSERT_GE(s, 0);
  ASSERT_EQ(SendText(s, kRequest), static_cast<int32_t>(std::strlen(kRequest)));
  // Twenty pauses of 10 ms in a row, about 200 ms of silence, are what the cases that stall wait
  // for. The other servers answer or end the connection well before that.
  Received got = ReceiveLikeTheDriver(s, c.want, 20);
  if (c.want != 0) {
    ASSERT_EQ(got.bytes.size(), c.want);
  }
  // Run twice on the same attempt, with the socket open and after its close, because closing must
  // neither lose the record nor change what it says. A stalled connection stays stalled although
  // the client is the one that closes it in the end.
  auto check = [&](const XmlenumHostAttempt& a, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(a.size, sizeof(a));
    EXPECT_STREQ(a.peer, ("127.0.0.1:" + std::to_string(server.port())).c_str());
    EXPECT_STREQ(a.name, "directory.local");
    EXPECT_EQ(a.outcome, c.outcome) << xmlenum_host_outcome_text(a.outcome);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.phase, c.phase);
    // One request was sent, so the count is 1 even where no byte of an answer came.
    EXPECT_EQ(a.answers, 1u);
    EXPECT_EQ(a.bytes_sent, std::strlen(kRequest));
    EXPECT_EQ(a.bytes_received, got.bytes.size());
    EXPECT_STREQ(a.status_line, c.statusLine);
    EXPECT_EQ(a.status_code, c.statusCode);
    EXPECT_STREQ(a.error_element, c.element);
    EXPECT_STREQ(a.error_text, c.text);
    if (c.outcome == XMLENUM_HOST_STALLED) {
      EXPECT_GE(a.wait_ms, 150u);  // 20 pauses of 10 ms
    }
  };
  ASSERT_EQ(xmlenum_host_attempt_count(), 1u);
  check(AttemptAt(0), "while the socket is open");
  EXPECT_EQ(CloseSocket(s), 0);
  check(AttemptAt(0), "once it is closed");
}

// The driver reads no further than the version of an HTTP/1.0 status line; the record
// still has the whole line, and only the bytes the driver took count as received.
TEST_F(HostLibraryTest, ClosedAnswerKeepsTheWholeStatusLine) {
  const std::string answer = "HTTP/1.0 501 Not Implemented\r\nContent-Length: 0\r\n\r\n";
  ScriptedServer server({ReadRequest(), Send(answer), Hold()});
  ASSERT_NE(server.port(), 0);
  int32_t s = Open(server.port());
  ASSERT_GE(s, 0);
  ASSERT_EQ(SendText(s, kRequest), static_cast<int32_t>(std::strlen(kRequest)));
  // Twelve bytes are exactly "HTTP/1.0 501". The rest of the line has reached the library but is
  // not asked for, and the record must have it all the same.
  char head[12];
  int32_t got = -1;
  // Retries while the server's thread has yet to answer, with at most 500 pauses of 10 ms, then
  // leaves got at -1 for the assertion below.
  for (int pauses = 0; pauses < 500; ++pauses) {
    got = Receive(s, head, sizeof(head));
    if (got != -1 || LastError() != SocketErrorWouldBlock) break;
    Pause();
  }
  ASSERT_EQ(got, 12);
  // Closed before the record is read, since the record must be complete for a driver that leaves
  // in the middle of an answer.
  EXPECT_EQ(CloseSocket(s), 0);
  ASSERT_EQ(xmlenum_host_attempt_count(), 1u);
  XmlenumHostAttempt a = AttemptAt(0);
  EXPECT_STREQ(a.status_line, "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(a.status_code, 501);
  EXPECT_EQ(a.bytes_received, 12u);
}

// The two rows with a broken status line differ on purpose. While the connection is open,
// "HTTP/1.1 404 Not" may still grow, so neither line nor code is told. Once the peer has closed,
// nothing more can come, and the part received is told with its code 404. Rows that read a whole
// answer expect the outcome to stay open, because the server then holds the connection.
INSTANTIATE_TEST_SUITE_P(Servers, AttemptRecordTest,
                         ::testing::Values(AttemptCase{"error_id",
                                                       {ReadRequest(), Send(kOverloaded), Hold()},
                                                       kOverloaded.size(),
                                                       XMLENUM_HOST_OPEN,
                                                       0,
                                                       XMLENUM_HOST_IN_ANSWER,
                                                       "HTTP/1.1 200 OK",
                                                       200,
                                                       "ErrorId",
                                                       "qzserver-overloaded"},
                                           AttemptCase{"browser_error_first",
                                                       {ReadRequest(), Send(kBrowserError), Hold()},
                                                       kBrowserError.size(),
                                                       XMLENUM_HOST_OPEN,
                                                       0,
                                                       XMLENUM_HOST_IN_ANSWER,
                                                       "HTTP/1.1 200 OK",
                                                       200,
                                                       "BrowserError",
                                                       " 3e9"},
                                           AttemptCase{"not_found",
                                                       {ReadRequest(), Send(kNotFound), Hold()},
                                                       kNotFound.size(),
                                                       XMLENUM_HOST_OPEN,
                                                       0,
                                                       XMLENUM_HOST_IN_ANSWER,
                                                       "HTTP/1.1 404 Not Found",
                                                       404,
                                                       "",
                                                       ""},
                                           AttemptCase{"interim_then_final",
                                                       {ReadRequest(), Send(kInterim), Hold()},
                                                       kInterim.size(),
                                                       XMLENUM_HOST_OPEN,
                                                       0,
                                                       XMLENUM_HOST_IN_ANSWER,
                                                       "HTTP/1.1 200 OK",
                                                       200,
                                                       "",
                                                       ""},
                                           AttemptCase{"error_words_in_the_head_only",
                                                       {ReadRequest(), Send(kWordsInHead), Hold()},
                                                       kWordsInHead.size(),
                                                       XMLENUM_HOST_OPEN,
                                                       0,
                                                       XMLENUM_HOST_IN_ANSWER,
                                                       "HTTP/1.1 200 OK",
                                                       200,
                                                       "",
                                                       ""},
                                           AttemptCase{"closed_before_the_answer",
                                                       {ReadRequest(), CloseIt()},
                                                       0,
                                                       XMLENUM_HOST_CLOSED_BY_PEER,
                                                       0,
                                                       XMLENUM_HOST_BEFORE_ANSWER,
                                                       "",
                                                       0,
                                                       "",
                                                       ""},
                                           AttemptCase{
                                               "closed_in_the_answer",
                                               {ReadRequest(), Send(kPartialHead), CloseIt()},
                                               0,
                                               XMLENUM_HOST_CLOSED_BY_PEER,
                                               0,
                                               XMLENUM_HOST_IN_ANSWER,
                                               "HTTP/1.1 200 OK",
                                               200,
                                               "",
                                               ""},
                                           AttemptCase{"reset",
                                                       {ReadRequest(), ResetIt()},
                                                       0,
                                                       XMLENUM_HOST_RESET,
                                                       10054,
                                                       XMLENUM_HOST_BEFORE_ANSWER,
                                                       "",
                                                       0,
                                                       "",
                                                       ""},
                                           AttemptCase{"stalled_before_the_answer",
                                                       {ReadRequest(), Hold()},
                                                       0,
                                                       XMLENUM_HOST_STALLED,
                                                       0,
                                                       XMLENUM_HOST_BEFORE_ANSWER,
                                                       "",
                                                       0,
                                                       "",
                                                       ""},
                                           AttemptCase{"stalled_in_the_answer",
                                                       {ReadRequest(), Send(kPartialHead), Hold()},
                                                       0,
                                                       XMLENUM_HOST_STALLED,
                                                       0,
                                                       XMLENUM_HOST_IN_ANSWER,
                                                       "HTTP/1.1 200 OK",
                                                       200,
                                                       "",
                                                       ""},
                                           // The start of a status line is no status yet.
                                           AttemptCase{"stalled_in_the_status_line",
                                                       {ReadRequest(), Send(kPartLine), Hold()},
                                                       0,
                                                       XMLENUM_HOST_STALLED,
                                                       0,
                                                       XMLENUM_HOST_IN_ANSWER,
                                                       "",
                                                       0,
                                                       "",
                                                       ""},
                                           AttemptCase{"closed_in_the_status_line",
                                                       {ReadRequest(), Send(kPartLine), CloseIt()},
                                                       0,
                                                       XMLENUM_HOST_CLOSED_BY_PEER,
                                                       0,
                                                       XMLENUM_HOST_IN_ANSWER,
                                                       kPartLine,
                                                       404,
                                                       "",
                                                       ""}),
                         [](const ::testing::TestParamInfo<AttemptCase>& param) {
                           // GoogleTest puts this into the test's name, so labels must be unique
                           // and made of letters, digits and underscores.
                           return std::string(param.param.label);
                         });

TEST_F(HostLibraryTest, RefusedAddressWithoutAName) {
  uint16_t port;
  {
    // Serves just to find a free port; with an empty script there is no thread, and the port is
    // closed at the end of the block.
    ScriptedServer gone({});
    port = gone.port();
  }
  const uint8_t other[4] = {127, 0, 0, 2};
  int32_t s = Create();
  ASSERT_GE(s, 0);
  EXPECT_EQ(Connect(s, port, other), -1);
  EXPECT_EQ(LastError(), 10061);
  std::string where = "127.0.0.2:" + std::to_string(port);
  EXPECT_EQ(std::string(xmlenum_host_last_failure()), "connection to " + where + " refused");
  XmlenumHostAttempt a = LastAttempt();
  EXPECT_STREQ(a.peer, where.c_str());
  EXPECT_STREQ(a.name, "");
  EXPECT_EQ(a.outcome, XMLENUM_HOST_REFUSED);
  EXPECT_STREQ(xmlenum_host_outcome_text(a.outcome), "refused");
  // The attempt carries the same sentence as the library's last failure, so a host can tell it
  // later, when other attempts have followed.
  EXPECT_EQ(std::string(a.failure), "connection to " + where + " refused");
  EXPECT_EQ(a.error, 10061);
  EXPECT_EQ(a.phase, XMLENUM_HOST_NO_ANSWER);
  // No request was sent on this socket, so there is no answer to count and the phase says so.
  EXPECT_EQ(a.answers, 0u);
  EXPECT_EQ(a.bytes_received, 0u);
}

// A connection kept alive over two exchanges: the request count grows and the last
// answer is the one told, with nothing left over from the first.
TEST_F(HostLibraryTest, KeptAliveConnectionTellsItsLastAnswer) {
  ScriptedServer server({ReadRequest(), Send(kOverloaded), ReadRequest(), Send(kNotFound), Hold()});
  int32_t s = Open(server.port());
  ASSERT_GE(s, 0);
  ASSERT_GT(SendText(s, kRequest), 0);
  // The pause limit is generous, 500 in a row, since this test is about the record and not about a
  // stall. Stopping at the exact size leaves the connection ready for the second request.
  ASSERT_EQ(ReceiveLikeTheDriver(s, kOverloaded.size(), 500).bytes, kOverloaded);
  EXPECT_STREQ(LastAttempt().error_text, "qzserver-overloaded");
  ASSERT_GT(SendText(s, kRequest), 0);
  // Taken after the second request and before its answer. The count is already 2 and the phase has
  // gone back, so sending a request is what opens a new exchange in the record.
  XmlenumHostAttempt between = LastAttempt();
  EXPECT_EQ(between.answers, 2u);
  EXPECT_EQ(between.phase, XMLENUM_HOST_BEFORE_ANSWER);
  ASSERT_EQ(ReceiveLikeTheDriver(s, kNotFound.size(), 500).bytes, kNotFound);
  CloseSocket(s);
  XmlenumHostAttempt a = LastAttempt();
  EXPECT_EQ(xmlenum_host_attempt_count(), 1u);
  EXPECT_EQ(a.answers, 2u);
  EXPECT_EQ(a.status_code, 404);
  // The first answer had an error element and the second has none; both fields must be empty again
  // and not keep the older text.
  EXPECT_STREQ(a.error_element, "");
  EXPECT_STREQ(a.error_text, "");
  // The byte counts belong to the connection and add up over both exchanges, unlike the status and
  // the error, which belong to the last answer.
  EXPECT_EQ(a.bytes_sent, 2 * std::strlen(kRequest));
  EXPECT_EQ(a.bytes_received, kOverloaded.size() + kNotFound.size());
}

// Only a prefix of each answer is looked at: an error element far into a large
// body is not seen, while every byte is counted.
TEST_F(HostLibraryTest, OnlyAPrefixOfAnAnswerIsKept) {
  // Puts 65536 blanks before the element, which is farther than the library looks. The status
  // still comes through, as it stands at the very start.
  std::string body = std::string(64 * 1024, ' ') + "<ErrorId>late</ErrorId>";
  std::string answer = Answer("HTTP/1.1 200 OK", body);
  ScriptedServer server({ReadRequest(), Send(answer), Hold()});
  int32_t s = Open(server.port());
  ASSERT_GE(s, 0);
  ASSERT_GT(SendText(s, kRequest), 0);
  ASSERT_EQ(ReceiveLikeTheDriver(s, answer.size(), 500).bytes.size(), answer.size());
  CloseSocket(s);
  XmlenumHostAttempt a = LastAttempt();
  EXPECT_EQ(a.bytes_received, answer.size());
  EXPECT_EQ(a.status_code, 200);
  EXPECT_STREQ(a.error_element, "");
}

TEST_F(HostLibraryTest, RecordKeepsTheLatestAttemptsOfARun) {
  uint16_t port;
  {
    ScriptedServer gone({});
    port = gone.port();
  }
  // Six attempts more than the record can hold, each on a socket of its own; the count must stop
  // at the limit and not grow with them.
  for (int i = 0; i < XMLENUM_HOST_ATTEMPT_LIMIT + 6; ++i) {
    int32_t s = Create();
    ASSERT_GE(s, 0);
    EXPECT_EQ(Connect(s, port), -1);
    CloseSocket(s);
  }
  EXPECT_EQ(xmlenum_host_attempt_count(), static_cast<size_t>(XMLENUM_HOST_ATTEMPT_LIMIT));
  XmlenumHostAttempt a;
  a.size = sizeof(a);
  // The count equals the limit, so the last valid index is one below it and this one is out of
  // range.
  EXPECT_EQ(xmlenum_host_attempt(XMLENUM_HOST_ATTEMPT_LIMIT, &a), -1);
  a.size = 8;  // too small for the fixed fields
  EXPECT_EQ(xmlenum_host_attempt(0, &a), -1);
  EXPECT_EQ(xmlenum_host_attempt(0, nullptr), -1);
  // A new run empties the list of attempts and the last failure together, so neither can tell of
  // the run before.
  xmlenum_host_begin_run();
  EXPECT_EQ(xmlenum_host_attempt_count(), 0u);
  EXPECT_STREQ(xmlenum_host_last_failure(), "");
}

// The library fills no more of the record than the host says it has.
TEST_F(HostLibraryTest, AttemptRecordOfAnOlderHostIsFilledOnlyToItsSize) {
  uint16_t port;
  {
    ScriptedServer gone({});
    port = gone.port();
  }
  int32_t s = Create();
  ASSERT_EQ(Connect(s, port), -1);
  // The size a host would give if its record ended just before status_line. Fields in front of
  // that offset, such as outcome, must be filled, and the byte at the offset must keep its
  // pattern; writing further would overrun such a host's memory.
  const size_t older = offsetof(XmlenumHostAttempt, status_line);
  XmlenumHostAttempt a;
  std::memset(&a, 0x5A, sizeof(a));
  a.size = older;
  ASSERT_EQ(xmlenum_host_attempt(0, &a), 0);
  // The size is handed back as the host gave it and is not raised to the library's own.
  EXPECT_EQ(a.size, older);
  EXPECT_EQ(a.outcome, XMLENUM_HOST_REFUSED);
  EXPECT_EQ(static_cast<unsigned char>(a.status_line[0]), 0x5A);
}

TEST_F(HostLibraryTest, OptionsAreReadUpToTheirSize) {
  // The initialiser matters: a record of zeros has size 0 and is refused, as the last lines of
  // this test show.
  XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
  options.connection_settings_result = 77;
  options.refuse_enumeration = 1;
  options.refuse_selection = 1;
  options.refuse_host_name = 1;
  ASSERT_EQ(xmlenum_host_setup(&options), 0);
  uint32_t mode = 0;
  EXPECT_EQ(SlotOf<ApplyConnectionSettingsProc>(sockets_, SockSlotApplyConnectionSettings)(
                nullptr, &mode, nullptr, nullptr, 0),
            77);
  EXPECT_EQ(SlotOf<PreEnumerationCheckProc>(sockets_, SockSlotPreEnumerationCheck)(), 0);
  EXPECT_EQ(SlotOf<PreSelectionCheckProc>(sockets_, SockSlotPreSelectionCheck)(), nullptr);
  EXPECT_EQ(SlotOf<HostNameCheckProc>(sockets_, SockSlotHostNameCheck)(), 0);

  // A newer host's record: the fields this library does not know must be zero.
  struct Newer {
    XmlenumHostOptions known;
    uint32_t unknown;
  } newer{};
  newer.known.size = sizeof(newer);
  EXPECT_EQ(xmlenum_host_setup(&newer.known), 0);
  // The record just accepted asks for no refusal, so this also shows that a new setup replaces the
  // options before it.
  EXPECT_NE(SlotOf<PreEnumerationCheckProc>(sockets_, SockSlotPreEnumerationCheck)(), 0);
  newer.unknown = 1;
  // Set together with the unknown field, to show that a refused setup changes nothing: the check
  // after it must still allow the enumeration.
  newer.known.refuse_enumeration = 1;
  EXPECT_EQ(xmlenum_host_setup(&newer.known), -1);
  EXPECT_NE(SlotOf<PreEnumerationCheckProc>(sockets_, SockSlotPreEnumerationCheck)(), 0);
  XmlenumHostOptions none{};
  EXPECT_EQ(xmlenum_host_setup(&none), -1);
}

TEST_F(HostLibraryTest, RememberHostResolvesNamesButNotDottedQuads) {
  xmlenum_host_forget_names();
  auto toName = SlotOf<AddressToNameProc>(sockets_, SockSlotAddressToName);
  // The result counts the addresses that got a name. A dotted address is valid but brings no name,
  // so the answer is 0 and not the -1 of an error.
  EXPECT_EQ(xmlenum_host_remember_host("127.0.0.1"), 0);
  EXPECT_EQ(toName(kLoopback), nullptr);
  // At least one and not exactly one, since localhost may lead to more than one address on some
  // systems.
  EXPECT_GE(xmlenum_host_remember_host("localhost"), 1);
  ASSERT_NE(toName(kLoopback), nullptr);
  EXPECT_STREQ(toName(kLoopback), "localhost");
  // The ending .invalid is reserved and does not resolve, so the failure does not depend on the
  // network the test runs in.
  EXPECT_EQ(xmlenum_host_remember_host("no-such-host.invalid"), -1);
  EXPECT_EQ(xmlenum_host_remember_host(""), -1);
  EXPECT_EQ(xmlenum_host_remember_name(kLoopback, ""), -1);
}

// One byte every 20 ms restarts the driver's receive wait each time; only the
// overall bound ends it.
TEST_F(HostLibraryTest, MaxTimeEndsATricklingAnswer) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  ScriptedServer server({ReadRequest(), Send(head), Trickle(std::string(1000, 'x'), 20)});
  int32_t s = Open(server.port());
  ASSERT_GE(s, 0);
  ASSERT_GT(SendText(s, kRequest), 0);
  // Set once the request is out, so that a slow connect on a busy machine is not the
  // step that runs out; the trickle lasts 20 s.
  xmlenum_host_set_max_time(2000);
  // Asks for the full answer and allows 30000 pauses in a row, far more than can happen here. Of
  // the limits in play, just the 2000 ms can end the loop early.
  Received got = ReceiveLikeTheDriver(s, head.size() + 1000, 30000);
  EXPECT_EQ(got.last, -1);
  EXPECT_EQ(got.error, 10060);
  // At 20 ms a byte about a hundred bytes of the body can come in 2 s, far from the 1000 promised.
  EXPECT_LT(got.bytes.size(), head.size() + 1000);
  XmlenumHostAttempt a = LastAttempt();
  EXPECT_EQ(a.outcome, XMLENUM_HOST_MAX_TIME);
  EXPECT_EQ(a.error, 10060);
  EXPECT_EQ(a.phase, XMLENUM_HOST_IN_ANSWER);
  EXPECT_EQ(a.status_code, 200);
  EXPECT_EQ(std::string(xmlenum_host_last_failure()),
            "no complete answer from 127.0.0.1:" + std::to_string(server.port()) +
                " within the maximum time of 2000 ms");
}

TEST_F(HostLibraryTest, PastMaxTimeEverySocketCallTimesOutUntilANewRun) {
  ScriptedServer server({ReadRequest(), Hold()});
  int32_t s = Open(server.port());
  ASSERT_GE(s, 0);
  xmlenum_host_set_max_time(200);
  // Lets the 200 ms run out while no socket call is going on; the calls that follow must notice it
  // on their own.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  char buffer[16];
  EXPECT_EQ(SendText(s, kRequest), -1);
  EXPECT_EQ(LastError(), 10060);
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(LastError(), 10060);
  // The bound belongs to the run and not to one connection, so a new socket is held to it as well
  // and its connect fails in the same way.
  int32_t t = Create();
  EXPECT_EQ(Connect(t, server.port()), -1);
  EXPECT_EQ(LastError(), 10060);
  EXPECT_EQ(LastAttempt().outcome, XMLENUM_HOST_MAX_TIME);
  EXPECT_EQ(LastAttempt().phase, XMLENUM_HOST_NO_ANSWER);

  // The same socket takes the request after this, so running out of time did not close the
  // connection.
  xmlenum_host_begin_run();
  EXPECT_EQ(SendText(s, kRequest), static_cast<int32_t>(std::strlen(kRequest)));
}

// A listener whose queue is full never answers a connect: the connect limit and
// the overall bound both end the wait, each with its own account.
TEST_F(HostLibraryTest, UnansweredConnectEndsAtTheConnectLimitOrTheMaxTime) {
  // A backlog of 0 still lets Linux queue one finished connection. With no script nobody accepts
  // it, so once the filler has taken that place further connects get no answer.
  ScriptedServer full({}, 0);
  // Made with plain system calls and not through the tables, so it leaves no attempt in the record
  // and does not fall under the library's limits.
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(full.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

  XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
  options.connect_timeout_ms = 100;
  ASSERT_EQ(xmlenum_host_setup(&options), 0);
  int32_t s = Create();
  EXPECT_EQ(Connect(s, full.port()), -1);
  EXPECT_EQ(LastError(), 10060);
  // Both halves of the test end in error 10060; the outcome and the failure text are what tells
  // the two limits apart.
  EXPECT_EQ(LastAttempt().outcome, XMLENUM_HOST_CONNECT_TIMEOUT);
  EXPECT_NE(std::string(xmlenum_host_last_failure()).find("timed out"), std::string::npos);

  options.connect_timeout_ms = 0;  // the default 10 s, cut short by the bound
  options.max_time_ms = 100;
  ASSERT_EQ(xmlenum_host_setup(&options), 0);
  s = Create();
  EXPECT_EQ(Connect(s, full.port()), -1);
  EXPECT_EQ(LastError(), 10060);
  EXPECT_EQ(LastAttempt().outcome, XMLENUM_HOST_MAX_TIME);
  EXPECT_NE(std::string(xmlenum_host_last_failure()).find("maximum time of 100 ms"),
            std::string::npos);
  // Closed last, as the queue has to stay full during both connects.
  close(filler);
}

// --- TLS sessions against a small server of the test's own ---

#if XMLENUM_TEST_HAVE_OPENSSL

// A certificate for localhost and 127.0.0.1, made once with the openssl command;
// it is its own issuer, so the tables trust it as their CA file.
class LocalCertificate {
 public:
  static LocalCertificate& Get() {
    // Made on first use and then shared by the TLS tests, so the openssl command runs once per
    // test program. C++ makes this initialisation run once even when several threads arrive
    // together.
    static LocalCertificate made;
    return made;
  }
  bool ok() const { return ok_; }
  std::string cert() const { return dir_.path() + "/cert.pem"; }
  std::string key() const { return dir_.path() + "/key.pem"; }

 private:
  LocalCertificate() {
    test::Child child;
    int status = 0;
    ok_ = access("/usr/bin/openssl", X_OK) == 0 &&
          child.Start(
              {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:P-256", "-nodes", "-keyout", key(), "-out", cert(), "-days", "2",
               "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
              dir_.path() + "/openssl.log") &&
          child.Wait(std::chrono::seconds(60), &status) && WIFEXITED(status) &&
          WEXITSTATUS(status) == 0;
  }
  // Declared before ok_ and built before the constructor's body, which already needs the directory
  // for the paths of the key, the certificate and the log.
  test::TempDir dir_;
  bool ok_ = false;
};

// Accepts one TLS client and runs a short script on it: each wait bounded by
// the socket's 5 s time-outs.
class TlsServer {
 public:
  enum Step { kWriteHello, kPause, kAwaitClose };
  // Context and listener are finished before the thread starts, since Run uses both without a
  // lock.
  explicit TlsServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, LocalCertificate::Get().cert().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, LocalCertificate::Get().key().c_str(), SSL_FILETYPE_PEM);
    listener_ = test::ListenOnLoopback(4, &port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsServer() {
    // The join comes first because the thread still uses the listener and the context. Without a
    // client it returns when the 30 s wait for a connection is over.
    if (thread_.joinable()) thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }
  // Lets a kPause step go on.
  void Go() { go_ = true; }
  // After the thread ended: whether the client's close came with close_notify.
  bool SawCloseNotify() {
    // The flag is an ordinary bool written by the thread; the join makes sure that it has its
    // final value and may be read here.
    if (thread_.joinable()) thread_.join();
    return closeNotify_;
  }

 private:
  void Run() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) return;
    // The OpenSSL calls below block, so the time limits on the socket are what ends them when the
    // client falls silent.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      for (Step step : steps_) {
        if (step == kWriteHello) {
          SSL_write(ssl, "hello world", 11);  // one record
        } else if (step == kPause) {
          // Waits for Go() for at most 500 times 10 ms, so a test that failed before calling it
          // does not hold up the join for longer than about 5 s.
          for (int i = 0; i < 500 && !go_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
          char byte;
          int got = SSL_read(ssl, &byte, 1);
          // SSL_ERROR_ZERO_RETURN means that the peer sent close_notify. A connection that just
          // ends gives a different error, and the flag is then false.
          closeNotify_ = got <= 0 && SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN;
        }
      }
    }
    SSL_free(ssl);
    close(fd);
  }

  std::vector<Step> steps_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> go_{false};
  bool closeNotify_ = false;
  std::thread thread_;
};

class TlsSessionTest : public HostLibraryTest {
 protected:
  void SetUp() override {
    HostLibraryTest::SetUp();
    // Stands before the certificate is made, so a library without TLS skips the test without
    // needing the openssl command. The skip leaves SetUp, and the body is not run.
    if (!xmlenum_host_tls_available()) GTEST_SKIP() << "the host library has no TLS";
    ASSERT_TRUE(LocalCertificate::Get().ok());
    ca_ = LocalCertificate::Get().cert();
    // Replaces the name directory.local from the base fixture, which is not in the certificate and
    // would make each handshake here fail.
    ASSERT_EQ(xmlenum_host_remember_name(kLoopback, "localhost"), 0);  // the certificate's name
    XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
    options.tls = 1;
    options.ca_file = ca_.c_str();
    options.connect_timeout_ms = 5000;
    ASSERT_EQ(xmlenum_host_setup(&options), 0) << xmlenum_host_last_failure();
  }
  // A member and not a local, so the path handed over as a pointer stays valid for the whole test
  // and can be used again for another setup.
  std::string ca_;
};

// Would-block while nothing is decrypted, the pause woken by the record's arrival
// and by the bytes the session still holds, and close_notify on close.
TEST_F(TlsSessionTest, SessionReadsLikeAPlainNonBlockingSocket) {
  TlsServer server({TlsServer::kPause, TlsServer::kWriteHello, TlsServer::kAwaitClose});
  // Connect includes the handshake, as the next line shows: the session is established as soon as
  // Open returns.
  int32_t s = Open(server.port());
  ASSERT_GE(s, 0) << xmlenum_host_last_failure();
  EXPECT_EQ(LastAttempt().tls, XMLENUM_HOST_TLS_ESTABLISHED);
  EXPECT_STREQ(LastAttempt().tls_checked_as, "localhost");
  char buffer[32] = {};
  // The server waits in its kPause step, so no data can have come yet. TLS may still have sent
  // records of its own, and those must not look like data or like an end.
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(LastError(), SocketErrorWouldBlock);
  server.Go();
  int pauses = 0;
  int32_t got;
  // Asks for one byte, so that the other ten of the record stay behind in the session. The loop
  // goes on for would-block alone and for at most 500 pauses.
  while ((got = Receive(s, buffer, 1)) == -1 && LastError() == SocketErrorWouldBlock &&
         pauses++ < 500)
    Pause();
  ASSERT_EQ(got, 1);
  EXPECT_EQ(buffer[0], 'h');
  // The rest of the record is inside the session, not on the socket: a long pause
  // must not wait for the socket. Half the pause leaves any loaded machine room.
  auto start = Clock::now();
  SlotOf<SleepMillisecondsProc>(os_, OsSlotSleepMilliseconds)(20000);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10000));
  // The record had 11 bytes and one is taken, so exactly 10 come in one receive.
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), 10);
  EXPECT_EQ(std::string(buffer, 10), "ello world");
  EXPECT_EQ(CloseSocket(s), 0);
  // Waits for the server's thread, which is in its kAwaitClose step, so the close above must come
  // before this line.
  EXPECT_TRUE(server.SawCloseNotify());
}

TEST_F(TlsSessionTest, TheCertificateMustNameTheServer) {
  // No steps are needed: the server does its part of the handshake and then leaves.
  TlsServer server({});
  const uint8_t address[4] = {127, 0, 0, 1};
  ASSERT_EQ(xmlenum_host_remember_name(address, "elsewhere.test"), 0);
  int32_t s = Create();
  EXPECT_EQ(Connect(s, server.port()), -1);
  EXPECT_EQ(LastError(), 10053);
  XmlenumHostAttempt a = LastAttempt();
  EXPECT_EQ(a.tls, XMLENUM_HOST_TLS_NAME_MISMATCH);
  EXPECT_STREQ(a.tls_checked_as, "elsewhere.test");
  // Nothing goes out in the clear on the failed connection.
  EXPECT_EQ(SendText(s, kRequest), -1);
  EXPECT_EQ(LastError(), 10057);
}

// A peer that takes the TLS hello and answers nothing: the handshake limit ends the
// handshake (the connect limit when none is set), or the overall bound when it
// comes first.
TEST_F(TlsSessionTest, SilentPeerEndsTheHandshakeAtItsLimitOrTheMaxTime) {
  struct Case {
    const char* label;
    // Zero means that the limit is not set. In the first row the handshake then falls back to the
    // 150 ms of the connect limit; in the last both are 5000 ms and the overall bound of 150 ms
    // comes first.
    uint32_t connectMs, handshakeMs, maxTimeMs;
    XmlenumHostOutcome outcome;
    const char* failure;
  };
  const Case cases[] = {
      {"connect limit", 150, 0, 0, XMLENUM_HOST_TLS_FAILED, "no handshake answer within 150 ms"},
      {"handshake limit", 5000, 150, 0, XMLENUM_HOST_TLS_FAILED,
       "no handshake answer within 150 ms"},
      {"max time", 5000, 5000, 150, XMLENUM_HOST_MAX_TIME, "within the maximum time of 150 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server for each row, as it accepts one connection and then ends. The hold step reads
    // the client's hello and sends nothing back.
    ScriptedServer server({Hold()});
    XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
    options.tls = 1;
    options.ca_file = ca_.c_str();
    options.connect_timeout_ms = c.connectMs;
    options.handshake_timeout_ms = c.handshakeMs;
    options.max_time_ms = c.maxTimeMs;
    ASSERT_EQ(xmlenum_host_setup(&options), 0);
    int32_t s = Create();
    EXPECT_EQ(Connect(s, server.port()), -1);
    EXPECT_EQ(LastError(), 10060);
    XmlenumHostAttempt a = LastAttempt();
    // The outcome tells which limit ended the attempt, while the TLS state says timeout in each of
    // the three rows.
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.tls, XMLENUM_HOST_TLS_TIMEOUT);
    EXPECT_NE(std::string(xmlenum_host_last_failure()).find(c.failure), std::string::npos)
        << xmlenum_host_last_failure();
    CloseSocket(s);
  }
}

#endif  // XMLENUM_TEST_HAVE_OPENSSL

// --- The receive path, the answer delivered two ways ---

// One answer to one request on one connection, plain or in TLS: written at once, or
// a byte per send with Nagle off so that every byte travels alone; then the peer's
// close, a reset, or nothing until the client closes. Every wait is bounded.
class AnswerPeer {
 public:
  enum Ending { kClose, kReset, kHold };
  // The thread is started in the body, after the listener is made; a failed listener leaves no
  // thread behind and is expected to show as port 0.
  AnswerPeer(bool tls, std::string answer, bool byteAtATime, Ending ending)
      : tls_(tls), answer_(std::move(answer)), byteAtATime_(byteAtATime), ending_(ending) {
    listener_ = test::ListenOnLoopback(4, &port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~AnswerPeer() {
    // Joined before the listener is closed, since the thread may still be waiting on it. With
    // kHold the thread ends when the client closes, so tests close their socket before the peer
    // goes out of scope.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  AnswerPeer(const AnswerPeer&) = delete;
  AnswerPeer& operator=(const AnswerPeer&) = delete;
  uint16_t port() const { return port_; }

 private:
  // A transport over the accepted socket, plain or through the session.
  struct Wire {
    int fd = -1;
#if XMLENUM_TEST_HAVE_OPENSSL
    SSL* ssl = nullptr;
#endif
    long Read(char* buffer, size_t size) {
#if XMLENUM_TEST_HAVE_OPENSSL
      // Used once the handshake is through; with a null session the same call reads from the
      // socket. Either way a result of 0 or less means that there is nothing more to read.
      if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
#endif
      return recv(fd, buffer, size, 0);
    }
    bool Write(const char* data, size_t size) {
#if XMLENUM_TEST_HAVE_OPENSSL
      // On a blocking socket SSL_write by default returns once the whole buffer is written, so one
      // comparison is enough. The plain send below may take less than it was given and needs the
      // loop.
      if (ssl != nullptr)
        return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
#endif
      for (size_t at = 0; at < size;) {
        const ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
      return true;
    }
  };

  void Run() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    Wire wire;
    wire.fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (wire.fd == -1) return;
    timeval limit{5, 0};
    setsockopt(wire.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(wire.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const int on = 1;
    // Without this the system could join several one-byte sends into one segment, and the cases
    // that deliver a byte at a time would not test what they claim.
    setsockopt(wire.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
#if XMLENUM_TEST_HAVE_OPENSSL
    SSL_CTX* ctx = nullptr;
    if (tls_) {
      ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx, LocalCertificate::Get().cert().c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, LocalCertificate::Get().key().c_str(), SSL_FILETYPE_PEM);
      wire.ssl = SSL_new(ctx);
      SSL_set_fd(wire.ssl, wire.fd);
      // A failed handshake closes the socket here and leaves fd at -1, which skips Serve and the
      // close at the end. The session and the context are still freed below.
      if (SSL_accept(wire.ssl) != 1) wire.fd = Finish(wire, kReset);
    }
#endif
    if (wire.fd != -1) Serve(wire);
#if XMLENUM_TEST_HAVE_OPENSSL
    // SSL_set_fd does not give the descriptor to the session, so SSL_free leaves it open and the
    // close below is needed; it also does no harm when Finish has closed the socket already.
    if (wire.ssl != nullptr) SSL_free(wire.ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
#endif
    if (wire.fd != -1) close(wire.fd);
  }

  void Serve(Wire& wire) {
    std::string request;
    char chunk[512];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const long n = wire.Read(chunk, sizeof(chunk));
      if (n <= 0) return;
      request.append(chunk, static_cast<size_t>(n));
    }
    if (byteAtATime_) {
      for (char c : answer_)
        if (!wire.Write(&c, 1)) return;
    } else if (!wire.Write(answer_.data(), answer_.size())) {
      return;
    }
    // Stores what Finish answers, so that Run knows whether the descriptor is still there to be
    // closed and does not close it twice.
    wire.fd = Finish(wire, ending_);
  }

  // Ends the connection as asked; answers the descriptor left to close (-1: none).
  static int Finish(Wire& wire, Ending ending) {
    if (ending == kHold) {
      // Until the client closes.
      char byte;
      // Discards what the client may still send; its close or the 5 s limit on the socket ends the
      // loop.
      while (wire.Read(&byte, 1) > 0) {
      }
      return wire.fd;
    }
    if (ending == kReset) {
      // The bytes before it reach the client first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Makes the close below a reset. Nothing is said about it inside the TLS session, so the
      // client meets the bare error there as well.
      linger hard{1, 0};
      setsockopt(wire.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
#if XMLENUM_TEST_HAVE_OPENSSL
    // Sends close_notify before the socket goes, so the client can tell a proper end from a cut
    // connection. It is left out for a reset, which is meant to be abrupt.
    if (ending == kClose && wire.ssl != nullptr) SSL_shutdown(wire.ssl);
#endif
    close(wire.fd);
    return -1;
  }

  const bool tls_;
  const std::string answer_;
  const bool byteAtATime_;
  const Ending ending_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One way of delivering an answer and the ending the client must meet after it. A cut answer and a
// whole one are read alike here: the client takes the bytes that were sent and then asks for more.
struct DeliveryCase {
  const char* name;
  bool tls;
  bool byteAtATime;
  AnswerPeer::Ending ending;
  size_t bodyBytes;  // the answer's body as sent
  bool whole;        // the answer is complete (else its Content-Length promises more)
  XmlenumHostOutcome outcome;
  int32_t lastError;  // of the receive after the answer: 0 for the close (0 bytes)
};

// Lets GoogleTest print the case by its name; otherwise it would dump the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const DeliveryCase& c) { return out << c.name; }

// The answer as the peer sends it: a body of numbered items, so that a byte lost,
// repeated or moved shows.
std::string DeliveredAnswer(const DeliveryCase& c) {
  std::string body;
  for (int i = 0; body.size() < c.bodyBytes; ++i) body += std::to_string(i) + ",";
  // The last number may run over the wanted size and is cut off, so the body has exactly bodyBytes
  // bytes.
  body.resize(c.bodyBytes);
  // For a cut answer the head promises 1000 bytes more than are sent: with a body of 3000 it says
  // 4000.
  const size_t promised = c.whole ? body.size() : body.size() + 1000;
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(promised) + "\r\n\r\n" + body;
}

class DeliveryTest : public HostLibraryTest, public ::testing::WithParamInterface<DeliveryCase> {
 protected:
  void SetUp() override {
    HostLibraryTest::SetUp();
    // The plain cases keep the options of the base fixture and do not need OpenSSL at all.
    if (!GetParam().tls) return;
#if XMLENUM_TEST_HAVE_OPENSSL
    if (!xmlenum_host_tls_available()) GTEST_SKIP() << "the host library has no TLS";
    ASSERT_TRUE(LocalCertificate::Get().ok());
    ca_ = LocalCertificate::Get().cert();
    ASSERT_EQ(xmlenum_host_remember_name(kLoopback, "localhost"), 0);
    XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
    options.tls = 1;
    options.ca_file = ca_.c_str();
    options.connect_timeout_ms = 5000;
    ASSERT_EQ(xmlenum_host_setup(&options), 0) << xmlenum_host_last_failure();
#else
    GTEST_SKIP() << "no TLS server for the test";
#endif
  }
  std::string ca_;
};

// Whichever way the bytes come, the driver gets every one in order and then the
// ending, on its own thread, and the record tells the same story.
TEST_P(DeliveryTest, EveryByteInOrderThenTheEnding) {
  const DeliveryCase& c = GetParam();
  const std::string answer = DeliveredAnswer(c);
  AnswerPeer peer(c.tls, answer, c.byteAtATime, c.ending);
  ASSERT_NE(peer.port(), 0);
  // Counted after the peer has started its thread and before the library is used, so a helper
  // thread in the library would raise the number. The check below is for at most this many,
  // because the peer may be done by then.
  const size_t threads = test::ThreadCount();  // the test's and the peer's, which may end
  int32_t s = Open(peer.port());
  ASSERT_GE(s, 0) << xmlenum_host_last_failure();
  ASSERT_EQ(SendText(s, kRequest), static_cast<int32_t>(std::strlen(kRequest)));
  // Up to 10 s of pauses in a row: a byte at a time on a busy machine.
  Received got = ReceiveLikeTheDriver(s, answer.size(), 1000);
  EXPECT_LE(test::ThreadCount(), threads) << "the library receives on the caller's thread";
  // The sizes are compared first and the contents as a plain true or false, so that a failure does
  // not print more than a hundred thousand bytes.
  ASSERT_EQ(got.bytes.size(), answer.size());
  EXPECT_TRUE(got.bytes == answer);
  // Asks once more for what follows the answer. For a held connection three pauses are enough to
  // be counted as a stall; a close or a reset may take longer to come and gets up to 1000.
  Received after = ReceiveLikeTheDriver(s, 0, c.ending == AnswerPeer::kHold ? 3 : 1000);
  EXPECT_TRUE(after.bytes.empty());
  // A close is a result of 0 and sets no error. The number in after.error may then be left from an
  // earlier would-block, so it is not looked at.
  if (c.lastError == 0) {
    EXPECT_EQ(after.last, 0);
  } else {
    EXPECT_EQ(after.last, -1);
    EXPECT_EQ(after.error, c.lastError);
  }
  XmlenumHostAttempt a = LastAttempt();
  EXPECT_EQ(a.outcome, c.outcome) << xmlenum_host_outcome_text(a.outcome);
  EXPECT_EQ(a.phase, XMLENUM_HOST_IN_ANSWER);
  EXPECT_EQ(a.bytes_received, answer.size());
  EXPECT_EQ(a.status_code, 200);
  EXPECT_EQ(a.tls, c.tls ? XMLENUM_HOST_TLS_ESTABLISHED : XMLENUM_HOST_TLS_OFF);
  EXPECT_EQ(CloseSocket(s), 0);
}

// Bytes received into a connection's buffer are as ready as a readable socket: a long
// pause does not wait for the socket. Half the pause leaves any loaded machine room.
TEST_F(HostLibraryTest, PauseReturnsAtOnceWhileReceivedBytesWait) {
  // Far more than the one byte taken below, so that a receive into the library's buffer leaves
  // plenty waiting there.
  const std::string answer = Answer("HTTP/1.1 200 OK", std::string(20000, 'x'));
  ScriptedServer server({ReadRequest(), Send(answer), Hold()});
  int32_t s = Open(server.port());
  ASSERT_GE(s, 0);
  ASSERT_EQ(SendText(s, kRequest), static_cast<int32_t>(std::strlen(kRequest)));
  char byte = 0;
  int32_t got;
  // Retries until the first byte is there; taking just one is what makes the library hold the
  // others.
  for (int pauses = 0; (got = Receive(s, &byte, 1)) == -1 && pauses < 500; ++pauses) Pause();
  ASSERT_EQ(got, 1);
  EXPECT_EQ(byte, 'H');
  auto start = Clock::now();
  SlotOf<SleepMillisecondsProc>(os_, OsSlotSleepMilliseconds)(20000);
  // The bytes may have left the socket already, so a pause that watched the socket alone would
  // sleep for the full 20 s.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10000));
  EXPECT_EQ(CloseSocket(s), 0);
}

// Two full buffers and a part of a third, so the library has to fill its buffer at least three
// times, and the last time not to the brim.
constexpr size_t kLarge = ReceiveBuffer::kSize * 2 + 12345;  // refills the buffer

// The large bodies test the refilling of the buffer, while the cases with one byte at a time use
// 3000 bytes to stay quick. Over TLS the same bytes, endings and error numbers are expected as
// without it.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeliveryTest,
    ::testing::Values(DeliveryCase{"at_once_then_close", false, false, AnswerPeer::kClose, kLarge,
                                   true, XMLENUM_HOST_CLOSED_BY_PEER, 0},
                      DeliveryCase{"byte_at_a_time_then_close", false, true, AnswerPeer::kClose,
                                   3000, true, XMLENUM_HOST_CLOSED_BY_PEER, 0},
                      DeliveryCase{"at_once_then_held_open", false, false, AnswerPeer::kHold,
                                   kLarge, true, XMLENUM_HOST_STALLED, SocketErrorWouldBlock},
                      DeliveryCase{"byte_at_a_time_then_held_open", false, true, AnswerPeer::kHold,
                                   3000, true, XMLENUM_HOST_STALLED, SocketErrorWouldBlock},
                      DeliveryCase{"closed_mid_answer_at_once", false, false, AnswerPeer::kClose,
                                   70000, false, XMLENUM_HOST_CLOSED_BY_PEER, 0},
                      DeliveryCase{"closed_mid_answer_byte_at_a_time", false, true,
                                   AnswerPeer::kClose, 3000, false, XMLENUM_HOST_CLOSED_BY_PEER, 0},
                      DeliveryCase{"reset_mid_answer_at_once", false, false, AnswerPeer::kReset,
                                   70000, false, XMLENUM_HOST_RESET, 10054},
                      DeliveryCase{"reset_mid_answer_byte_at_a_time", false, true,
                                   AnswerPeer::kReset, 3000, false, XMLENUM_HOST_RESET, 10054},
                      DeliveryCase{"tls_at_once_then_close", true, false, AnswerPeer::kClose,
                                   kLarge, true, XMLENUM_HOST_CLOSED_BY_PEER, 0},
                      DeliveryCase{"tls_byte_at_a_time_then_close", true, true, AnswerPeer::kClose,
                                   3000, true, XMLENUM_HOST_CLOSED_BY_PEER, 0},
                      DeliveryCase{"tls_byte_at_a_time_then_held_open", true, true,
                                   AnswerPeer::kHold, 3000, true, XMLENUM_HOST_STALLED,
                                   SocketErrorWouldBlock},
                      DeliveryCase{"tls_closed_mid_answer_at_once", true, false, AnswerPeer::kClose,
                                   70000, false, XMLENUM_HOST_CLOSED_BY_PEER, 0},
                      DeliveryCase{"tls_reset_mid_answer_byte_at_a_time", true, true,
                                   AnswerPeer::kReset, 3000, false, XMLENUM_HOST_RESET, 10054}),
    [](const ::testing::TestParamInfo<DeliveryCase>& param) { return param.param.name; });

#if XMLENUM_TEST_HAVE_OPENSSL

// A negotiation answer over TLS names a server by DNS name; the driver resolves the
// name itself and connects to the address. With no name for that address, the tables
// take the name the answer gave, when it resolves there and the port is the one named,
// and check the certificate against it.
TEST_F(HostLibraryTest, TlsTakesTheNameANegotiationAnswerGave) {
  if (!xmlenum_host_tls_available()) GTEST_SKIP() << "the host library has no TLS";
  ASSERT_TRUE(LocalCertificate::Get().ok());
  const std::string ca = LocalCertificate::Get().cert();
  const uint8_t other[4] = {127, 0, 0, 2};
  struct Case {
    const char* label;
    const char* type;
    // The text PORT is replaced by the real number once the second server has one, so
    // "localhost:PORT" may become "localhost:40123". Without a port the answer means port 80,
    // which is not where the named server listens, so the name must not be taken.
    std::string host;  // PORT: the named server's port
    bool named;        // 127.0.0.1:PORT is taken as localhost
  } cases[] = {
      {"name_and_port", "dns-port", "localhost:PORT", true},
      {"type_in_capitals", "DNS-port", "localhost:PORT", true},
      {"dotted_under_dns", "dns-port", "127.0.0.1:PORT", false},
      {"dotted_type", "dot-port", "localhost:PORT", false},
      {"no_port_is_80", "dns-port", "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Names are cleared and the options set again for each row, so that a name learned in one row
    // cannot make the next one pass.
    xmlenum_host_forget_names();
    XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
    options.tls = 1;
    options.ca_file = ca.c_str();
    options.connect_timeout_ms = 5000;
    ASSERT_EQ(xmlenum_host_setup(&options), 0) << xmlenum_host_last_failure();
    // Started before the first server, because its port has to be written into the first server's
    // answer.
    AnswerPeer named(true, Answer("HTTP/1.1 200 OK", ""), false, AnswerPeer::kClose);
    std::string host = c.host;
    if (host.find("PORT") != std::string::npos)
      host.replace(host.find("PORT"), 4, std::to_string(named.port()));
    AnswerPeer first(true,
                     Answer("HTTP/1.1 200 OK",
                            "<TarvoProtocol version=\"1.1\"><ResponseProtocol><ServerAddress "
                            "addresstype=\"" +
                                std::string(c.type) + "\">" + host +
                                "</ServerAddress></ResponseProtocol></TarvoProtocol>"),
                     false, AnswerPeer::kClose);
    int32_t s = Open(first.port());
    ASSERT_NE(s, -1) << xmlenum_host_last_failure();
    EXPECT_STREQ(LastAttempt().tls_checked_as, "127.0.0.1");
    ASSERT_GT(SendText(s, kRequest), 0);
    // Reads until the server closes, so the library has seen the whole address element before the
    // next connect.
    Received answer = ReceiveLikeTheDriver(s, 0, 300);
    EXPECT_NE(answer.bytes.find("</ServerAddress>"), std::string::npos);
    CloseSocket(s);

    // Not at another address, nor at another port.
    s = Create();
    EXPECT_EQ(Connect(s, named.port(), other), -1);
    EXPECT_STREQ(LastAttempt().name, "");
    CloseSocket(s);
    s = Create();
    // Here the address is right and the port is not; a free port makes sure that the connect fails
    // for that reason alone.
    EXPECT_EQ(Connect(s, test::FreeLoopbackPort()), -1);
    EXPECT_STREQ(LastAttempt().name, "");
    CloseSocket(s);

    s = Create();
    // Succeeds in all five rows, since the certificate fits both the name and the address; the
    // record shows which of the two was used.
    EXPECT_EQ(Connect(s, named.port()), 0) << xmlenum_host_last_failure();
    XmlenumHostAttempt a = LastAttempt();
    EXPECT_STREQ(a.name, c.named ? "localhost" : "");
    EXPECT_EQ(a.tls, XMLENUM_HOST_TLS_ESTABLISHED) << a.tls_detail;
    EXPECT_STREQ(a.tls_checked_as, c.named ? "localhost" : "127.0.0.1");
    if (s != -1) {
      fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
      // The exchange lets the second server come to its end; otherwise its thread would wait for a
      // request until its 5 s limit and hold up its destructor.
      SendText(s, kRequest);
      ReceiveLikeTheDriver(s, 0, 300);
      CloseSocket(s);
    }
  }
}

// A name handed to SubmitHostName is taken the same way, for any port.
TEST_F(HostLibraryTest, TlsTakesASubmittedName) {
  if (!xmlenum_host_tls_available()) GTEST_SKIP() << "the host library has no TLS";
  ASSERT_TRUE(LocalCertificate::Get().ok());
  const std::string ca = LocalCertificate::Get().cert();
  // Removes the name set by the fixture, so the one found in the record can come from
  // SubmitHostName alone.
  xmlenum_host_forget_names();
  XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
  options.tls = 1;
  options.ca_file = ca.c_str();
  options.connect_timeout_ms = 5000;
  ASSERT_EQ(xmlenum_host_setup(&options), 0) << xmlenum_host_last_failure();
  // Handed over before the server exists and without a port, which shows that the name is not tied
  // to one.
  SlotOf<SubmitHostNameProc>(sockets_, SockSlotSubmitHostName)("localhost");
  AnswerPeer peer(true, Answer("HTTP/1.1 200 OK", ""), false, AnswerPeer::kClose);
  int32_t s = Open(peer.port());
  ASSERT_NE(s, -1) << xmlenum_host_last_failure();
  EXPECT_STREQ(LastAttempt().name, "localhost");
  EXPECT_STREQ(LastAttempt().tls_checked_as, "localhost");
  // Not checked, as the result was settled by the connect; it gives the server the request it
  // waits for, so that its thread can finish.
  SendText(s, kRequest);
  ReceiveLikeTheDriver(s, 0, 300);
  CloseSocket(s);
}

#endif  // XMLENUM_TEST_HAVE_OPENSSL

}  // namespace
}  // namespace xmlenum::hostlib

// The host's BSD-socket libraries against listeners on loopback.
#include "hostlib/bsd_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace xmlenum::hostlib {
namespace {

// A listening socket on 127.0.0.1, port chosen by the system; closed on scope exit.
class Listener {
 public:
  // The bind asks for port zero, so the system picks a free one and getsockname reads it back.
  // When bind or listen fails, fd_ is -1 and port() stays 0, which a test can check before it
  // connects.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 4) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t n = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ != -1) close(peer_);
    if (fd_ != -1) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  // Blocks until a client has connected. The object keeps the descriptor and closes it in the
  // destructor or in ResetPeer, so the caller must not close it.
  int Accept() {
    peer_ = accept(fd_, nullptr, nullptr);
    return peer_;
  }
  // Closes the accepted connection with a reset instead of an orderly close.
  void ResetPeer() {
    // Lingering switched on with a zero time makes close send a reset; without it the client would
    // see an ordinary end of stream.
    linger hard{1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(peer_);
    // Cleared so that the destructor does not close the same number again, which by then may
    // belong to another socket.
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
  // The address comes as four bytes already in network order, and the last eight bytes stay zero.
  // Port 8080 is 0x1F90, so bytes 2 and 3 become 1F 90.
  WireAddress(uint16_t port, const uint8_t address[4]) {
    bytes[0] = 2;
    uint16_t p = htons(port);
    std::memcpy(bytes + 2, &p, 2);
    std::memcpy(bytes + 4, address, 4);
  }
};

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// The cast checks nothing, so T must be the procedure type that belongs to the slot.
template <typename T>
T SlotOf(const HostProc* table, int slot) {
  return reinterpret_cast<T>(table[slot]);
}

// Binds the tables the way the driver does and closes whatever a test leaves open.
class BsdHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bind = SlotOf<BindLibraryProc>(HostServicesTable(), HostSlotBindLibrary);
    ASSERT_EQ(bind(XMLENUM_LIB_ASOCK, 0, &sockets_), 0);
    ASSERT_EQ(bind(XMLENUM_LIB_OS, 0, &os_), 0);
    trace_ = std::tmpfile();
    ASSERT_NE(trace_, nullptr);
    SetTrace(trace_);
  }
  // Sockets, names, policy and trace live in the library and not in the fixture, so they are put
  // back here or the next test would inherit them. The trace is detached before its file is
  // closed. TearDown also runs after a failed SetUp, hence the null check.
  void TearDown() override {
    CloseAllSockets();
    ForgetNames();
    SetPolicy(Policy{});
    SetTrace(nullptr);
    if (trace_ != nullptr) std::fclose(trace_);
  }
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
  int32_t Create() { return SlotOf<CreateSocketProc>(sockets_, SockSlotCreateSocket)(2, 1, 6); }
  int32_t Connect(int32_t s, uint16_t port) {
    WireAddress to(port, kLoopback);
    return SlotOf<ConnectSocketProc>(sockets_, SockSlotConnectSocket)(s, to.bytes, 16);
  }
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
  // Relies on the library's socket number being the system descriptor itself, and asserts it. The
  // old flags are read first so that O_NONBLOCK is added to them and does not replace them.
  void MakeNonBlocking(int32_t s) {
    int32_t fd = SlotOf<GetSystemSocketProc>(sockets_, SockSlotGetSystemSocket)(s);
    ASSERT_EQ(fd, s);
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK), 0);
  }

  const HostProc* sockets_ = nullptr;
  const HostProc* os_ = nullptr;
  std::FILE* trace_ = nullptr;
};

TEST_F(BsdHostTest, BindsTheSixLibrariesAndRefusesOthers) {
  auto bind = SlotOf<BindLibraryProc>(HostServicesTable(), HostSlotBindLibrary);
  for (const char* name : {XMLENUM_LIB_LOG, XMLENUM_LIB_CLIB, XMLENUM_LIB_OS, XMLENUM_LIB_MEM,
                           XMLENUM_LIB_PATH, XMLENUM_LIB_ASOCK}) {
    // Null again in each turn, so a table found afterwards was set by this very call.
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
  // Done after the connect, which can then finish in one call; from here on an empty socket
  // answers at once with would-block.
  MakeNonBlocking(s);

  EXPECT_EQ(Send(s, "hello"), 5);
  char got[16] = {};
  ASSERT_EQ(recv(peer, got, sizeof(got), 0), 5);
  EXPECT_STREQ(got, "hello");

  char buffer[16] = {};
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(LastError(), SocketErrorWouldBlock);
  EXPECT_EQ(LastFailureText(), "");  // waiting is no failure

  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  Pause(10);  // returns once the bytes are readable
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  shutdown(peer, SHUT_WR);
  EXPECT_EQ(Receive(s, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(SlotOf<CloseSocketProc>(sockets_, SockSlotCloseSocket)(s), 0);

  std::string trace = TraceText();
  std::string port = std::to_string(listener.port());
  // The searched texts run across line ends on purpose: they show that the would-block, the pause
  // and the receive follow each other with no other trace line between them.
  EXPECT_NE(trace.find("connect 127.0.0.1:" + port + " -> ok\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("send 5 bytes\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("would block\npause 10 ms\nreceive 3 bytes\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("closed\nclose socket " + std::to_string(s) + "\n"), std::string::npos)
      << trace;
}

TEST_F(BsdHostTest, RefusedConnectIsReportedForTheUser) {
  uint16_t port;
  {
    // The listener lives just long enough to learn a port that was free a moment ago; its
    // destructor closes it, so nothing listens there when Connect runs.
    Listener listener;
    port = listener.port();
  }
  int32_t s = Create();
  ASSERT_GE(s, 0);
  EXPECT_EQ(Connect(s, port), -1);
  // The driver expects Winsock error numbers, so the refusal shows as 10061 and not as the
  // system's own errno value.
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
  // Five pauses of 10 ms make 50 ms; the bound of 40 ms leaves room for rounding in the timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  // Gives the trace a different event after the pauses. The text checked below also shows that
  // making a socket puts no line between the run and the close.
  int32_t s = Create();
  SlotOf<CloseSocketProc>(sockets_, SockSlotCloseSocket)(s);
  EXPECT_NE(TraceText().find("paused 5 x 10 ms\nclose socket"), std::string::npos);
}

TEST_F(BsdHostTest, AddressToNameAnswersRememberedNames) {
  auto toName = SlotOf<AddressToNameProc>(sockets_, SockSlotAddressToName);
  EXPECT_EQ(toName(kLoopback), nullptr);
  RememberName(kLoopback, "directory.local");
  ASSERT_NE(toName(kLoopback), nullptr);
  EXPECT_STREQ(toName(kLoopback), "directory.local");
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
  uint32_t mode = 7;
  // The default policy answers 0 and leaves the caller's mode alone; 7 is there just to make a
  // change visible.
  EXPECT_EQ(apply(nullptr, &mode, nullptr, nullptr, 0), 0);
  EXPECT_EQ(mode, 7u);
  EXPECT_NE(enumeration(), 0);
  EXPECT_NE(selection(), nullptr);
  EXPECT_NE(hostName(), 0);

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
  // A result other than zero means that the combination is supported: datagram and stream sockets
  // of family 2 are, family 99 is not.
  EXPECT_NE(probe(2, 2, 17), 0);
  EXPECT_NE(probe(2, 1, 6), 0);
  EXPECT_EQ(probe(99, 1, 6), 0);
  // The number 12345 was not handed out by CreateSocket. The calls must answer -1 and not pass it
  // on to the system as a descriptor.
  EXPECT_EQ(SlotOf<CloseSocketProc>(sockets_, SockSlotCloseSocket)(12345), -1);
  EXPECT_EQ(SlotOf<GetSystemSocketProc>(sockets_, SockSlotGetSystemSocket)(12345), -1);
  EXPECT_EQ(Connect(12345, 80), -1);
  EXPECT_EQ(LastError(), 10038);
}

}  // namespace
}  // namespace xmlenum::hostlib

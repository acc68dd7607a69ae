// The platform table over the Windows services, as the system (here Wine) answers.
#include <gtest/gtest.h>
#include <winsock2.h>  // and windows.h after it

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/fakes.h"

namespace xmlenum::test {
namespace {

static_assert(sizeof(OSVERSIONINFOA) == 148, "the version record GetVersionExA fills");

// The code page this run expects from the system, when its ctest entry names one.
uint32_t ExpectedCodePage() {
  const char* text = std::getenv("XMLENUM_TEST_SYSTEM_ACP");
  return text == nullptr ? 0 : static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

class SocketsStarted {
 public:
  SocketsStarted() : platform_(DefaultPlatform()) { started_ = platform_.StartSockets() == 0; }
  ~SocketsStarted() {
    if (started_) platform_.StopSockets();
  }
  bool started() const { return started_; }

 private:
  const Platform& platform_;
  bool started_;
};

TEST(Win32Platform, CodePageIsTheSystemsWhateverTheEnvironmentSays) {
  const Platform& p = DefaultPlatform();
  if (ExpectedCodePage() != 0) {
    EXPECT_EQ(GetACP(), ExpectedCodePage());
  }
  for (const char* value : {"", "932", "437", "12x"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(_putenv_s("XMLENUM_ACP", value), 0);
    EXPECT_EQ(p.AnsiCodePage(), GetACP());
  }
  _putenv_s("XMLENUM_ACP", "");
}

// Code page 1252's upper case as the POSIX table makes it: ASCII and the page's own
// lower-case letters, nothing else.
int Upper1252(int c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0x9A || c == 0x9C || c == 0x9E) return c - 0x10;
  if (c == 0xFF) return 0x9F;
  return c;
}

TEST(Win32Platform, UpperCasesEveryByteOfCodePage1252AsThePosixTable) {
  if (GetACP() != 1252) GTEST_SKIP() << "system code page " << GetACP();
  for (int c = 1; c < 256; ++c) {
    const int upper = Upper1252(c);
    char text[] = {static_cast<char>(c), '\0'};
    DefaultPlatform().UpperCase(text);
    EXPECT_EQ(static_cast<unsigned char>(text[0]), upper) << "byte " << c;
  }
}

// In a double-byte page the system knows lead bytes: a trail byte that happens to be
// a lower-case ASCII letter stays as it is.
TEST(Win32Platform, UpperCasesCodePage932ByCharacters) {
  if (GetACP() != 932) GTEST_SKIP() << "system code page " << GetACP();
  char text[] = "srv\x82\xa0z\x83\x61q";
  DefaultPlatform().UpperCase(text);
  EXPECT_STREQ(text, "SRV\x82\xa0Z\x83\x61Q");
}

TEST(Win32Platform, ConvertsDottedAddresses) {
  const Platform& p = DefaultPlatform();
  EXPECT_EQ(p.DottedToAddress("10.1.2.3"), Ipv4("10.1.2.3"));
  EXPECT_EQ(p.DottedToAddress("127.0.0.1"), Ipv4("127.0.0.1"));
  EXPECT_EQ(p.DottedToAddress("srv1"), kAddressNone);
  EXPECT_EQ(p.DottedToAddress("10.1.2.3x"), kAddressNone);
  EXPECT_EQ(p.DottedToAddress("255.255.255.255"), kAddressNone);
}

TEST(Win32Platform, LooksUpNamesOnlyWhileSocketsAreStarted) {
  const Platform& p = DefaultPlatform();
  uint32_t found[4] = {};
  {
    SocketsStarted sockets;
    ASSERT_TRUE(sockets.started());
    ASSERT_GE(p.LookUpHost("localhost", found, 4), 1);
    EXPECT_EQ(found[0] & 0xFF, 127u);  // 127.x.x.x in network order
    found[1] = 0x01020304;
    EXPECT_EQ(p.LookUpHost("localhost", found, 1), 1);  // no more than it may store
    EXPECT_EQ(found[1], 0x01020304u);
    EXPECT_EQ(p.LookUpHost("no-such-host.invalid", found, 4), 0);
    // The system would answer this machine's own addresses for an empty name.
    EXPECT_EQ(p.LookUpHost("", found, 4), 0);
  }
  EXPECT_EQ(p.LookUpHost("localhost", found, 4), 0);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(Win32Platform, SwitchesASocketToNonBlocking) {
  const Platform& p = DefaultPlatform();
  SocketsStarted sockets;
  ASSERT_TRUE(sockets.started());
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = Ipv4("127.0.0.1");
  int length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);

  EXPECT_EQ(p.SetNonBlocking(static_cast<int32_t>(client)), 0);
  char byte;
  EXPECT_EQ(recv(client, &byte, 1, 0), SOCKET_ERROR);  // the silent peer: no wait
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  closesocket(server);
  closesocket(client);
  closesocket(listener);
  EXPECT_EQ(p.SetNonBlocking(static_cast<int32_t>(client)), -1);  // closed now
}

TEST(Win32Platform, VersionIsTheSystems) {
  OSVERSIONINFOA expected;
  std::memset(&expected, 0, sizeof expected);
  expected.dwOSVersionInfoSize = sizeof expected;
  ASSERT_NE(GetVersionExA(&expected), 0);
  OsVersion v{};
  ASSERT_NE(DefaultPlatform().GetVersion(&v), 0);
  EXPECT_EQ(v.platformId, expected.dwPlatformId);
  EXPECT_EQ(v.major, expected.dwMajorVersion);
  EXPECT_EQ(v.minor, expected.dwMinorVersion);
  EXPECT_EQ(v.platformId, static_cast<uint32_t>(VER_PLATFORM_WIN32_NT));
}

}  // namespace
}  // namespace xmlenum::test

// The platform table over the Windows services: Windows Sockets, the kernel's version
// and code page, the user library's upper-casing.
#include <winsock2.h>  // and windows.h after it

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace xmlenum {
namespace {

constexpr WORD kSocketsVersion = MAKEWORD(2, 2);

int32_t StartSockets() {
  WSADATA data;
  return WSAStartup(kSocketsVersion, &data) == 0 ? 0 : -1;
}

void StopSockets() { WSACleanup(); }

uint32_t DottedToAddress(const char* text) {
  const unsigned long value = inet_addr(text);
  static_assert(sizeof(value) == sizeof(uint32_t), "inet_addr");
  return static_cast<uint32_t>(value);
}

int32_t LookUpHost(const char* name, uint32_t* addresses, int32_t capacity) {
  // An empty name would answer this machine's own addresses; the POSIX resolver
  // answers none, and so does this table.
  if (name[0] == '\0') return 0;
  const hostent* host = gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4) return 0;
  int32_t count = 0;
  for (char** entry = host->h_addr_list; *entry != nullptr && count < capacity; ++entry) {
    std::memcpy(&addresses[count++], *entry, 4);
  }
  return count;
}

int32_t SetNonBlocking(int32_t systemSocket) {
  u_long on = 1;
  const SOCKET s = static_cast<SOCKET>(static_cast<uint32_t>(systemSocket));
  return ioctlsocket(s, static_cast<long>(FIONBIO), &on) == 0 ? 0 : -1;
}

int32_t GetVersion(OsVersion* version) {
  OSVERSIONINFOA info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  if (GetVersionExA(&info) == 0) return 0;
  version->platformId = info.dwPlatformId;
  version->major = info.dwMajorVersion;
  version->minor = info.dwMinorVersion;
  return 1;
}

uint32_t AnsiCodePage() { return GetACP(); }

void UpperCase(char* text) { CharUpperA(text); }

void* Allocate(size_t size) { return std::malloc(size); }
void* Reallocate(void* block, size_t size) { return std::realloc(block, size); }
void Release(void* block) { std::free(block); }

const Platform kWin32Platform = {
    StartSockets,     // StartSockets
    StopSockets,      // StopSockets
    DottedToAddress,  // DottedToAddress
    LookUpHost,       // LookUpHost
    SetNonBlocking,   // SetNonBlocking
    GetVersion,       // GetVersion
    AnsiCodePage,     // AnsiCodePage
    UpperCase,        // UpperCase
    Allocate,         // Allocate
    Reallocate,       // Reallocate
    Release,          // Release
};

}  // namespace

const Platform& DefaultPlatform() { return kWin32Platform; }

}  // namespace xmlenum

// The platform table over POSIX services.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/code_page.h"
#include "platform/platform.h"

namespace xmlenum {
namespace {

int32_t StartSockets() { return 0; }
void StopSockets() {}

uint32_t DottedToAddress(const char* text) {
  const in_addr_t value = inet_addr(text);
  uint32_t out;
  static_assert(sizeof(out) == sizeof(value), "in_addr_t");
  std::memcpy(&out, &value, sizeof(out));
  return out;
}

int32_t LookUpHost(const char* name, uint32_t* addresses, int32_t capacity) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return 0;
  int32_t count = 0;
  for (addrinfo* ai = list; ai != nullptr && count < capacity; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    std::memcpy(&addresses[count++], &sin->sin_addr, 4);
  }
  freeaddrinfo(list);
  return count;
}

int32_t SetNonBlocking(int32_t systemSocket) {
  int flags = fcntl(systemSocket, F_GETFL, 0);
  if (flags == -1 || fcntl(systemSocket, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
  return 0;
}

// Never the Windows 95 family.
int32_t GetVersion(OsVersion* version) {
  version->platformId = 2;
  version->major = 6;
  version->minor = 1;
  return 1;
}

uint32_t AnsiCodePage() {
  uint32_t codePage = 1252;
  if (!ParseCodePageText(std::getenv("XMLENUM_ACP"), &codePage)) return 1252;
  return codePage;
}

// Lead bytes of the double-byte code pages; the byte after one is a trail byte,
// never a letter of its own, even when it has the value of an ASCII letter.
bool IsLeadByte(unsigned char c, uint32_t codePage) {
  switch (codePage) {
    case 932:
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950:
      return c >= 0x81 && c <= 0xFE;
    default:
      return false;
  }
}

// Which bytes above 0x7F are letters depends on the code page: 1252 has its own
// lower-case letters there; elsewhere only ASCII is touched, and on double-byte
// pages never a trail byte.
void UpperCase(char* text) {
  const uint32_t codePage = AnsiCodePage();
  const bool westernEuropean = codePage == 1252;
  for (; *text != '\0'; ++text) {
    const unsigned char c = static_cast<unsigned char>(*text);
    if (IsLeadByte(c, codePage)) {
      if (text[1] == '\0') break;
      ++text;
      continue;
    }
    unsigned char upper = c;
    if (c >= 'a' && c <= 'z') {
      upper = static_cast<unsigned char>(c - 0x20);
    } else if (westernEuropean) {
      if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        upper = static_cast<unsigned char>(c - 0x20);
      else if (c == 0x9A || c == 0x9C || c == 0x9E)
        upper = static_cast<unsigned char>(c - 0x10);
      else if (c == 0xFF)
        upper = 0x9F;
    }
    *text = static_cast<char>(upper);
  }
}

void* Allocate(size_t size) { return std::malloc(size); }
// A block that grows this large is the list of a large answer, filled front to back
// right after it grows. Faulting it in 4 KiB pages cost about as much as walking the
// answer; large pages are asked for on the whole pages the block lies on, so that a
// block of its own mapping stays one mapping that the next growth can move.
constexpr size_t kLargeBlock = 2 * 1024 * 1024;

void* Reallocate(void* block, size_t size) {
  void* grown = std::realloc(block, size);
#if defined(MADV_HUGEPAGE)
  if (grown != nullptr && size >= kLargeBlock) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t from = reinterpret_cast<uintptr_t>(grown) & ~(kPage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(grown) + size + kPage - 1) & ~(kPage - 1);
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
#endif
  return grown;
}
void Release(void* block) { std::free(block); }

const Platform kPosixPlatform = {
    StartSockets,  // StartSockets
    StopSockets,   // StopSockets
    DottedToAddress, LookUpHost, SetNonBlocking, GetVersion, AnsiCodePage,
    UpperCase,       Allocate,   Reallocate,     Release,
};

}  // namespace

const Platform& DefaultPlatform() { return kPosixPlatform; }

}  // namespace xmlenum

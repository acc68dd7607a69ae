// The operating-system services the driver uses, as one table. The driver reaches the
// system only through it, so tests can replace every answer.
#ifndef XMLENUM_PLATFORM_H
#define XMLENUM_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace xmlenum {

struct OsVersion {
  uint32_t platformId;  // 1: the Windows 95 family
  uint32_t major;
  uint32_t minor;
};

// Most addresses one name lookup hands back.
constexpr int32_t kMaxLookupAddresses = 256;

// IPv4 addresses travel as their 4 bytes in network order, packed into a uint32_t
// exactly as they lie in memory.
constexpr uint32_t kAddressNone = 0xFFFFFFFFu;

struct Platform {
  // Socket system start and stop; StartSockets answers 0 on success.
  int32_t (*StartSockets)();
  void (*StopSockets)();
  // Dotted text to an address, kAddressNone when it is not one.
  uint32_t (*DottedToAddress)(const char* text);
  // Every IPv4 address of a name, in the resolver's order; answers how many were
  // stored (0: the name did not resolve).
  int32_t (*LookUpHost)(const char* name, uint32_t* addresses, int32_t capacity);
  // Switches a system socket to non-blocking mode; -1 on failure.
  int32_t (*SetNonBlocking)(int32_t systemSocket);
  // Nonzero when the version could be read.
  int32_t (*GetVersion)(OsVersion* version);
  uint32_t (*AnsiCodePage)();
  // Upper-cases a NUL-terminated text in place, in the ANSI code page.
  void (*UpperCase)(char* text);
  // The driver's heap.
  void* (*Allocate)(size_t size);
  void* (*Reallocate)(void* block, size_t size);
  void (*Release)(void* block);
};

// Platform::LookUpHost for every caller: an empty name resolves to nothing on every
// platform, and is never handed to a resolver that might answer for it anyway.
inline int32_t LookUpHostName(const Platform& platform, const char* name, uint32_t* addresses,
                              int32_t capacity) {
  if (name[0] == '\0') return 0;
  return platform.LookUpHost(name, addresses, capacity);
}

// The table for the system the driver runs on.
const Platform& DefaultPlatform();

}  // namespace xmlenum

#endif  // XMLENUM_PLATFORM_H

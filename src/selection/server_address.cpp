// The ServerAddress element of a protocol-information answer: which address the
// service wants later requests sent to.
#include "selection/server_address.h"

#include <cstring>

#include "platform/text.h"

namespace xmlenum {
namespace {

constexpr char kElementName[] = "ServerAddress";
constexpr char kAttribute[] = "addresstype=\"";

// 0.0.0.0 and 255.255.255.255 name no server: a connect to either goes nowhere the
// service could have meant.
bool IsNamedServer(uint32_t address) { return address != kAddressNone && address != 0; }

// The host, NUL-terminated, and the port; the caller puts the bytes back.
bool ResolveHost(char* host, int32_t* type, ResolvedAddress* record, uint32_t submitFlag,
                 const ResolvedAddress& currentServerAddress, const Services& sv) {
  if (*host == '\0') return false;  // ":port" alone names no host
  const char* lastDot = std::strrchr(host, '.');
  if (lastDot != nullptr && IsDigit(lastDot[1])) *type = AddressDot;

  const Platform& platform = *sv.platform;
  if (*type == AddressDot) {
    uint32_t address = platform.DottedToAddress(host);
    if (!IsNamedServer(address)) return false;
    SetAddress(*record, address);
    if (submitFlag != 0 && sv.sockets.HostNameCheck() == 0 &&
        !SameIpv4(*record, currentServerAddress)) {
      sv.sockets.SubmitHostName(host);
    }
    return true;
  }
  uint32_t first = 0;
  if (LookUpHostName(platform, host, &first, 1) < 1 || !IsNamedServer(first)) return false;
  SetAddress(*record, first);
  if (submitFlag != 0 && sv.sockets.HostNameCheck() == 0) sv.sockets.SubmitHostName(host);
  return true;
}

}  // namespace

bool ParseServerAddress(char* text, int32_t* type, ResolvedAddress* record, uint32_t defaultPort,
                        uint32_t submitFlag, const ResolvedAddress& currentServerAddress,
                        const Services& sv) {
  *type = AddressNone;
  char* element = std::strstr(text, kElementName);
  if (element == nullptr) return false;
  char* attribute = std::strstr(element + sizeof(kElementName) - 1, kAttribute);
  if (attribute == nullptr) return false;
  char* value = attribute + sizeof(kAttribute) - 1;

  if (StartsWithNoCase(value, "no-change")) {
    *type = AddressNoChange;
  } else if (StartsWithNoCase(value, "dot")) {
    *type = AddressDot;
  } else if (StartsWithNoCase(value, "dns")) {
    *type = AddressDns;
  } else {
    return false;
  }

  char* tagEnd = std::strchr(value, '>');
  if (tagEnd == nullptr) return false;
  char* start = tagEnd + 1;
  while (IsSpace(*start)) ++start;
  if (*start == '\0') return false;
  char* end = start;
  while (*end != '\0' && *end != '<' && !IsSpace(*end)) ++end;
  if (*end == '\0') return false;

  if (*type == AddressNoChange) return true;
  // An empty address is no address: never hand "" to the resolver.
  if (end == start) return false;

  const char savedEnd = *end;
  *end = '\0';
  char* colon = std::strchr(start, ':');
  uint16_t port = static_cast<uint16_t>(defaultPort & 0xFFFFu);
  if (colon != nullptr) {
    *colon = '\0';
    // atoi's rules; the value wraps, which keeps its low 16 bits exact.
    uint16_t given =
        static_cast<uint16_t>(WrappedValue(ScanNumber(colon + 1, kToNul, 10)) & 0xFFFFu);
    if (given != 0) port = given;
  }

  record->family = kFamilyIpv4;
  SetPort(*record, port);
  std::memset(record->zero, 0, sizeof(record->zero));

  const bool ok = ResolveHost(start, type, record, submitFlag, currentServerAddress, sv);
  if (colon != nullptr) *colon = ':';
  *end = savedEnd;
  return ok;
}

}  // namespace xmlenum

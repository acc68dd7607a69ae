// Dotted-quad text, written here instead of taken from the system: the C library keeps
// its conversions in pages that a run would otherwise never map.
#include <cstdint>
#include <cstring>

#include "hostlib/socket_system.h"

namespace xmlenum::hostlib::sys {

void FormatDotted(const void* address, char text[16]) {
  const auto* bytes = static_cast<const uint8_t*>(address);
  char* at = text;
  for (int i = 0; i < 4; ++i) {
    const unsigned b = bytes[i];
    if (b >= 100) *at++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *at++ = static_cast<char>('0' + b / 10 % 10);
    *at++ = static_cast<char>('0' + b % 10);
    *at++ = i < 3 ? '.' : '\0';
  }
}

bool ParseDotted(const char* text, void* address) {
  uint8_t bytes[4];
  const char* at = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *at++ != '.') return false;
    if (*at < '0' || *at > '9') return false;
    unsigned value = 0;
    const char* first = at;
    for (; *at >= '0' && *at <= '9'; ++at) {
      value = value * 10 + static_cast<unsigned>(*at - '0');
      if (value > 255 || (at > first && *first == '0')) return false;
    }
    bytes[i] = static_cast<uint8_t>(value);
  }
  if (*at != '\0') return false;
  std::memcpy(address, bytes, sizeof(bytes));
  return true;
}

}  // namespace xmlenum::hostlib::sys

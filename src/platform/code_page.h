// The code page the environment names (XMLENUM_ACP), read the same way by the driver
// and by the host's tools. Header-only and free of system headers.
#ifndef XMLENUM_PLATFORM_CODE_PAGE_H
#define XMLENUM_PLATFORM_CODE_PAGE_H

#include <cstdint>

#include "platform/text.h"

namespace xmlenum {

// A decimal number of 32 bits, as strtoul reads it (white space and a sign first),
// with nothing after it; false for text that names none (null, empty, other bytes
// after the digits, a value beyond 32 bits, a negative one).
inline bool ParseCodePageText(const char* text, uint32_t* codePage) {
  if (text == nullptr) return false;
  const ScannedNumber n = ScanNumber(text, kToNul, 10);
  if (n.digits == 0 || text[n.end] != '\0') return false;
  const uint64_t value = UnsignedValue(n);
  if (value > UINT32_MAX) return false;
  *codePage = static_cast<uint32_t>(value);
  return true;
}

}  // namespace xmlenum

#endif  // XMLENUM_PLATFORM_CODE_PAGE_H

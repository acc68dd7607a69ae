// The driver's small text toolbox: ASCII case, white space, digits and the number
// rules of the standard conversions, the same in every subsystem. Bytes at or above
// 0x80 are never letters, spaces or digits here, whatever the code page. Header-only
// and free of system headers, so that the host's tools can share it.
#ifndef XMLENUM_PLATFORM_TEXT_H
#define XMLENUM_PLATFORM_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace xmlenum {

// The classic-locale white space: space, tab, LF, VT, FF, CR.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// 0 to 15, or -1 for a byte that is no hex digit.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lengths for texts that end at their NUL rather than at a known length.
constexpr size_t kToNul = static_cast<size_t>(-1);

// True when the text begins with prefix, ASCII letters compared without regard to
// case. Reads at most length bytes of text and never past its NUL.
inline bool StartsWithNoCase(const char* text, size_t length, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= length || LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}
inline bool StartsWithNoCase(const char* text, const char* prefix) {
  return StartsWithNoCase(text, kToNul, prefix);
}
// The whole text equals other, ASCII letters without regard to case.
inline bool EqualsNoCase(const char* text, size_t length, const char* other) {
  return std::strlen(other) == length && StartsWithNoCase(text, length, other);
}

// What a standard conversion (strtoul, strtoull, atoi, "%x") reads from a text:
// white space, one sign, then digits; in base 16 a "0x" before a hex digit is passed.
struct ScannedNumber {
  uint64_t magnitude;  // the digits' value; UINT64_MAX once it passed 64 bits
  uint32_t low32;      // the digits' value modulo 2^32, exact however many digits
  bool negative;       // a '-' came before the digits
  bool hasSign;        // a '+' or '-' came before the digits
  bool over32;         // the digits' value is above UINT32_MAX
  bool over64;         // the digits' value is above UINT64_MAX
  size_t digits;       // how many digits were read (0: no number at all)
  size_t end;          // offset just past the last digit; 0 when there is none
};

// Reads at most length bytes, and stops at the first byte that does not belong (a NUL
// always ends it). base is 10 or 16.
inline ScannedNumber ScanNumber(const char* text, size_t length, int base) {
  ScannedNumber n{};
  size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    n.hasSign = true;
    n.negative = text[i] == '-';
    ++i;
  }
  if (base == 16 && i + 2 < length && text[i] == '0' && LowerAscii(text[i + 1]) == 'x' &&
      HexDigitValue(text[i + 2]) >= 0) {
    i += 2;
  }
  const uint64_t b = static_cast<uint64_t>(base);
  for (; i < length; ++i) {
    const int d = base == 16 ? HexDigitValue(text[i]) : (IsDigit(text[i]) ? text[i] - '0' : -1);
    if (d < 0) break;
    const uint64_t digit = static_cast<uint64_t>(d);
    n.low32 = n.low32 * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    if (!n.over64) {
      if (n.magnitude > (UINT64_MAX - digit) / b) {
        n.over64 = true;
        n.magnitude = UINT64_MAX;
      } else {
        n.magnitude = n.magnitude * b + digit;
      }
    }
    ++n.digits;
    n.end = i + 1;
  }
  n.over32 = n.magnitude > UINT32_MAX;
  return n;
}

// The value as a wrapping 32-bit conversion gives it (atoi's digits, sign applied).
inline uint32_t WrappedValue(const ScannedNumber& n) { return n.negative ? 0u - n.low32 : n.low32; }
// The value strtoull gives: saturated past 64 bits, else negated modulo 2^64.
inline uint64_t UnsignedValue(const ScannedNumber& n) {
  if (n.over64) return UINT64_MAX;
  return n.negative ? 0u - n.magnitude : n.magnitude;
}

// Appends to a buffer of fixed size and never past it. Once a piece does not fit,
// nothing more is appended and ok stays false; the bytes before it remain.
struct TextBuilder {
  char* out;
  size_t size;
  size_t used = 0;
  bool ok = true;

  TextBuilder(char* buffer, size_t bufferSize) : out(buffer), size(bufferSize) {}

  bool Append(const char* text, size_t length) {
    if (!ok || length > size - used) return ok = false;
    std::memcpy(out + used, text, length);
    used += length;
    return true;
  }
  bool Append(const char* text) { return Append(text, std::strlen(text)); }
  bool Append(char c) { return Append(&c, 1); }
  bool AppendDecimal(uint32_t value) {
    char digits[10];
    size_t n = 0;
    do {
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    return Append(digits + sizeof digits - n, n);
  }
  // Writes a NUL after the text without counting it; false when there is no room.
  bool Terminate() {
    if (!ok || used >= size) return ok = false;
    out[used] = '\0';
    return true;
  }
};

}  // namespace xmlenum

#endif  // XMLENUM_PLATFORM_TEXT_H

// UTF-8 / Windows-1252 conversion and XML escaping for the directory service.
#include "encoding.h"

#include <array>
#include <cstddef>

namespace xmlenum::directory {
namespace {

// Code points of the bytes 0x80..0x9F in Windows-1252; the unassigned ones keep
// their C1 value so that a round trip does not lose them.
constexpr std::array<uint16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The 1252 byte for a code point, or 0 when there is none.
unsigned char ToWindows1252(uint32_t codePoint) {
  if (codePoint == 0x09 || codePoint == 0x0A || codePoint == 0x0D) {
    return static_cast<unsigned char>(codePoint);
  }
  if (codePoint < 0x20 || codePoint == 0x7F) return 0;
  if (codePoint < 0x80) return static_cast<unsigned char>(codePoint);
  if (codePoint >= 0xA0 && codePoint <= 0xFF) return static_cast<unsigned char>(codePoint);
  for (size_t i = 0; i < kHighControls.size(); ++i) {
    // The C1 placeholders are not characters of 1252.
    if (kHighControls[i] == codePoint && codePoint > 0xFF) {
      return static_cast<unsigned char>(0x80 + i);
    }
  }
  return 0;
}

// Decodes one UTF-8 sequence at text[pos]; answers its length, 0 when malformed.
size_t DecodeUtf8(std::string_view text, size_t pos, uint32_t& codePoint) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

}  // namespace

bool Utf8ToWindows1252(std::string_view utf8, std::string& out) {
  out.clear();
  out.reserve(utf8.size());
  bool exact = true;
  size_t pos = 0;
  while (pos < utf8.size()) {
    uint32_t codePoint = 0;
    size_t length = DecodeUtf8(utf8, pos, codePoint);
    if (length == 0) {
      out.push_back('?');
      exact = false;
      ++pos;
      continue;
    }
    pos += length;
    const unsigned char byte = ToWindows1252(codePoint);
    if (byte == 0) {
      out.push_back('?');
      exact = false;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return exact;
}

std::string Windows1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else if (byte < 0xA0) {
      AppendUtf8(kHighControls[byte - 0x80u], out);
    } else {
      AppendUtf8(byte, out);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t codePoint = 0;
    size_t length = DecodeUtf8(text, pos, codePoint);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

bool AppendUtf8(uint32_t codePoint, std::string& out) {
  const auto put = [&](uint32_t bits) { out.push_back(static_cast<char>(bits & 0xFFu)); };
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint <= 0x10FFFF) {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    return false;
  }
  return true;
}

std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace xmlenum::directory

// Text routines of the XML protocol: request texts, reference decoding and tag search.
// Every scan stops at the text's NUL or at the end it is given.
#include "protocol/xml_text.h"

#include <cstring>

namespace xmlenum {

static bool IsShiftJisLead(unsigned char b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF);
}
static bool IsShiftJisTrail(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

static const char* EntityFor(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    case '"':
      return "&quot;";
    default:
      return nullptr;
  }
}

bool AppendEscapedText(TextBuilder& out, const char* source, const Platform& platform) {
  const bool shiftJis = platform.AnsiCodePage() == 932;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
  while (*s != 0 && out.ok) {
    const char c = static_cast<char>(*s);
    if (const char* entity = EntityFor(c)) {
      out.Append(entity);
    } else if (shiftJis && IsShiftJisLead(*s)) {
      // A lead byte without its trail is dropped.
      if (IsShiftJisTrail(s[1])) out.Append(reinterpret_cast<const char*>(s++), 2);
    } else if (c == '<') {
      out.Append("&lt;");
    } else if (c == '>') {
      out.Append("&gt;");
    } else if (IsSpace(c)) {
      out.Append("&#");
      out.AppendDecimal(*s);
      out.Append(';');
    } else {
      out.Append(c);
    }
    ++s;
  }
  return out.ok;
}

size_t EscapeXmlTextBounded(const char* source, char* out, size_t room, const Platform& platform) {
  TextBuilder b(out, room);
  return AppendEscapedText(b, source, platform) ? b.used : kEscapeNoRoom;
}

size_t EscapeXmlText(const char* source, char* out, const Platform& platform) {
  return EscapeXmlTextBounded(source, out, static_cast<size_t>(-1), platform);
}

namespace {

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The bytes of a four-character text as they lie in memory.
constexpr uint32_t Word(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(t[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(t[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(t[3])) << 24;
}

// Four bytes compared with a lower-case word in one step, in any case for the bytes
// that letters marks (0x20 in each such byte).
bool WordNoCase(const char* p, uint32_t word, uint32_t letters) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if (!kLittleEndian) v = __builtin_bswap32(v);
  return (v | letters) == word;
}

}  // namespace

bool DecodeReference(const char* amp, const char* end, char* byte, size_t* length) {
  const size_t rest = static_cast<size_t>(end - amp);
  const uint32_t kTwoLetters = 0x00202000u;
  if (rest >= 4 && WordNoCase(amp, Word("&lt;"), kTwoLetters)) {
    *byte = '<';
    *length = 4;
    return true;
  }
  if (rest >= 4 && WordNoCase(amp, Word("&gt;"), kTwoLetters)) {
    *byte = '>';
    *length = 4;
    return true;
  }
  if (rest >= 5 && WordNoCase(amp + 1, Word("amp;"), 0x00202020u)) {
    *byte = '&';
    *length = 5;
    return true;
  }
  if (rest >= 6 && amp[5] == ';') {
    if (WordNoCase(amp + 1, Word("apos"), 0x20202020u)) {
      *byte = '\'';
      *length = 6;
      return true;
    }
    if (WordNoCase(amp + 1, Word("quot"), 0x20202020u)) {
      *byte = '"';
      *length = 6;
      return true;
    }
  }
  if (rest < 2 || amp[1] != '#') return false;
  uint32_t value = 0;
  const char* s = amp + 2;
  if (s < end && (*s == 'x' || *s == 'X')) {
    for (++s; s < end && *s != ';'; ++s) {
      const int d = HexDigitValue(*s);
      value = (value << 4) + static_cast<uint32_t>(d < 0 ? 0 : d);
    }
  } else {
    for (; s < end && IsDigit(*s); ++s) value = value * 10 + static_cast<uint32_t>(*s - '0');
  }
  // The ';' (or whatever follows the digits) is consumed, so there must be one. A
  // byte of 0 would end the name there and hide every name after it.
  if (s == end || (value & 0xFF) == 0) return false;
  *byte = static_cast<char>(value & 0xFF);
  *length = static_cast<size_t>(s + 1 - amp);
  return true;
}

void UnescapeXmlText(char* text) {
  // One pass with separate read and write positions: the same result as replacing each
  // reference and moving the rest left, without the repeated moves.
  const char* end = text + std::strlen(text);
  const char* r = text;
  char* w = text;
  while (r < end) {
    char byte = *r;
    size_t length = 1;
    if (byte == '&' && !DecodeReference(r, end, &byte, &length)) {
      byte = '&';
      length = 1;
    }
    *w++ = byte;
    r += length;
  }
  *w = '\0';
}

const char* FindBodyElement(const char* text, const char* element) {
  const char* p = std::strstr(text, "SYSTEM");
  if (p == nullptr) return nullptr;
  p = std::strstr(p, "TarvoProtocol");
  if (p == nullptr) return nullptr;
  p = std::strstr(p, element);
  if (p == nullptr) return nullptr;
  return p + std::strlen(element);
}

static bool Qualifies(const char* after) {
  if (*after == '>') return true;
  if (!IsSpace(*after)) return false;
  while (IsSpace(*after)) ++after;
  if (*after == '<' || *after == '\0') return false;
  const char* stop = std::strpbrk(after, "<>");
  return stop != nullptr && *stop == '>';
}

// Start of the first qualifying occurrence of name from text, or null.
static const char* NextQualifying(const char* text, const char* name, size_t nameLength) {
  for (const char* p = std::strstr(text, name); p != nullptr; p = std::strstr(p + nameLength, name))
    if (Qualifies(p + nameLength)) return p;
  return nullptr;
}

const char* FindTag(const char*& cursor, const char* name) {
  const size_t nameLength = std::strlen(name);
  const char* first = cursor == nullptr ? nullptr : NextQualifying(cursor, name, nameLength);
  if (first == nullptr) {
    cursor = nullptr;
    return nullptr;
  }
  const char* result = first + nameLength;
  cursor = NextQualifying(result, name, nameLength);
  return result;
}

}  // namespace xmlenum

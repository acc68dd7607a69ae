// Text routines of the XML protocol: request texts, reference decoding, tag search and
// the NameList builder. Every scan stops at the text's NUL or at the end it is given.
#include "protocol/xml_text.h"

#include <cstring>

#include "xmlenum/result_codes.h"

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

// Decodes the reference at text[0] == '&'. Answers the byte it stands for and its
// length, or false when it is not one (or is cut off by the terminator).
static bool DecodeReference(const char* text, unsigned char* value, size_t* length) {
  static const struct {
    const char* name;
    char byte;
  } kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'},
  };
  for (const auto& e : kEntities) {
    if (StartsWithNoCase(text, e.name)) {
      *value = static_cast<unsigned char>(e.byte);
      *length = std::strlen(e.name);
      return true;
    }
  }
  if (StartsWithNoCase(text, "&#x")) {
    uint32_t v = 0;
    size_t i = 3;
    for (; text[i] != ';'; ++i) {
      if (text[i] == '\0') return false;
      v <<= 4;
      const int d = HexDigitValue(text[i]);
      if (d >= 0) v += static_cast<uint32_t>(d);
    }
    *value = static_cast<unsigned char>(v & 0xFF);
    *length = i + 1;
    return true;
  }
  if (StartsWithNoCase(text, "&#")) {
    uint32_t v = 0;
    size_t i = 2;
    for (; text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    // The character after the digits is consumed; there must be one.
    if (text[i] == '\0') return false;
    *value = static_cast<unsigned char>(v & 0xFF);
    *length = i + 1;
    return true;
  }
  return false;
}

void UnescapeXmlText(char* text) {
  // One pass with separate read and write positions: the same result as replacing each
  // reference and moving the rest left, without the repeated moves.
  const char* r = text;
  char* w = text;
  while (*r != '\0') {
    if (*r != '&') {
      *w++ = *r++;
      continue;
    }
    unsigned char value = 0;
    size_t length = 0;
    if (!DecodeReference(r, &value, &length)) {
      *w++ = *r++;
      continue;
    }
    *w++ = static_cast<char>(value);
    r += length;
    if (value == 0) return;  // the decoded NUL ends the text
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

const char* GetElementText(const char* start, const char* end, size_t* length) {
  if (start >= end) return nullptr;
  const void* gt = std::memchr(start, '>', static_cast<size_t>(end - start));
  if (gt == nullptr) return nullptr;
  const char* text = static_cast<const char*>(gt) + 1;
  while (text < end && IsSpace(*text)) ++text;
  if (text >= end) return nullptr;
  const char* close = end;
  while (close > text && close[-1] != '<') --close;
  if (close == text) return nullptr;  // no "<" after the text start
  const char* last = close - 1;       // the "<"
  while (last > text && IsSpace(last[-1])) --last;
  if (last == text) return nullptr;
  *length = static_cast<size_t>(last - text);
  return text;
}

static uint32_t FailAppend(NameListBuilder& list, const Platform& platform) {
  platform.Release(list.buffer);
  list.buffer = nullptr;
  list.capacity = 0;
  return ResultNoMemory;
}

uint32_t AppendName(const char* prefix, const char* name, NameListBuilder& list,
                    const Platform& platform) {
  const size_t nameLength = std::strlen(name);
  const size_t prefixLength = prefix == nullptr ? 0 : std::strlen(prefix);
  if (nameLength >= kNameListLimit || prefixLength >= kNameListLimit)
    return FailAppend(list, platform);
  const uint32_t needed =
      static_cast<uint32_t>(nameLength + 1 + (prefix == nullptr ? 0 : prefixLength + 1));
  const int32_t spare = static_cast<int32_t>(list.capacity - list.used);
  if (spare < static_cast<int32_t>(needed)) {
    if (static_cast<uint64_t>(list.used) + needed > kNameListLimit)
      return FailAppend(list, platform);
    const uint32_t capacity = list.used + needed;
    void* grown = platform.Reallocate(list.buffer, static_cast<size_t>(capacity) + 1);
    if (grown == nullptr) return FailAppend(list, platform);
    list.buffer = static_cast<char*>(grown);
    list.capacity = capacity;
  }
  if (prefix != nullptr) {
    std::memcpy(list.buffer + list.used, prefix, prefixLength);
    list.buffer[list.used + prefixLength] = ':';
    list.used += static_cast<uint32_t>(prefixLength + 1);
  }
  char* entry = list.buffer + list.used;
  std::memcpy(entry, name, nameLength + 1);
  UnescapeXmlText(entry);
  list.used += static_cast<uint32_t>(std::strlen(entry) + 1);
  return 0;
}

}  // namespace xmlenum

// Text routines for a protocol spoken without an XML parser: fixed request texts,
// answers searched as raw NUL-terminated text.
#ifndef XMLENUM_PROTOCOL_XML_TEXT_H
#define XMLENUM_PROTOCOL_XML_TEXT_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/text.h"

namespace xmlenum {

// Appends source escaped (up to 6 bytes a byte); false once it does not fit.
bool AppendEscapedText(TextBuilder& out, const char* source, const Platform& platform);

// Escapes source into out (up to 6 bytes a byte, no terminator); answers bytes written.
size_t EscapeXmlText(const char* source, char* out, const Platform& platform);

constexpr size_t kEscapeNoRoom = static_cast<size_t>(-1);

// EscapeXmlText that writes at most room bytes: the bytes written, or kEscapeNoRoom
// when the escaped text does not fit (out then holds a partial text).
size_t EscapeXmlTextBounded(const char* source, char* out, size_t room, const Platform& platform);

// The entity or character reference at amp (an '&') within [amp, end): true with the
// byte it stands for and its length. A reference cut off by the end, or one whose
// byte would be 0, is none, and stays text like any other '&'.
bool DecodeReference(const char* amp, const char* end, char* byte, size_t* length);

// Decodes entity and character references in place.
void UnescapeXmlText(char* text);

// Position just after the element name in the body of an answer, or null.
const char* FindBodyElement(const char* text, const char* element);

// Position just after the first qualifying occurrence of the tag name from the cursor,
// or null; the cursor moves to the next qualifying occurrence, or null.
const char* FindTag(const char*& cursor, const char* name);

// The trimmed text between an opening tag's name (start) and its closing tag's name
// (end), or null when it is empty or blank. Inline: the walk calls it once a name.
inline const char* GetElementText(const char* start, const char* end, size_t* length) {
  const char* text = start;
  while (text < end && *text != '>') ++text;
  if (text >= end) return nullptr;
  ++text;
  while (text < end && IsSpace(*text)) ++text;
  if (text >= end) return nullptr;
  const char* close = end;
  while (close > text && close[-1] != '<') --close;
  if (close == text) return nullptr;  // no '<' after the text's start
  const char* last = close - 1;       // the '<'
  while (last > text && IsSpace(last[-1])) --last;
  if (last == text) return nullptr;
  *length = static_cast<size_t>(last - text);
  return text;
}

}  // namespace xmlenum

#endif  // XMLENUM_PROTOCOL_XML_TEXT_H

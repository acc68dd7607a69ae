// Text routines for a protocol spoken without an XML parser: fixed request texts,
// answers searched as raw NUL-terminated text.
#ifndef XMLENUM_PROTOCOL_XML_TEXT_H
#define XMLENUM_PROTOCOL_XML_TEXT_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/text.h"

namespace xmlenum {

constexpr uint32_t kNameListLimit = 0xFFFFFF;

// Appends source escaped (up to 6 bytes a byte); false once it does not fit.
bool AppendEscapedText(TextBuilder& out, const char* source, const Platform& platform);

// Escapes source into out (up to 6 bytes a byte, no terminator); answers bytes written.
size_t EscapeXmlText(const char* source, char* out, const Platform& platform);

constexpr size_t kEscapeNoRoom = static_cast<size_t>(-1);

// EscapeXmlText that writes at most room bytes: the bytes written, or kEscapeNoRoom
// when the escaped text does not fit (out then holds a partial text).
size_t EscapeXmlTextBounded(const char* source, char* out, size_t room, const Platform& platform);

// Decodes entity and character references in place.
void UnescapeXmlText(char* text);

// Position just after the element name in the body of an answer, or null.
const char* FindBodyElement(const char* text, const char* element);

// Position just after the first qualifying occurrence of the tag name from the cursor,
// or null; the cursor moves to the next qualifying occurrence, or null.
const char* FindTag(const char*& cursor, const char* name);

// The trimmed text between an opening tag's name and its closing tag's name.
const char* GetElementText(const char* start, const char* end, size_t* length);

struct NameListBuilder {
  char* buffer;       // capacity + 1 bytes, or null
  uint32_t capacity;  // bytes for entries
  uint32_t used;
};

// Appends "prefix:name" or "name" (decoded) with its NUL: 0, or 1001 with the list freed.
uint32_t AppendName(const char* prefix, const char* name, NameListBuilder& list,
                    const Platform& platform);

}  // namespace xmlenum

#endif  // XMLENUM_PROTOCOL_XML_TEXT_H

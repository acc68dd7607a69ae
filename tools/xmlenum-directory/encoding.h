// Text conversions between UTF-8 (farm files) and Windows-1252 (the driver's code page).
#ifndef XMLENUM_DIRECTORY_ENCODING_H
#define XMLENUM_DIRECTORY_ENCODING_H

#include <cstdint>
#include <string>
#include <string_view>

namespace xmlenum::directory {

// UTF-8 to Windows-1252; characters 1252 cannot hold, control characters other than
// TAB, LF and CR, and malformed sequences become "?". Answers false if any did.
bool Utf8ToWindows1252(std::string_view utf8, std::string& out);

// Windows-1252 to UTF-8 (the five unassigned bytes map to the C1 code points).
std::string Windows1252ToUtf8(std::string_view text);

bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 form of a code point; false for surrogates and values past U+10FFFF.
bool AppendUtf8(uint32_t codePoint, std::string& out);

// XML text for element content and attribute values: & < > " ' as references.
std::string EscapeXml(std::string_view text);

// ASCII letters compared without case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace xmlenum::directory

#endif  // XMLENUM_DIRECTORY_ENCODING_H

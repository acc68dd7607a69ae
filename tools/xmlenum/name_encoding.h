// Names from the ANSI code page as characters, a character at a time, and characters
// in the character set text is printed in. One implementation per system: the C
// library's iconv on POSIX, the code-page calls on Windows.
#ifndef XMLENUM_HOST_NAME_ENCODING_H
#define XMLENUM_HOST_NAME_ENCODING_H

#include <cstddef>
#include <cstdint>

namespace xmlenum::host {

// Decodes the character that starts at p (at most `left` bytes) in the code page:
// its code points go to cps (room for kMaxCodePoints), their number to *count, and
// the answer is the number of bytes it spans; 0 when the bytes there are no character
// of the code page, or the system knows no such code page.
constexpr size_t kMaxCodePoints = 4;
size_t DecodeCharacter(uint32_t codePage, const unsigned char* p, size_t left, uint32_t* cps,
                       size_t* count);

// Whether text is printed in UTF-8: so in a UTF-8 locale, and in the C locale, whose
// character set (ASCII) could show no name beyond it. Looked up once.
bool TextIsUtf8();

// Writes code point c in the text character set into out (room for kMaxEncoded
// bytes): the number of bytes, or 0 when that set has no such character.
constexpr size_t kMaxEncoded = 16;
size_t EncodeForText(uint32_t c, char* out);

// For tests: text in `charset` ("UTF-8", "ISO-8859-1", ...) from now on, or in the
// locale's again when null.
void SetTextCharset(const char* charset);

}  // namespace xmlenum::host

#endif  // XMLENUM_HOST_NAME_ENCODING_H

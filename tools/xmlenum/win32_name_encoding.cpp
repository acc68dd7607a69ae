// Names through the system's code-page tables; the text stays UTF-8, as the program
// writes it on Windows.
#include <windows.h>

#include "name_encoding.h"

namespace xmlenum::host {

size_t DecodeCharacter(uint32_t codePage, const unsigned char* p, size_t left, uint32_t* cps,
                       size_t* count) {
  size_t n = IsDBCSLeadByteEx(codePage, p[0]) ? 2 : 1;
  // UTF-8 has no lead bytes in the double-byte sense: its sequence length is its own.
  if (codePage == CP_UTF8) n = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : 2;
  if (n > left) return 0;
  wchar_t wide[kMaxCodePoints];
  const int got =
      MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p),
                          static_cast<int>(n), wide, static_cast<int>(kMaxCodePoints));
  if (got <= 0) return 0;
  size_t k = 0;
  for (int i = 0; i < got; ++i) {
    uint32_t c = static_cast<uint16_t>(wide[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < got) {
      const uint32_t low = static_cast<uint16_t>(wide[++i]);
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    cps[k++] = c;
  }
  *count = k;
  return n;
}

bool TextIsUtf8() { return true; }

size_t EncodeForText(uint32_t, char*) { return 0; }

void SetTextCharset(const char*) {}

}  // namespace xmlenum::host

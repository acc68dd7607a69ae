// Names through iconv: the code page by glibc's name for it ("CP1252", "CP932"), the
// text in the locale's character set.
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>

#include "name_encoding.h"

namespace xmlenum::host {
namespace {

const size_t kFailed = static_cast<size_t>(-1);

bool Opened(iconv_t converter) { return converter != reinterpret_cast<iconv_t>(-1); }

// The system's name of a code page where "CP<n>" is not one.
std::string CharsetOf(uint32_t codePage) {
  switch (codePage) {
    case 65001:
      return "UTF-8";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    default:
      break;
  }
  if (codePage >= 28591 && codePage <= 28606) return "ISO-8859-" + std::to_string(codePage - 28590);
  return "CP" + std::to_string(codePage);
}

// One converter per code page a run meets (one, in practice), kept to the end. The
// state is constant-initialised: a test may set the character set before dynamic
// initialisation reaches this file.
struct Decoder {
  uint32_t codePage;
  iconv_t converter;  // iconv_open's answer, failed or not
};
Decoder g_decoders[4];
size_t g_decoderCount = 0;

iconv_t DecoderFor(uint32_t codePage) {
  for (size_t i = 0; i < g_decoderCount; ++i)
    if (g_decoders[i].codePage == codePage) return g_decoders[i].converter;
  iconv_t converter = iconv_open("UTF-32LE", CharsetOf(codePage).c_str());
  if (g_decoderCount < sizeof(g_decoders) / sizeof(g_decoders[0]))
    g_decoders[g_decoderCount++] = Decoder{codePage, converter};
  return converter;
}

// The text character set: unknown until first asked; then UTF-8, or a converter.
struct Text {
  bool known;
  bool utf8;
  iconv_t converter;  // null when text is UTF-8
};
Text g_text = {false, true, nullptr};

bool IsUtf8Name(const char* name) {
  return strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0;
}

void Forget() {
  if (g_text.converter != nullptr) iconv_close(g_text.converter);
  g_text = Text{false, true, nullptr};
}

void UseCharset(const char* charset) {
  Forget();
  g_text.known = true;
  // ASCII is the C locale's: names beyond it would all be escaped.
  if (charset == nullptr || IsUtf8Name(charset) || std::strcmp(charset, "ANSI_X3.4-1968") == 0 ||
      strcasecmp(charset, "ASCII") == 0 || strcasecmp(charset, "US-ASCII") == 0)
    return;
  iconv_t converter = iconv_open(charset, "UTF-32LE");
  // A set the system cannot write keeps the text in UTF-8.
  if (Opened(converter)) {
    g_text.converter = converter;
    g_text.utf8 = false;
  }
}

const Text& TextSet() {
  if (!g_text.known) {
    // Only LC_CTYPE: messages, numbers and the rest stay as the C locale has them.
    std::setlocale(LC_CTYPE, "");
    UseCharset(nl_langinfo(CODESET));
  }
  return g_text;
}

void PutUtf32(uint32_t c, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((c >> (8 * i)) & 0xFF);
}

}  // namespace

size_t DecodeCharacter(uint32_t codePage, const unsigned char* p, size_t left, uint32_t* cps,
                       size_t* count) {
  iconv_t converter = DecoderFor(codePage);
  if (!Opened(converter)) return 0;
  // The shortest prefix that is a whole character: a lead byte alone is incomplete.
  for (size_t n = 1; n <= left && n <= 4; ++n) {
    char in[4];
    std::memcpy(in, p, n);
    char out[4 * kMaxCodePoints];
    char* inAt = in;
    size_t inLeft = n;
    char* outAt = out;
    size_t outLeft = sizeof(out);
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    const size_t result = iconv(converter, &inAt, &inLeft, &outAt, &outLeft);
    const int error = errno;
    if (result == kFailed && error == EINVAL) continue;
    if (result == kFailed) return 0;
    // A code page that composes characters holds the last one back until the end.
    if (iconv(converter, nullptr, nullptr, &outAt, &outLeft) == kFailed) return 0;
    const size_t bytes = static_cast<size_t>(outAt - out);
    if (bytes == 0 || bytes % 4 != 0) return 0;
    *count = bytes / 4;
    for (size_t i = 0; i < *count; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(out + 4 * i);
      cps[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    return n;
  }
  return 0;
}

bool TextIsUtf8() { return TextSet().utf8; }

size_t EncodeForText(uint32_t c, char* out) {
  const Text& text = TextSet();
  if (text.utf8) return 0;
  char in[4];
  PutUtf32(c, in);
  char* inAt = in;
  size_t inLeft = sizeof(in);
  char* outAt = out;
  size_t outLeft = kMaxEncoded;
  iconv(text.converter, nullptr, nullptr, nullptr, nullptr);
  if (iconv(text.converter, &inAt, &inLeft, &outAt, &outLeft) == kFailed || inLeft != 0) return 0;
  // Back to the initial shift state, for a stateful set.
  if (iconv(text.converter, nullptr, nullptr, &outAt, &outLeft) == kFailed) return 0;
  return static_cast<size_t>(outAt - out);
}

void SetTextCharset(const char* charset) {
  if (charset == nullptr) {
    Forget();
  } else {
    UseCharset(charset);
  }
}

}  // namespace xmlenum::host

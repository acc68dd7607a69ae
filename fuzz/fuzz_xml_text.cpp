// The text routines over arbitrary answer text: searches, trimming, decoding and
// the service error check must stay inside the NUL-terminated input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/service_errors.h"
#include "protocol/xml_text.h"

using namespace xmlenum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(text, data, size);
  text[size] = '\0';

  const char* cursor = text;
  for (int i = 0; i < 64 && cursor != nullptr; ++i) {
    const char* p = FindTag(cursor, "ServerName");
    if (p == nullptr || cursor == nullptr) break;
    size_t length = 0;
    const char* t = GetElementText(p, cursor, &length);
    if (t != nullptr && (t < p || t + length > cursor)) std::abort();
    cursor += std::strlen("ServerName");
  }
  (void)FindBodyElement(text, "ResponseAppData");

  char* copy = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(copy, text, size + 1);
  (void)CheckServiceError(copy);
  std::memcpy(copy, text, size + 1);
  UnescapeXmlText(copy);
  if (std::strlen(copy) > std::strlen(text)) std::abort();

  std::free(copy);
  std::free(text);
  return 0;
}

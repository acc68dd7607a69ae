// The text routines over arbitrary text: the searches, trimming, decoding and service
// error check stay inside the NUL-terminated input; a reference is decoded only within
// the bytes it is given and never stands for a byte of 0; escaping stays inside the
// room it is given, writes what the unbounded form writes when that fits, and decodes
// back to the input.
//
// Input: a mode byte (the code page), a room byte, then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "protocol/requests.h"
#include "protocol/service_errors.h"
#include "protocol/xml_text.h"
#include "support/fakes.h"

using namespace xmlenum;
using namespace xmlenum::test;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A copy in a block of exactly its size and its NUL, so that AddressSanitizer sees an
// over-read.
char* Exact(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::string Decoded(const std::string& s) {
  char* p = Exact(s);
  UnescapeXmlText(p);
  std::string out = p;
  std::free(p);
  return out;
}

void Searches(const char* text, size_t size) {
  const char* cursor = text;
  for (int i = 0; i < 64 && cursor != nullptr; ++i) {
    const char* p = FindTag(cursor, "ServerName");
    if (p == nullptr || cursor == nullptr) break;
    size_t length = 0;
    const char* t = GetElementText(p, cursor, &length);
    Check(t == nullptr || (t >= p && t + length <= cursor));
    cursor += std::strlen("ServerName");
  }
  (void)FindBodyElement(text, "ResponseAppData");

  char* copy = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(copy, text, size + 1);
  (void)CheckServiceError(copy).value();
  std::memcpy(copy, text, size + 1);
  UnescapeXmlText(copy);
  Check(std::strlen(copy) <= std::strlen(text));
  std::free(copy);
}

void Escapes(const char* text, size_t room, const Platform& platform, bool roundTrip) {
  const size_t length = std::strlen(text);
  std::vector<char> whole(6 * length + 1);
  const size_t n = EscapeXmlText(text, whole.data(), platform);
  Check(n <= 6 * length);
  // Escaped text never holds a raw character that would end or open markup.
  for (size_t i = 0; i < n; ++i) Check(whole[i] != '<' && whole[i] != '>' && whole[i] != '"');
  if (roundTrip) Check(Decoded(std::string(whole.data(), n)) == text);

  char* bounded = static_cast<char*>(std::malloc(room == 0 ? 1 : room));
  const size_t m = EscapeXmlTextBounded(text, bounded, room, platform);
  if (n <= room) {
    Check(m == n && std::memcmp(bounded, whole.data(), n) == 0);
  } else {
    Check(m == kEscapeNoRoom);
  }
  std::free(bounded);

  char declaration[kDeclarationRoom];
  const int d = WriteXmlDeclaration(declaration, platform);
  Check(d > 0 && static_cast<size_t>(d) < kDeclarationRoom);
}

// Each '&' of the text decoded from a block that ends right after the text (no NUL),
// so that AddressSanitizer sees a read past the end.
void References(const std::string& bytes) {
  if (bytes.empty()) return;
  char* block = static_cast<char*>(std::malloc(bytes.size()));
  std::memcpy(block, bytes.data(), bytes.size());
  const char* end = block + bytes.size();
  for (const char* amp = block; amp < end; ++amp) {
    if (*amp != '&') continue;
    char byte = 'x';
    size_t length = 0;
    if (!DecodeReference(amp, end, &byte, &length)) continue;
    Check(byte != '\0' && length >= 2 && length <= static_cast<size_t>(end - amp));
  }
  std::free(block);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlenum::fuzz::AbortOnFakeFailures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t room = data[1];
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  char* text = Exact(bytes);

  Searches(text, bytes.size());

  FakePlatform fake;
  static const uint32_t kCodePages[] = {1252, 932, 936, 0, 437, 4294967295u, 65001, 949};
  fake.codePage = kCodePages[mode & 7];
  // Shift_JIS drops a lead byte without its trail, so only the others decode back.
  Escapes(text, room, fake.Get(), fake.codePage != 932);

  References(bytes);

  std::free(text);
  return 0;
}

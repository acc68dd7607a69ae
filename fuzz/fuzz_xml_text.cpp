// The text routines over arbitrary text: the searches, trimming, decoding and service
// error check stay inside the NUL-terminated input; escaping stays inside the room it
// is given, writes what the unbounded form writes when that fits, and decodes back to
// the input; the NameList builder keeps one decoded entry per name, each with its NUL,
// and leaves nothing allocated when memory runs out.
//
// Input: a mode byte (code page, prefix, a failing allocation), a room byte, then the
// text; for the NameList the text is split at '|' into names.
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
  (void)CheckServiceError(copy);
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

void Names(const std::string& text, const char* prefix, FakePlatform& fake) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= text.size();) {
    size_t bar = text.find('|', at);
    if (bar == std::string::npos) bar = text.size();
    // As the walk hands them over: C strings, so a NUL ends the name.
    names.push_back(std::string(text.substr(at, bar - at).c_str()));
    at = bar + 1;
  }
  const Platform& platform = fake.Get();
  NameListBuilder list{nullptr, 0, 0};
  std::string expected;
  for (const std::string& name : names) {
    char* exact = Exact(name);
    const uint32_t r = AppendName(prefix, exact, list, platform);
    std::free(exact);
    if (r != 0) {
      Check(r == 1001 && list.buffer == nullptr && fake.liveBlocks == 0);
      return;
    }
    const std::string entry = (prefix != nullptr ? std::string(prefix) + ":" : "") + Decoded(name);
    // A name that is not empty never leaves an empty entry, which would end the list.
    Check(!entry.empty() || name.empty());
    expected += entry;
    expected += '\0';
  }
  Check(list.used == expected.size() && list.used <= list.capacity);
  Check(std::memcmp(list.buffer, expected.data(), expected.size()) == 0);
  platform.Release(list.buffer);
  Check(fake.liveBlocks == 0);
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

  static const char* const kPrefixes[] = {nullptr, "1", "2", ""};
  fake.failAllocationAt = (mode >> 5) & 7;
  Names(bytes, kPrefixes[(mode >> 3) & 3], fake);

  std::free(text);
  return 0;
}

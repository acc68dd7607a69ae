// The answer walk, fast: the buffer is examined once per arrival. A tag name qualifies
// only where a '>' follows it with no '<' between, so the bytes are split at each '>'
// and the short run after the last '<' before it is all that can hold a qualifying
// name; the starts found are kept per name, moved with the tail, and every search of
// the walk becomes a step along that table.
#include "protocol/answer_scan.h"

#include <cstring>

#include "protocol/service_errors.h"
#include "protocol/xml_text.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {

namespace {

constexpr uint32_t kBufferSize = kExchangeBufferSize;
constexpr uint32_t kMostValid = kBufferSize - 1;  // the receiver keeps one byte for its NUL
// The list's first block; later blocks double, so appending stays amortised constant
// under any allocator.
constexpr uint32_t kFirstCapacity = 4096;

const char kInName[] = "InName";
constexpr uint32_t kInNameLength = sizeof kInName - 1;
const char kDataType[] = "DataType";
constexpr uint32_t kDataTypeLength = sizeof kDataType - 1;

struct ClassNames {
  const char* response;
  const char* item;
};

ClassNames NamesOf(ListClass listClass) {
  switch (listClass) {
    case ListServers:
      return {"ResponseServerData", "ServerName"};
    case ListApplications:
      return {"ResponseAppData", "AppData"};
    case ListServerFarms:
      return {"ResponseServerFarmData", "ServerFarmName"};
    case ListDiscSessions:
      break;
  }
  return {"ResponseDiscSessionData", "AppData"};
}

// The first occurrence of needle in [from, end), or null.
const char* FindBytes(const char* from, const char* end, const char* needle, size_t length) {
  while (static_cast<size_t>(end - from) >= length) {
    const void* c = std::memchr(from, needle[0], static_cast<size_t>(end - from) - length + 1);
    if (c == nullptr) return nullptr;
    const char* hit = static_cast<const char*>(c);
    if (std::memcmp(hit + 1, needle + 1, length - 1) == 0) return hit;
    from = hit + 1;
  }
  return nullptr;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when [s, end) begins with word (lower case), ASCII letters in any case.
bool BeginsNoCase(const char* s, const char* end, const char* word, size_t length) {
  if (static_cast<size_t>(end - s) < length) return false;
  for (size_t i = 0; i < length; ++i)
    if (LowerAscii(s[i]) != word[i]) return false;
  return true;
}

// Starts of the qualifying occurrences of one tag name among the bytes examined so far,
// in order. The names the walk looks for have no proper prefix that is also a suffix,
// so their occurrences never overlap and a buffer holds at most one per 6 bytes.
struct Occurrences {
  const char* name;
  uint32_t length;
  uint32_t count;
  uint32_t next;  // the first entry the last search did not pass
  uint16_t at[kBufferSize / kInNameLength + 1];
};

void Record(Occurrences& o, uint32_t start) {
  if (o.count < sizeof o.at / sizeof o.at[0]) o.at[o.count++] = static_cast<uint16_t>(start);
}

// Records the occurrences in the run [lo, gt) that the '>' at gt closes: a name right
// before the '>', or a name followed by white space.
void RecordRun(Occurrences& o, const char* base, const char* lo, const char* gt) {
  const uint32_t n = o.length;
  if (static_cast<uint32_t>(gt - lo) < n) return;
  for (const char* w = lo + n; w < gt; ++w)
    if (IsXmlSpace(*w) && std::memcmp(w - n, o.name, n) == 0)
      Record(o, static_cast<uint32_t>(w - n - base));
  if (std::memcmp(gt - n, o.name, n) == 0) Record(o, static_cast<uint32_t>(gt - n - base));
}

// The first qualifying occurrence starting at from or later, or -1.
int32_t FirstFrom(Occurrences& o, uint32_t from) {
  while (o.next > 0 && o.at[o.next - 1] >= from) --o.next;
  while (o.next < o.count && o.at[o.next] < from) ++o.next;
  return o.next < o.count ? o.at[o.next] : -1;
}

// Follows the move of the bytes from `by` on to the start of the buffer.
void ShiftDown(Occurrences& o, uint32_t by) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < o.count; ++i)
    if (o.at[i] >= by) o.at[kept++] = static_cast<uint16_t>(o.at[i] - by);
  o.count = kept;
  o.next = 0;
}

// The bytes of the buffer examined so far and the names looked for.
struct Scan {
  const char* buffer;
  uint32_t examined;  // [0, examined) are done; it ends after a '>' or at the start
  Occurrences* names[2];
  uint32_t nameCount;
};

void Examine(Scan& s, uint32_t valid) {
  const char* p = s.buffer + s.examined;
  const char* end = s.buffer + valid;
  while (p < end) {
    const void* found = std::memchr(p, '>', static_cast<size_t>(end - p));
    if (found == nullptr) break;
    const char* gt = static_cast<const char*>(found);
    const char* lo = gt;
    while (lo > p && lo[-1] != '<') --lo;
    for (uint32_t i = 0; i < s.nameCount; ++i) RecordRun(*s.names[i], s.buffer, lo, gt);
    p = gt + 1;
  }
  s.examined = static_cast<uint32_t>(p - s.buffer);
}

// "SYSTEM", the root element's name, then the response element, each searched from
// where the one before matched, resumed as the start of the answer arrives.
struct BodyElementSearch {
  const char* words[3];
  uint32_t stage;
  uint32_t from;
};

// The position just after the response element's name, or -1 while it is not in.
int32_t FindBodyElement(BodyElementSearch& s, const char* buffer, uint32_t valid) {
  while (s.stage < 3) {
    const char* word = s.words[s.stage];
    const size_t length = std::strlen(word);
    const char* hit = FindBytes(buffer + s.from, buffer + valid, word, length);
    if (hit == nullptr) {
      // An occurrence may straddle the end of what has arrived.
      if (valid >= length && valid - static_cast<uint32_t>(length) + 1 > s.from)
        s.from = valid - static_cast<uint32_t>(length) + 1;
      return -1;
    }
    s.from = static_cast<uint32_t>(hit - buffer);
    if (++s.stage == 3) return static_cast<int32_t>(s.from + length);
  }
  return static_cast<int32_t>(s.from + std::strlen(s.words[2]));
}

// The prefix of a disconnected-session item from p to its closing tag's name: '1'
// (app...), '2' (server...), or 0 when its DataType does not give one.
char DataTypePrefix(const char* p, const char* close, const char* end) {
  const char* found = nullptr;
  for (const char* from = p; found == nullptr;) {
    const char* d = FindBytes(from, end, kDataType, kDataTypeLength);
    if (d == nullptr || d >= close) return 0;
    const char* s = d + kDataTypeLength;
    while (s < end && *s != '<' && *s != '>' && static_cast<unsigned char>(*s) < 0x80) ++s;
    if (s < end && *s == '>') found = d;
    from = d + kDataTypeLength;
  }
  const char* s = found + kDataTypeLength;
  while (s < end && IsXmlSpace(*s)) ++s;
  if (!BeginsNoCase(s, end, "value=\"", 7)) return 0;
  s += 7;
  if (BeginsNoCase(s, end, "app", 3)) return '1';
  if (BeginsNoCase(s, end, "server", 6)) return '2';
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reference at amp (an '&') in [amp, end): true with its byte and length. A
// reference cut off by the end, or one whose byte would be 0, is not one.
bool Reference(const char* amp, const char* end, char* byte, size_t* length) {
  static const struct {
    const char* text;
    size_t length;
    char byte;
  } kEntities[] = {
      {"&amp;", 5, '&'},   {"&lt;", 4, '<'},   {"&gt;", 4, '>'},
      {"&apos;", 6, '\''}, {"&quot;", 6, '"'},
  };
  for (const auto& e : kEntities) {
    if (BeginsNoCase(amp, end, e.text, e.length)) {
      *byte = e.byte;
      *length = e.length;
      return true;
    }
  }
  if (end - amp < 2 || amp[1] != '#') return false;
  uint32_t value = 0;
  const char* s = amp + 2;
  if (s < end && (*s == 'x' || *s == 'X')) {
    for (++s; s < end && *s != ';'; ++s) {
      const int d = HexValue(*s);
      value = (value << 4) + static_cast<uint32_t>(d < 0 ? 0 : d);
    }
  } else {
    for (; s < end && *s >= '0' && *s <= '9'; ++s)
      value = value * 10 + static_cast<uint32_t>(*s - '0');
  }
  // The ';' (or whatever follows the digits) is consumed; there must be one.
  if (s == end || (value & 0xFF) == 0) return false;
  *byte = static_cast<char>(value & 0xFF);
  *length = static_cast<size_t>(s + 1 - amp);
  return true;
}

// Writes the text with its references decoded at out; answers the end of what it wrote.
char* DecodeInto(char* out, const char* text, size_t length) {
  const char* end = text + length;
  while (text < end) {
    const void* found = std::memchr(text, '&', static_cast<size_t>(end - text));
    const char* amp = found == nullptr ? end : static_cast<const char*>(found);
    std::memcpy(out, text, static_cast<size_t>(amp - text));
    out += amp - text;
    if (amp == end) break;
    char byte = '&';
    size_t consumed = 1;
    Reference(amp, end, &byte, &consumed);
    *out++ = byte;
    text = amp + consumed;
  }
  return out;
}

// The NameList being filled. The block is capacity + 1 bytes: the last byte is kept
// for the list's final NUL.
struct List {
  const Platform* platform;
  char* block;
  uint32_t capacity;
  uint32_t used;
};

// Appends "prefix:text" or "text", decoded, with its NUL: 0, or 1001 with the list
// freed. What an entry may take is counted before decoding, as is the limit.
uint32_t Append(List& l, char prefix, const char* text, size_t length) {
  const uint32_t needed = static_cast<uint32_t>(length + 1 + (prefix != 0 ? 2 : 0));
  if (l.capacity - l.used < needed) {
    const uint64_t least = uint64_t{l.used} + needed;
    if (least > kNameListLimit) return ResultNoMemory;
    uint64_t capacity = l.capacity < kFirstCapacity / 2 ? kFirstCapacity : uint64_t{l.capacity} * 2;
    if (capacity > kNameListLimit) capacity = kNameListLimit;
    if (capacity < least) capacity = least;
    void* grown = l.platform->Reallocate(l.block, static_cast<size_t>(capacity) + 1);
    if (grown == nullptr) return ResultNoMemory;
    l.block = static_cast<char*>(grown);
    l.capacity = static_cast<uint32_t>(capacity);
  }
  char* out = l.block + l.used;
  if (prefix != 0) {
    *out++ = prefix;
    *out++ = ':';
  }
  out = DecodeInto(out, text, length);
  *out++ = '\0';
  l.used = static_cast<uint32_t>(out - l.block);
  return 0;
}

bool HasNul(const char* bytes, uint32_t count) {
  return std::memchr(bytes, '\0', count) != nullptr;
}

}  // namespace

uint32_t WalkAnswer(const WalkRequest& request, const BodySource& source, const Platform& platform,
                    char* buffer, WalkedList* out) {
  const ClassNames names = NamesOf(request.listClass);
  const uint32_t itemLength = static_cast<uint32_t>(std::strlen(names.item));
  const bool readsInName =
      request.listClass == ListApplications || request.listClass == ListDiscSessions;
  const bool callsBack = request.callback != nullptr && (request.listClass == ListServers ||
                                                         request.listClass == ListApplications);
  List list{&platform, nullptr, 0, 0};
  auto fail = [&](uint32_t code) {
    platform.Release(list.block);
    return code;
  };
  auto receive = [&](uint32_t at, uint32_t* count) {
    const uint32_t code = source.receive(source.context, buffer + at, kBufferSize - at, count);
    if (code != 0) return code;
    return HasNul(buffer + at, *count) ? uint32_t{ResultFailed} : 0u;
  };

  // The start of the answer, gathered until the response element is in: a chunked
  // answer may hand it out a few bytes at a time.
  uint32_t count = 0;
  uint32_t code = receive(0, &count);
  if (code != 0) return fail(code);
  uint32_t valid = count;
  bool ended = count == 0;
  BodyElementSearch search{{"SYSTEM", "TarvoProtocol", names.response}, 0, 0};
  int32_t bodyElement = FindBodyElement(search, buffer, valid);
  while (!ended && valid < kMostValid && bodyElement < 0) {
    code = receive(valid, &count);
    if (code != 0) return fail(code);
    ended = count == 0;
    valid += count;
    bodyElement = FindBodyElement(search, buffer, valid);
  }
  buffer[valid] = '\0';
  code = CheckServiceError(buffer);
  if (code != 0) return fail(code);
  if (valid != 0 && bodyElement < 0) return fail(ResultFailed);

  Occurrences items{names.item, itemLength, 0, 0, {}};
  Occurrences inNames{kInName, kInNameLength, 0, 0, {}};
  Scan scan{buffer, 0, {&items, &inNames}, readsInName ? 2u : 1u};
  uint32_t cursor = static_cast<uint32_t>(bodyElement);
  while (valid != 0) {
    Examine(scan, valid);
    uint32_t passStart = cursor;
    bool deferred = false;
    for (;;) {
      passStart = cursor;
      const int32_t open = FirstFrom(items, cursor);
      if (open < 0) break;
      const uint32_t p = static_cast<uint32_t>(open) + itemLength;
      const int32_t close = FirstFrom(items, p);
      if (close < 0) break;
      cursor = static_cast<uint32_t>(close);
      char prefix = 0;
      if (request.listClass == ListDiscSessions) {
        prefix = DataTypePrefix(buffer + p, buffer + cursor, buffer + valid);
        if (prefix == 0) return fail(ResultFailed);
      }
      const char* text = nullptr;
      size_t length = 0;
      if (readsInName) {
        const int32_t q = FirstFrom(inNames, p);
        const int32_t c = q < 0 ? -1 : FirstFrom(inNames, static_cast<uint32_t>(q) + kInNameLength);
        if (c < 0) {
          // The InName may still be on its way; whether it never comes is known only
          // at the end of the body.
          deferred = true;
          break;
        }
        if (static_cast<uint32_t>(q) + kInNameLength > cursor) continue;  // a later item's
        text = GetElementText(buffer + q + kInNameLength, buffer + c, &length);
      } else {
        text = GetElementText(buffer + p, buffer + cursor, &length);
      }
      if (text == nullptr) return fail(ResultFailed);
      code = Append(list, prefix, text, length);
      if (code != 0) return fail(code);
      cursor += itemLength;
    }

    if (callsBack) {
      uint32_t listClass = request.listClass;
      request.callback(request.callbackArg, &listClass);
    }
    const uint32_t tail = valid - passStart;
    // A tail that fills the buffer can never be completed: one item is larger than it.
    if (tail >= kMostValid) return fail(ResultFailed);
    std::memmove(buffer, buffer + passStart, tail);
    ShiftDown(items, passStart);
    ShiftDown(inNames, passStart);
    scan.examined = scan.examined > passStart ? scan.examined - passStart : 0;
    cursor = 0;
    count = 0;
    if (!ended) {
      code = receive(tail, &count);
      if (code != 0) return fail(code);
    }
    if (count == 0) {
      if (deferred) return fail(ResultFailed);
      ended = true;
      valid = 0;
    } else {
      valid = tail + count;
    }
  }

  if (list.block == nullptr) {
    list.block = static_cast<char*>(platform.Allocate(2));
    if (list.block == nullptr) return ResultNoMemory;
    list.block[0] = '\0';
    list.used = 1;
  }
  list.block[list.used] = '\0';
  out->block = list.block;
  out->length = list.used + 1;
  return 0;
}

}  // namespace xmlenum

// The answer walk, fast. A tag name qualifies only where a '>' follows it, or white
// space and then a '>' before any '<'; so the bytes are examined once as they arrive,
// looking only where a '>' or a blank follows a name's last byte, and the starts of
// the qualifying names are kept in a table per name that moves with the tail. Every
// search of the walk is then a step along a table.
#include "protocol/answer_scan.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Bytes past the list's last one, so that names can be copied in whole blocks.
constexpr size_t kListSlack = 16;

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

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Starts of the qualifying occurrences of one tag name among the bytes examined so far,
// in order. The names the walk looks for are 6 to 14 bytes long and have no proper
// prefix that is also a suffix, so their occurrences never overlap and a buffer holds
// at most one per 6 bytes.
struct Occurrences {
  uint32_t length;
  char last;       // the name's last byte
  uint64_t front;  // its first and last 8 (or 4) bytes, for one compare each
  uint64_t back;
  uint32_t count;
  uint16_t at[kBufferSize / kInNameLength + 1];
};

void Prepare(Occurrences& o, const char* name) {
  o.length = static_cast<uint32_t>(std::strlen(name));
  o.last = name[o.length - 1];
  if (o.length >= 8) {
    o.front = Load64(name);
    o.back = Load64(name + o.length - 8);
  } else {
    o.front = Load32(name);
    o.back = Load32(name + o.length - 4);
  }
  o.count = 0;
}

// True when the name ends just before `after`.
inline bool EndsAt(const Occurrences& o, const char* base, const char* after) {
  const uint32_t n = o.length;
  if (static_cast<uint32_t>(after - base) < n) return false;
  const char* s = after - n;
  if (n >= 8) return Load64(s) == o.front && Load64(after - 8) == o.back;
  return Load32(s) == o.front && Load32(after - 4) == o.back;
}

// A name followed by white space qualifies when the first byte after the blanks is
// not '<' and a '>' comes before any '<'. Every byte looked at lies before the last
// '>' examined.
bool QualifiesAfterSpace(const char* t) {
  while (IsSpace(*t)) ++t;
  if (*t == '<') return false;
  while (*t != '<' && *t != '>') ++t;
  return *t == '>';
}

// The index of the first occurrence starting at from or later (count when there is
// none), searched from index i: the walk's searches move forward, one from further
// back steps back first.
inline uint32_t Seek(const Occurrences& o, uint32_t i, uint32_t from) {
  while (i > 0 && o.at[i - 1] >= from) --i;
  while (i < o.count && o.at[i] < from) ++i;
  return i;
}

// Follows the move of the bytes from `by` on to the start of the buffer: the entries
// before it are gone.
void ShiftDown(Occurrences& o, uint32_t by) {
  const uint32_t first = Seek(o, o.count, by);
  const uint32_t kept = o.count - first;
  for (uint32_t i = 0; i < kept; ++i) o.at[i] = static_cast<uint16_t>(o.at[first + i] - by);
  o.count = kept;
}

// Records the occurrence of o ending just before `after` (a '>' or white space), if
// there is one and it qualifies.
inline void Candidate(Occurrences& o, const char* base, const char* after) {
  if (after[-1] != o.last || !EndsAt(o, base, after)) return;
  if (*after != '>' && !(IsSpace(*after) && QualifiesAfterSpace(after))) return;
  if (o.count < sizeof o.at / sizeof o.at[0])
    o.at[o.count++] = static_cast<uint16_t>(after - o.length - base);
}

// Examines the bytes from `examined` up to the last '>' that has arrived: a qualifying
// name is followed by a '>' or by white space, so only the positions where one of those
// follows a name's last byte are looked at. Answers where the next call starts: just
// after that '>'.
template <bool kTwoNames>
uint32_t Examine(const char* base, uint32_t examined, uint32_t valid, Occurrences& a,
                 Occurrences& b) {
  const char* q = base + examined;
  const char* last = base + valid;
  while (last > q && last[-1] != '>') --last;
  if (last == q) return examined;
  if (q == base) ++q;  // no name ends before the first byte
#if defined(__SSE2__)
  // 32 bytes at a time. The byte after a name is '>' or at most a blank (the control
  // bytes among those are sorted out one by one).
  const __m128i gts = _mm_set1_epi8('>');
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i endA = _mm_set1_epi8(a.last);
  const __m128i endB = _mm_set1_epi8(b.last);
  auto candidates = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
    __m128i ends = _mm_cmpeq_epi8(before, endA);
    if (kTwoNames) ends = _mm_or_si128(ends, _mm_cmpeq_epi8(before, endB));
    const __m128i follows =
        _mm_or_si128(_mm_cmpeq_epi8(v, gts), _mm_cmpeq_epi8(_mm_min_epu8(v, blank), v));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(follows, ends)));
  };
  for (; last - q >= 32; q += 32) {
    for (uint32_t m = candidates(q) | candidates(q + 16) << 16; m != 0; m &= m - 1) {
      const char* after = q + __builtin_ctz(m);
      Candidate(a, base, after);
      if (kTwoNames) Candidate(b, base, after);
    }
  }
  if (last - q >= 16) {
    for (unsigned m = candidates(q); m != 0; m &= m - 1) {
      const char* after = q + __builtin_ctz(m);
      Candidate(a, base, after);
      if (kTwoNames) Candidate(b, base, after);
    }
    q += 16;
  }
#endif
  for (; q < last; ++q) {
    if (*q != '>' && !IsSpace(*q)) continue;
    Candidate(a, base, q);
    if (kTwoNames) Candidate(b, base, q);
  }
  return static_cast<uint32_t>(last - base);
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
  while (s < end && IsSpace(*s)) ++s;
  if (!StartsWithNoCase(s, static_cast<size_t>(end - s), "value=\"")) return 0;
  s += 7;
  if (StartsWithNoCase(s, static_cast<size_t>(end - s), "app")) return '1';
  if (StartsWithNoCase(s, static_cast<size_t>(end - s), "server")) return '2';
  return 0;
}

// Writes the text with its references decoded at out; answers the end of what it wrote.
// Runs without a reference are copied sixteen bytes at a time where the text's buffer
// (ending at limit) and the list's slack allow whole blocks.
inline char* DecodeInto(char* out, const char* text, size_t length, const char* limit) {
  const char* end = text + length;
  while (text < end) {
#if defined(__SSE2__)
    if (limit - text >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      unsigned amps =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
      const size_t rest = static_cast<size_t>(end - text);
      if (rest < 16) amps &= (1u << rest) - 1;
      if (amps == 0) {
        const size_t copied = rest < 16 ? rest : 16;
        out += copied;
        text += copied;
        continue;
      }
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(amps));
      out += plain;
      text += plain;
    } else if (*text != '&') {
      *out++ = *text++;
      continue;
    }
#else
    (void)limit;
    if (*text != '&') {
      *out++ = *text++;
      continue;
    }
#endif
    char byte = 0;
    size_t consumed = 0;
    if (DecodeReference(text, end, &byte, &consumed)) {
      *out++ = byte;
      text += consumed;
    } else {
      *out++ = '&';
      ++text;
    }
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

// Appends "prefix:text" or "text", decoded, with its NUL: ok, or kCodeNoMemory. What an entry may
// take is counted before decoding, as is the limit.
Code Append(List& l, char prefix, const char* text, size_t length, const char* limit) {
  const uint32_t needed = static_cast<uint32_t>(length + 1 + (prefix != 0 ? 2 : 0));
  if (l.capacity - l.used < needed) {
    const uint64_t least = uint64_t{l.used} + needed;
    if (least > kNameListLimit) return kCodeNoMemory;
    uint64_t capacity = l.capacity < kFirstCapacity / 2 ? kFirstCapacity : uint64_t{l.capacity} * 2;
    if (capacity > kNameListLimit) capacity = kNameListLimit;
    if (capacity < least) capacity = least;
    void* grown = l.platform->Reallocate(l.block, static_cast<size_t>(capacity) + 1 + kListSlack);
    if (grown == nullptr) return kCodeNoMemory;
    l.block = static_cast<char*>(grown);
    l.capacity = static_cast<uint32_t>(capacity);
  }
  char* out = l.block + l.used;
  if (prefix != 0) {
    *out++ = prefix;
    *out++ = ':';
  }
  out = DecodeInto(out, text, length, limit);
  *out++ = '\0';
  l.used = static_cast<uint32_t>(out - l.block);
  return kCodeOk;
}

// One answer's walk: what it looks for, the list it fills, and where it stands in the
// buffer.
struct Walk {
  const WalkRequest& request;
  const BodySource& source;
  char* buffer;
  ClassNames names;
  uint32_t itemLength;
  bool readsInName;  // the item's name is its InName element's text
  bool callsBack;
  List list;
  uint32_t valid;     // bytes in the buffer
  bool ended;         // the source has reported the body's end
  uint32_t examined;  // the bytes before it are in the tables
  uint32_t cursor;    // where the next item is searched from
  Occurrences items;
  Occurrences inNames;
};

Code Receive(Walk& w, uint32_t at, uint32_t* count) {
  return w.source.receive(w.source.context, w.buffer + at, kBufferSize - at, count);
}

// The start of the answer, gathered until the response element is in (a chunked answer
// may hand it out a few bytes at a time) and checked for a service error: 0 with the
// cursor just after the response element's name, or a code.
Code ReadStart(Walk& w) {
  uint32_t count = 0;
  Code code = Receive(w, 0, &count);
  if (!code.ok()) return code;
  w.valid = count;
  w.ended = count == 0;
  BodyElementSearch search{{"SYSTEM", "TarvoProtocol", w.names.response}, 0, 0};
  int32_t bodyElement = FindBodyElement(search, w.buffer, w.valid);
  while (!w.ended && w.valid < kMostValid && bodyElement < 0) {
    code = Receive(w, w.valid, &count);
    if (!code.ok()) return code;
    w.ended = count == 0;
    w.valid += count;
    bodyElement = FindBodyElement(search, w.buffer, w.valid);
  }
  w.buffer[w.valid] = '\0';
  code = CheckServiceError(w.buffer);
  if (!code.ok()) return code;
  if (w.valid != 0 && bodyElement < 0) return kCodeUnusableAnswer;
  w.cursor = bodyElement < 0 ? 0 : static_cast<uint32_t>(bodyElement);
  return kCodeOk;
}

// One pass over the bytes in the buffer: appends every item that is whole. *tail: where
// the unfinished rest begins; *deferred when an item's InName may still be on its way.
Code WalkItems(Walk& w, uint32_t* tail, bool* deferred) {
  char* buffer = w.buffer;
  w.examined = w.readsInName ? Examine<true>(buffer, w.examined, w.valid, w.items, w.inNames)
                             : Examine<false>(buffer, w.examined, w.valid, w.items, w.inNames);
  uint32_t passStart = w.cursor;
  *deferred = false;
  // Indexes into the tables; occurrences of one name never overlap, so the one after an
  // occurrence's name is the next entry.
  uint32_t item = 0;
  uint32_t inName = 0;
  for (;;) {
    passStart = w.cursor;
    item = Seek(w.items, item, w.cursor);
    if (item + 1 >= w.items.count) break;
    const uint32_t p = w.items.at[item] + w.itemLength;
    w.cursor = w.items.at[++item];
    char prefix = 0;
    if (w.request.listClass == ListDiscSessions) {
      prefix = DataTypePrefix(buffer + p, buffer + w.cursor, buffer + w.valid);
      if (prefix == 0) return kCodeUnusableAnswer;
    }
    const char* text = nullptr;
    size_t length = 0;
    if (w.readsInName) {
      inName = Seek(w.inNames, inName, p);
      if (inName + 1 >= w.inNames.count) {
        // The InName may still be on its way; whether it never comes is known only at
        // the end of the body.
        *deferred = true;
        break;
      }
      const uint32_t q = w.inNames.at[inName] + kInNameLength;
      if (q > w.cursor) continue;  // a later item's
      text = GetElementText(buffer + q, buffer + w.inNames.at[inName + 1], &length);
    } else {
      text = GetElementText(buffer + p, buffer + w.cursor, &length);
    }
    if (text == nullptr) return kCodeUnusableAnswer;
    const Code code = Append(w.list, prefix, text, length, buffer + kBufferSize);
    if (!code.ok()) return code;
    w.cursor += w.itemLength;
    ++item;
  }
  *tail = passStart;
  return kCodeOk;
}

// Moves the unfinished rest from tail to the front of the buffer and receives more
// behind it; at the body's end the buffer is left empty. 0 or a code.
Code Refill(Walk& w, uint32_t tail, bool deferred) {
  if (w.callsBack) {
    uint32_t listClass = w.request.listClass;
    w.request.callback(w.request.callbackArg, &listClass);
  }
  const uint32_t kept = w.valid - tail;
  // A rest that fills the buffer can never be completed: one item is larger than it.
  if (kept >= kMostValid) return kCodeUnusableAnswer;
  std::memmove(w.buffer, w.buffer + tail, kept);
  ShiftDown(w.items, tail);
  ShiftDown(w.inNames, tail);
  w.examined = w.examined > tail ? w.examined - tail : 0;
  w.cursor = 0;
  uint32_t count = 0;
  if (!w.ended) {
    const Code code = Receive(w, kept, &count);
    if (!code.ok()) return code;
  }
  if (count == 0) {
    if (deferred) return kCodeUnusableAnswer;
    w.ended = true;
    w.valid = 0;
  } else {
    w.valid = kept + count;
  }
  return kCodeOk;
}

// The filled list handed over; an answer without items gives the empty list.
Code Finish(Walk& w, const Platform& platform, WalkedList* out) {
  List& list = w.list;
  if (list.block == nullptr) {
    list.block = static_cast<char*>(platform.Allocate(2));
    if (list.block == nullptr) return kCodeNoMemory;
    list.block[0] = '\0';
    list.used = 1;
  }
  list.block[list.used] = '\0';
  out->block = list.block;
  out->length = list.used + 1;
  return kCodeOk;
}

Code WalkAll(Walk& w, const Platform& platform, WalkedList* out) {
  Code code = ReadStart(w);
  if (!code.ok()) return code;
  Prepare(w.items, w.names.item);
  Prepare(w.inNames, kInName);
  w.examined = 0;
  while (w.valid != 0) {
    uint32_t tail = 0;
    bool deferred = false;
    code = WalkItems(w, &tail, &deferred);
    if (code.ok()) code = Refill(w, tail, deferred);
    if (!code.ok()) return code;
  }
  return Finish(w, platform, out);
}

}  // namespace

Code WalkAnswer(const WalkRequest& request, const BodySource& source, const Platform& platform,
                char* buffer, WalkedList* out) {
  const ClassNames names = NamesOf(request.listClass);
  const bool callsBack = request.callback != nullptr && (request.listClass == ListServers ||
                                                         request.listClass == ListApplications);
  Walk w{request,
         source,
         buffer,
         names,
         static_cast<uint32_t>(std::strlen(names.item)),
         request.listClass == ListApplications || request.listClass == ListDiscSessions,
         callsBack,
         List{&platform, nullptr, 0, 0},
         0,
         false,
         0,
         0,
         {},
         {}};
  const Code code = WalkAll(w, platform, out);
  if (!code.ok()) platform.Release(w.list.block);
  return code;
}

}  // namespace xmlenum

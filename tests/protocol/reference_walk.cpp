// The reference walk. Slow on purpose: every search starts from the cursor and runs to
// the buffer's NUL, references are decoded one at a time with the rest of the name
// moved left, and nothing is remembered from one pass to the next.
//
// Beside the plain walk it renders what the driver does on purpose:
// - the start of the answer is gathered until the response element is in (a chunked
//   answer may hand it out a few bytes at a time); the service error check sees what
//   was gathered;
// - an item whose InName is not yet in the buffer waits for the next pass, and fails
//   the call only when the body ends first;
// - an item larger than the buffer fails the call instead of ending the walk;
// - a body byte of 0 fails the call;
// - a numeric reference whose byte would be 0 is left as text.
// The list's growth is not visible: only its limit is.
#include "protocol/reference_walk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "protocol/service_errors.h"
#include "protocol/xml_text.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {

uint32_t BodyPieces::Receive(char* destination, uint32_t size, uint32_t* count) {
  *count = 0;
  while (piece < pieces.size() && offset == pieces[piece].size()) {
    ++piece;
    offset = 0;
  }
  if (piece < pieces.size() && size > 1) {
    const size_t take = std::min<size_t>(size - 1, pieces[piece].size() - offset);
    std::memcpy(destination, pieces[piece].data() + offset, take);
    offset += take;
    *count = static_cast<uint32_t>(take);
  }
  destination[*count] = '\0';
  return 0;
}

BodySource BodyPieces::Source() {
  return BodySource{[](void* context, char* destination, uint32_t size, uint32_t* count) {
                      static_cast<BodyPieces*>(context)->Receive(destination, size, count);
                      // As the transport does: a byte of 0 fails the delivery.
                      return std::memchr(destination, '\0', *count) != nullptr ? kCodeUnusableAnswer
                                                                               : kCodeOk;
                    },
                    this};
}

bool operator==(const WalkOutcome& a, const WalkOutcome& b) {
  return a.code == b.code && a.list == b.list && a.callbacks == b.callbacks;
}

void PrintTo(const WalkOutcome& o, std::ostream* os) {
  *os << "code " << o.code << ", " << o.callbacks << " callbacks, list \"";
  for (char c : o.list) {
    if (c == '\0')
      *os << "\\0";
    else
      *os << c;
  }
  *os << "\"";
}

namespace {

constexpr size_t kBufferSize = 4096;
constexpr uint32_t kLimit = 0xFFFFFF;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix)
    if (Lower(*text) != Lower(*prefix)) return false;
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Each reference replaced by its byte, the rest of the text moved left over it; the
// scan for the next "&" starts at the byte after the one just looked at.
void Unescape(char* text) {
  static const struct {
    const char* name;
    char byte;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  for (char* amp = std::strchr(text, '&'); amp != nullptr; amp = std::strchr(amp + 1, '&')) {
    unsigned value = 0;
    size_t length = 0;
    for (const auto& e : kEntities) {
      if (length == 0 && StartsNoCase(amp, e.name)) {
        value = static_cast<unsigned char>(e.byte);
        length = std::strlen(e.name);
      }
    }
    if (length == 0 && StartsNoCase(amp, "&#x")) {
      const char* semicolon = std::strchr(amp + 3, ';');
      if (semicolon == nullptr) continue;  // cut off by the end: left as text
      for (const char* c = amp + 3; c < semicolon; ++c)
        value = (value << 4) + static_cast<unsigned>(Hex(*c));
      length = static_cast<size_t>(semicolon + 1 - amp);
    } else if (length == 0 && StartsNoCase(amp, "&#")) {
      const char* c = amp + 2;
      for (; *c >= '0' && *c <= '9'; ++c) value = value * 10 + static_cast<unsigned>(*c - '0');
      if (*c == '\0') continue;  // cut off by the end: left as text
      length = static_cast<size_t>(c + 1 - amp);
    }
    if (length == 0) continue;
    value &= 0xFF;
    if (value == 0) continue;  // a NUL would end the name: left as text
    *amp = static_cast<char>(value);
    std::memmove(amp + 1, amp + length, std::strlen(amp + length) + 1);
  }
}

const char* FindBody(const char* text, const char* element) {
  const char* p = std::strstr(text, "SYSTEM");
  if (p != nullptr) p = std::strstr(p, "TarvoProtocol");
  if (p != nullptr) p = std::strstr(p, element);
  return p == nullptr ? nullptr : p + std::strlen(element);
}

bool Qualifies(const char* after) {
  if (*after == '>') return true;
  if (!IsSpace(*after)) return false;
  while (IsSpace(*after)) ++after;
  if (*after == '<') return false;
  for (; *after != '\0'; ++after) {
    if (*after == '>') return true;
    if (*after == '<') return false;
  }
  return false;
}

const char* NextQualifying(const char* from, const char* name) {
  const size_t n = std::strlen(name);
  for (const char* p = std::strstr(from, name); p != nullptr; p = std::strstr(p + n, name))
    if (Qualifies(p + n)) return p;
  return nullptr;
}

const char* FindTag(const char*& cursor, const char* name) {
  const char* first = NextQualifying(cursor, name);
  if (first == nullptr) {
    cursor = nullptr;
    return nullptr;
  }
  const char* result = first + std::strlen(name);
  cursor = NextQualifying(result, name);
  return result;
}

const char* ElementText(const char* start, const char* end, size_t* length) {
  const char* gt = start;
  while (gt < end && *gt != '>') ++gt;
  if (gt >= end || gt + 1 >= end) return nullptr;
  const char* text = gt + 1;
  while (text < end && IsSpace(*text)) ++text;
  if (text >= end) return nullptr;
  const char* lt = end;
  while (lt > text && lt[-1] != '<') --lt;
  if (lt == text) return nullptr;
  const char* last = lt - 1;
  while (last > text && IsSpace(last[-1])) --last;
  if (last == text) return nullptr;
  *length = static_cast<size_t>(last - text);
  return text;
}

const char* DataTypePrefix(const char* p, const char* cursor) {
  const char* found = nullptr;
  for (const char* d = std::strstr(p, "DataType"); d != nullptr && d < cursor && found == nullptr;
       d = std::strstr(d + 8, "DataType")) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(d + 8);
    while (*s != 0 && *s != '<' && *s != '>' && *s < 0x80) ++s;
    if (*s == '>') found = d;
  }
  if (found == nullptr) return nullptr;
  const char* s = found + 8;
  while (IsSpace(*s)) ++s;
  if (!StartsNoCase(s, "value=\"")) return nullptr;
  s += 7;
  if (StartsNoCase(s, "app")) return "1";
  if (StartsNoCase(s, "server")) return "2";
  return nullptr;
}

// The list block as a string of capacity + 1 bytes, grown by exactly what each entry
// needs before it is decoded.
struct List {
  std::string block;
  uint32_t capacity = 0;
  uint32_t used = 0;
  bool any = false;
};

bool Append(List& l, const char* prefix, const char* name) {
  const size_t nameLength = std::strlen(name);
  const size_t needed = nameLength + 1 + (prefix == nullptr ? 0 : std::strlen(prefix) + 1);
  if (static_cast<int64_t>(l.capacity) - l.used < static_cast<int64_t>(needed)) {
    if (l.used + needed > kLimit) return false;
    l.capacity = static_cast<uint32_t>(l.used + needed);
    l.block.resize(l.capacity + 1);
  }
  l.any = true;
  if (prefix != nullptr) {
    std::memcpy(&l.block[l.used], prefix, std::strlen(prefix));
    l.block[l.used + std::strlen(prefix)] = ':';
    l.used += static_cast<uint32_t>(std::strlen(prefix) + 1);
  }
  char* entry = &l.block[l.used];
  std::memcpy(entry, name, nameLength + 1);
  Unescape(entry);
  l.used += static_cast<uint32_t>(std::strlen(entry) + 1);
  return true;
}

struct Names {
  const char* response;
  const char* item;
};

Names NamesOf(ListClass listClass) {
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

}  // namespace

WalkOutcome ReferenceWalk(const std::vector<std::string>& pieces, ListClass listClass) {
  const Names names = NamesOf(listClass);
  const bool readsInName = listClass == ListApplications || listClass == ListDiscSessions;
  const bool callsBack = listClass == ListServers || listClass == ListApplications;
  BodyPieces body(pieces);
  WalkOutcome outcome;
  auto failed = [&](uint32_t code) {
    outcome.code = code;
    return outcome;
  };
  char buffer[kBufferSize] = {};
  uint32_t n = 0;
  body.Receive(buffer, kBufferSize, &n);
  if (std::memchr(buffer, '\0', n) != nullptr) return failed(ResultFailed);
  uint32_t valid = n;
  bool ended = n == 0;
  while (!ended && valid < kBufferSize - 1 && FindBody(buffer, names.response) == nullptr) {
    body.Receive(buffer + valid, static_cast<uint32_t>(kBufferSize - valid), &n);
    if (std::memchr(buffer + valid, '\0', n) != nullptr) return failed(ResultFailed);
    ended = n == 0;
    valid += n;
  }
  // In the host's codes, as Enumerate maps the service's.
  const Code serviceError = CheckServiceError(buffer);
  if (!serviceError.ok()) return failed(MapResultCode(serviceError, 0));

  List list;
  bool first = true;
  while (valid != 0) {
    const char* cursor = buffer;
    if (first) {
      cursor = FindBody(buffer, names.response);
      if (cursor == nullptr) return failed(ResultFailed);
      first = false;
    }
    const char* passStart = cursor;
    bool deferred = false;
    for (;;) {
      passStart = cursor;
      const char* p = FindTag(cursor, names.item);
      if (p == nullptr || cursor == nullptr) break;
      const char* prefix = nullptr;
      if (listClass == ListDiscSessions) {
        prefix = DataTypePrefix(p, cursor);
        if (prefix == nullptr) return failed(ResultFailed);
      }
      const char* text = nullptr;
      size_t length = 0;
      if (readsInName) {
        const char* c = p;
        const char* q = FindTag(c, "InName");
        if (q == nullptr || c == nullptr) {
          deferred = true;
          break;
        }
        if (q > cursor) continue;
        text = ElementText(q, c, &length);
      } else {
        text = ElementText(p, cursor, &length);
      }
      if (text == nullptr) return failed(ResultFailed);
      const std::string name(text, length);
      if (!Append(list, prefix, name.c_str())) return failed(ResultNoMemory);
      cursor += std::strlen(names.item);
    }
    if (callsBack) ++outcome.callbacks;
    const size_t tail = static_cast<size_t>(buffer + valid - passStart);
    if (tail >= kBufferSize - 1) return failed(ResultFailed);
    std::memmove(buffer, passStart, tail);
    n = 0;
    if (!ended) {
      body.Receive(buffer + tail, static_cast<uint32_t>(kBufferSize - tail), &n);
      if (std::memchr(buffer + tail, '\0', n) != nullptr) return failed(ResultFailed);
    }
    if (n == 0) {
      if (deferred) return failed(ResultFailed);
      ended = true;
      valid = 0;
    } else {
      valid = static_cast<uint32_t>(tail + n);
    }
  }
  if (!list.any) {
    outcome.list = std::string(2, '\0');
  } else {
    outcome.list = list.block.substr(0, list.used) + '\0';
  }
  return outcome;
}

namespace {
uint32_t gCallbacks = 0;
uint32_t gCallbackMismatches = 0;
uint32_t gExpectedClass = 0;

int32_t CountCallback(uint32_t, uint32_t* listClass) {
  ++gCallbacks;
  if (*listClass != gExpectedClass) ++gCallbackMismatches;
  return 0;
}
}  // namespace

WalkOutcome DriverWalk(const std::vector<std::string>& pieces, ListClass listClass,
                       const Platform& platform) {
  BodyPieces body(pieces);
  // Exactly the exchange buffer, so that AddressSanitizer sees any read past it.
  char* buffer = static_cast<char*>(std::malloc(kBufferSize));
  std::memset(buffer, 0, kBufferSize);
  gCallbacks = 0;
  gCallbackMismatches = 0;
  gExpectedClass = listClass;
  const WalkRequest request{listClass, CountCallback, 7};
  WalkedList out{nullptr, 0};
  WalkOutcome outcome;
  outcome.code = MapResultCode(WalkAnswer(request, body.Source(), platform, buffer, &out), 0);
  std::free(buffer);
  outcome.callbacks = gCallbacks + 1000 * gCallbackMismatches;
  if (outcome.code == 0) {
    outcome.list.assign(out.block, out.length);
    platform.Release(out.block);
  }
  return outcome;
}

std::vector<std::string> Whole(const std::string& body) { return {body}; }

std::vector<std::string> EveryN(const std::string& body, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < body.size(); i += n) out.push_back(body.substr(i, n));
  return out;
}

std::vector<std::string> CutAt(const std::string& body, std::vector<size_t> cuts) {
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    cut = std::min(cut, body.size());
    if (cut > from) out.push_back(body.substr(from, cut - from));
    from = std::max(from, cut);
  }
  if (from < body.size()) out.push_back(body.substr(from));
  return out;
}

}  // namespace xmlenum::test

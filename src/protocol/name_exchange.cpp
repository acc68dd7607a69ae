// The enumeration exchange: one request, and the answer walked in place through a
// single 4096-byte buffer into a NameList.
#include "protocol/name_exchange.h"

#include <cstring>

#include "protocol/requests.h"
#include "protocol/service_errors.h"
#include "protocol/xml_text.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {

namespace {

struct ClassInfo {
  ListClass listClass;
  const char* responseElement;
  const char* itemElement;
};

const ClassInfo kServers = {ListServers, "ResponseServerData", "ServerName"};
const ClassInfo kApplications = {ListApplications, "ResponseAppData", "AppData"};
const ClassInfo kServerFarms = {ListServerFarms, "ResponseServerFarmData", "ServerFarmName"};
const ClassInfo kDiscSessions = {ListDiscSessions, "ResponseDiscSessionData", "AppData"};

const ClassInfo* ClassOf(const EnumRequest& request) {
  switch (request.Kind) {
    case EnumKindServerOrApp:
      return (request.Flags & EnumFlagApps) != 0 ? &kApplications : &kServers;
    case EnumKindServerFarm:
      return &kServerFarms;
    case EnumKindDiscSession:
      return &kDiscSessions;
    default:
      return nullptr;
  }
}

const char* VersionText(uint32_t protocolVersion) {
  switch (protocolVersion) {
    case 0:
      return "1";
    case 1:
      return "1.1";
    default:
      return "4.1";
  }
}

RequestKind KindOf(ListClass listClass) {
  switch (listClass) {
    case ListServers:
      return RequestKind::kServers;
    case ListApplications:
      return RequestKind::kApplications;
    case ListServerFarms:
      return RequestKind::kServerFarms;
    case ListDiscSessions:
      break;
  }
  return RequestKind::kDiscSessions;
}

// Writes the request of the class into the buffer: 0 with its length, or a code. A
// client name whose escaped form leaves no room for the closing texts and a NUL is
// refused before anything is sent.
uint32_t BuildRequest(char* buffer, const ClassInfo& cls, const EnumRequest& request,
                      uint32_t protocolVersion, const Platform& platform, size_t* length) {
  if (cls.listClass == ListDiscSessions && request.ClientName == nullptr) return ResultFailed;
  TextBuilder out(buffer, kExchangeBufferSize);
  if (!WriteRequestDocument(out, KindOf(cls.listClass), VersionText(protocolVersion),
                            request.ClientName, platform)) {
    return ResultFailed;
  }
  *length = out.used;
  return 0;
}

// The DataType of a disconnected-session item between p and end: "1", "2", or null.
const char* DataTypePrefix(const char* p, const char* end) {
  static const char kName[] = "DataType";
  const size_t nameLength = sizeof kName - 1;
  const char* found = nullptr;
  for (const char* d = std::strstr(p, kName); d != nullptr && d < end;
       d = std::strstr(d + nameLength, kName)) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(d + nameLength);
    while (*s != 0 && *s != '<' && *s != '>' && *s < 0x80) ++s;
    if (*s == '>') {
      found = d;
      break;
    }
  }
  if (found == nullptr) return nullptr;
  const char* s = found + nameLength;
  while (IsSpace(*s)) ++s;
  if (!StartsWithNoCase(s, "value=\"")) return nullptr;
  s += 7;
  if (StartsWithNoCase(s, "app")) return "1";
  if (StartsWithNoCase(s, "server")) return "2";
  return nullptr;
}

enum class ItemOutcome { kAppended, kSkipped, kIncomplete };

// State of one walk over the answer.
struct Walk {
  char* buffer;
  const ClassInfo* cls;
  NameListBuilder list;
  const Platform* platform;
};

// Takes the item from p to the cursor (the name in its closing tag). 0 with the
// outcome, or a code.
uint32_t TakeItem(Walk& w, const char* p, const char*& cursor, ItemOutcome* outcome) {
  const char* prefix = nullptr;
  const char* text = nullptr;
  size_t length = 0;
  if (w.cls->listClass == ListDiscSessions) {
    const char* dataType = DataTypePrefix(p, cursor);
    if (dataType == nullptr) return ResultFailed;
    prefix = dataType;
  }
  if (w.cls->listClass == ListApplications || w.cls->listClass == ListDiscSessions) {
    const char* c = p;
    const char* q = FindTag(c, "InName");
    if (q == nullptr || c == nullptr) {
      // The InName may still be on its way; whether it never comes is known only at
      // the end of the body.
      *outcome = ItemOutcome::kIncomplete;
      return 0;
    }
    if (q > cursor) {
      *outcome = ItemOutcome::kSkipped;
      return 0;
    }
    text = GetElementText(q, c, &length);
  } else {
    text = GetElementText(p, cursor, &length);
  }
  if (text == nullptr) return ResultFailed;
  char* mutableText = w.buffer + (text - w.buffer);
  const char saved = mutableText[length];
  mutableText[length] = '\0';
  const uint32_t appended = AppendName(prefix, mutableText, w.list, *w.platform);
  mutableText[length] = saved;
  if (appended != 0) return appended;
  *outcome = ItemOutcome::kAppended;
  return 0;
}

// The answer's first deliveries, up to its response element: a chunked answer arrives
// one chunk per receive, and neither the error check nor the first pass may judge a
// fragment. *valid: the bytes in the buffer.
uint32_t ReceiveFirstPart(ConnectionState& c, const Services& sv, Walk& w, uint32_t* valid,
                          bool* bodyEnded) {
  uint32_t delivered = 0;
  uint32_t result = ReceiveBody(c, sv, w.buffer, kExchangeBufferSize, &delivered);
  if (result != 0) return result;
  *valid = delivered;
  *bodyEnded = delivered == 0;
  while (!*bodyEnded && *valid < kExchangeBufferSize - 1 &&
         FindBodyElement(w.buffer, w.cls->responseElement) == nullptr) {
    result = ReceiveBody(c, sv, w.buffer + *valid, kExchangeBufferSize - *valid, &delivered);
    if (result != 0) return result;
    if (delivered == 0) *bodyEnded = true;
    *valid += delivered;
  }
  return 0;
}

// Takes every complete item of one pass from the cursor on. *passStart: where the
// part that is not taken yet begins; *deferred: an item waits for the rest of its text.
uint32_t TakeItems(Walk& w, const char* cursor, const char** passStart, bool* deferred) {
  const size_t itemLength = std::strlen(w.cls->itemElement);
  for (;;) {
    *passStart = cursor;
    const char* p = FindTag(cursor, w.cls->itemElement);
    if (p == nullptr || cursor == nullptr) return 0;
    ItemOutcome outcome = ItemOutcome::kAppended;
    const uint32_t result = TakeItem(w, p, cursor, &outcome);
    if (result != 0) return result;
    if (outcome == ItemOutcome::kIncomplete) {
      *deferred = true;
      return 0;
    }
    if (outcome == ItemOutcome::kAppended) cursor += itemLength;
  }
}

void ReportBatch(const Walk& w, EnumRequest& request) {
  if (request.BatchCallback == nullptr) return;
  if (w.cls->listClass != ListServers && w.cls->listClass != ListApplications) return;
  uint32_t listClass = w.cls->listClass;
  request.BatchCallback(request.BatchCallbackArg, &listClass);
}

// Pass after pass over the buffer: the items it holds are taken, the tail that is not
// moves to the front, and the next delivery follows it, until the body is over.
uint32_t WalkAnswer(ConnectionState& c, const Services& sv, Walk& w, EnumRequest& request,
                    uint32_t valid, bool bodyEnded) {
  bool first = true;
  while (valid != 0) {
    const char* cursor = w.buffer;
    if (first) {
      cursor = FindBodyElement(w.buffer, w.cls->responseElement);
      if (cursor == nullptr) return ResultFailed;
      first = false;
    }
    const char* passStart = cursor;
    bool deferred = false;
    uint32_t result = TakeItems(w, cursor, &passStart, &deferred);
    if (result != 0) return result;
    ReportBatch(w, request);

    const uint32_t tail = static_cast<uint32_t>(w.buffer + valid - passStart);
    // A tail that fills the buffer can never be completed: one item is larger than
    // the buffer.
    if (tail >= kExchangeBufferSize - 1) return ResultFailed;
    std::memmove(w.buffer, passStart, tail);
    uint32_t delivered = 0;
    if (!bodyEnded) {
      result = ReceiveBody(c, sv, w.buffer + tail, kExchangeBufferSize - tail, &delivered);
      if (result != 0) return result;
    }
    if (delivered == 0) {
      // The body is over: an item still waiting for its InName has none.
      if (deferred) return ResultFailed;
      bodyEnded = true;
      valid = 0;
    } else {
      valid = tail + delivered;
    }
  }
  return 0;
}

// The list goes to the host: one empty entry when the answer named nothing.
uint32_t HandOverList(Walk& w, EnumRequest& request) {
  if (w.list.buffer == nullptr) {
    w.list.buffer = static_cast<char*>(w.platform->Allocate(2));
    if (w.list.buffer == nullptr) return ResultNoMemory;
    w.list.buffer[0] = '\0';
    w.list.used = 1;
  }
  w.list.buffer[w.list.used] = '\0';
  request.Result = w.list.buffer;
  request.ResultLength = w.list.used + 1;
  w.list.buffer = nullptr;
  return 0;
}

uint32_t Exchange(ConnectionState& c, const Services& sv, uint32_t protocolVersion,
                  EnumRequest& request, ResolvedAddress& address, Walk& w) {
  w.cls = ClassOf(request);
  if (w.cls == nullptr) return kCodeFailed;
  size_t requestLength = 0;
  uint32_t result =
      BuildRequest(w.buffer, *w.cls, request, protocolVersion, *w.platform, &requestLength);
  if (result != 0) return result;
  result = SendRequest(c, sv, address, w.buffer, static_cast<int32_t>(requestLength));
  if (result != 0) return result;

  uint32_t valid = 0;
  bool bodyEnded = false;
  result = ReceiveFirstPart(c, sv, w, &valid, &bodyEnded);
  if (result != 0) return result;
  result = CheckServiceError(w.buffer);
  if (result != 0) return result;
  result = WalkAnswer(c, sv, w, request, valid, bodyEnded);
  if (result != 0) return result;
  return HandOverList(w, request);
}

}  // namespace

uint32_t NameExchange(ConnectionState& c, const Services& sv, uint32_t protocolVersion,
                      EnumRequest& request, ResolvedAddress& address) {
  const Platform& platform = *sv.platform;
  char* buffer = static_cast<char*>(platform.Allocate(kExchangeBufferSize));
  if (buffer == nullptr) return ResultNoMemory;
  std::memset(buffer, 0, kExchangeBufferSize);
  Walk w{buffer, nullptr, NameListBuilder{nullptr, 0, 0}, &platform};
  const uint32_t result = Exchange(c, sv, protocolVersion, request, address, w);
  platform.Release(w.list.buffer);
  platform.Release(buffer);
  return result;
}

}  // namespace xmlenum

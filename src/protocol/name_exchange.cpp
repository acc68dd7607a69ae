// The enumeration exchange: one request, and the answer walked in place through a
// single 4096-byte buffer into a NameList.
#include "protocol/name_exchange.h"

#include <cstdio>
#include <cstring>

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

const char kDoctype[] = "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n";
const char kServersBody[] =
    "<TarvoProtocol version=\"%s\"><RequestServerData><ServerType>all</ServerType>"
    "<ClientType>kes30</ClientType></RequestServerData></TarvoProtocol>\r\n";
const char kApplicationsBody[] =
    "<TarvoProtocol version=\"%s\"><RequestAppData><Scope traverse=\"onelevel\" />\r\n"
    "<ServerType>all</ServerType><ClientType>kes30</ClientType>\r\n"
    "</RequestAppData></TarvoProtocol>\r\n";
const char kServerFarmsBody[] =
    "<TarvoProtocol version=\"%s\"><RequestServerFarmData><Nil /></RequestServerFarmData>"
    "</TarvoProtocol>\r\n";
const char kDiscSessionsHead[] =
    "<TarvoProtocol version=\"%s\"><RequestDiscSessionData><Scope traverse=\"onelevel\" />\r\n"
    "<ClientName>";
const char kDiscSessionsTail[] = "</ClientName></RequestDiscSessionData></TarvoProtocol>\r\n";

const ClassInfo* ClassOf(const EnumRequest& request) {
  switch (request.Kind) {
    case EnumKindServerOrApp:
      return (request.Flags & EnumFlagApps) != 0 ? &kApplications : &kServers;
    case EnumKindServerFarm: return &kServerFarms;
    case EnumKindDiscSession: return &kDiscSessions;
    default: return nullptr;
  }
}

const char* VersionText(uint32_t protocolVersion) {
  switch (protocolVersion) {
    case 0: return "1";
    case 1: return "1.1";
    default: return "4.1";
  }
}

// Appends formatted text at *length, bounded by the room left; false when it does not fit.
bool Append(char* buffer, size_t* length, const char* format, const char* argument) {
  const size_t room = kExchangeBufferSize - *length;
  const int n = std::snprintf(buffer + *length, room, format, argument);
  if (n < 0 || static_cast<size_t>(n) >= room) return false;
  *length += static_cast<size_t>(n);
  return true;
}

// Writes the request of the class into the buffer: 0 with its length, or a code.
uint32_t BuildRequest(char* buffer, const ClassInfo& cls, const EnumRequest& request,
                      uint32_t protocolVersion, const Platform& platform, size_t* length) {
  const int declaration = WriteXmlDeclaration(buffer, platform);
  if (declaration < 0) return kCodeNoMemory;
  *length = static_cast<size_t>(declaration);
  const char* version = VersionText(protocolVersion);
  if (!Append(buffer, length, "%s", kDoctype)) return ResultFailed;
  switch (cls.listClass) {
    case ListServers: return Append(buffer, length, kServersBody, version) ? 0 : ResultFailed;
    case ListApplications:
      return Append(buffer, length, kApplicationsBody, version) ? 0 : ResultFailed;
    case ListServerFarms:
      return Append(buffer, length, kServerFarmsBody, version) ? 0 : ResultFailed;
    case ListDiscSessions: break;
  }
  if (!Append(buffer, length, kDiscSessionsHead, version)) return ResultFailed;
  // A client name whose escaped form leaves no room for the closing texts and the
  // terminator is refused before anything is sent.
  const size_t tail = sizeof kDiscSessionsTail;  // terminator included
  if (request.ClientName == nullptr || kExchangeBufferSize - *length < tail) return ResultFailed;
  const size_t escaped = EscapeXmlTextBounded(request.ClientName, buffer + *length,
                                              kExchangeBufferSize - *length - tail, platform);
  if (escaped == kEscapeNoRoom) return ResultFailed;
  *length += escaped;
  return Append(buffer, length, "%s", kDiscSessionsTail) ? 0 : ResultFailed;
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
  while (IsXmlSpace(*s)) ++s;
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
  char prefixBuffer[32] = {0};
  const char* prefix = nullptr;
  const char* text = nullptr;
  size_t length = 0;
  if (w.cls->listClass == ListDiscSessions) {
    const char* dataType = DataTypePrefix(p, cursor);
    if (dataType == nullptr) return ResultFailed;
    std::snprintf(prefixBuffer, sizeof prefixBuffer, "%s", dataType);
    prefix = prefixBuffer;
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

}  // namespace

uint32_t NameExchange(ConnectionState& c, const Services& sv, uint32_t protocolVersion,
                      EnumRequest& request, ResolvedAddress& address) {
  const Platform& platform = *sv.platform;
  char* buffer = static_cast<char*>(platform.Allocate(kExchangeBufferSize));
  if (buffer == nullptr) return ResultNoMemory;
  std::memset(buffer, 0, kExchangeBufferSize);

  Walk w{buffer, nullptr, NameListBuilder{nullptr, 0, 0}, &platform};
  auto finish = [&](uint32_t code) {
    platform.Release(w.list.buffer);
    platform.Release(buffer);
    return code;
  };

  w.cls = ClassOf(request);
  if (w.cls == nullptr) return finish(kCodeFailed);
  size_t requestLength = 0;
  uint32_t result = BuildRequest(buffer, *w.cls, request, protocolVersion, platform, &requestLength);
  if (result != 0) return finish(result);
  result = SendRequest(c, sv, address, buffer, static_cast<int32_t>(requestLength));
  if (result != 0) return finish(result);

  uint32_t delivered = 0;
  result = ReceiveBody(c, sv, buffer, kExchangeBufferSize, &delivered);
  if (result != 0) return finish(result);
  uint32_t valid = delivered;
  bool bodyEnded = delivered == 0;

  // A chunked answer arrives one chunk per receive: gather until the response element
  // is in, so that neither the error check nor the first pass judges a fragment.
  while (!bodyEnded && valid < kExchangeBufferSize - 1 &&
         FindBodyElement(buffer, w.cls->responseElement) == nullptr) {
    result = ReceiveBody(c, sv, buffer + valid, kExchangeBufferSize - valid, &delivered);
    if (result != 0) return finish(result);
    if (delivered == 0) bodyEnded = true;
    valid += delivered;
  }

  result = CheckServiceError(buffer);
  if (result != 0) return finish(result);

  bool first = true;
  const size_t itemLength = std::strlen(w.cls->itemElement);
  while (valid != 0) {
    const char* cursor = buffer;
    if (first) {
      cursor = FindBodyElement(buffer, w.cls->responseElement);
      if (cursor == nullptr) return finish(ResultFailed);
      first = false;
    }
    const char* passStart = cursor;
    bool deferred = false;
    for (;;) {
      passStart = cursor;
      const char* p = FindTag(cursor, w.cls->itemElement);
      if (p == nullptr || cursor == nullptr) break;
      ItemOutcome outcome = ItemOutcome::kAppended;
      result = TakeItem(w, p, cursor, &outcome);
      if (result != 0) return finish(result);
      if (outcome == ItemOutcome::kIncomplete) {
        deferred = true;
        break;
      }
      if (outcome == ItemOutcome::kAppended) cursor += itemLength;
    }

    if (request.BatchCallback != nullptr &&
        (w.cls->listClass == ListServers || w.cls->listClass == ListApplications)) {
      uint32_t listClass = w.cls->listClass;
      request.BatchCallback(request.BatchCallbackArg, &listClass);
    }
    const uint32_t tail = static_cast<uint32_t>(buffer + valid - passStart);
    // A tail that fills the buffer can never be completed: one item is larger than
    // the buffer.
    if (tail >= kExchangeBufferSize - 1) return finish(ResultFailed);
    std::memmove(buffer, passStart, tail);
    delivered = 0;
    if (!bodyEnded) {
      result = ReceiveBody(c, sv, buffer + tail, kExchangeBufferSize - tail, &delivered);
      if (result != 0) return finish(result);
    }
    if (delivered == 0) {
      // The body is over: an item still waiting for its InName has none.
      if (deferred) return finish(ResultFailed);
      bodyEnded = true;
      valid = 0;
    } else {
      valid = tail + delivered;
    }
  }

  if (w.list.buffer == nullptr) {
    w.list.buffer = static_cast<char*>(platform.Allocate(2));
    if (w.list.buffer == nullptr) return finish(ResultNoMemory);
    w.list.buffer[0] = '\0';
    w.list.used = 1;
  }
  w.list.buffer[w.list.used] = '\0';
  request.Result = w.list.buffer;
  request.ResultLength = w.list.used + 1;
  platform.Release(buffer);
  return 0;
}

}  // namespace xmlenum

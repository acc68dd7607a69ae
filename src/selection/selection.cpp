// Server selection: the protocol-information exchange with the configured servers,
// the move to an address the service names, and the address of each enumeration.
#include "selection/selection.h"

#include <cstdio>
#include <cstring>

#include "protocol/xml_text.h"
#include "selection/server_address.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {
namespace {

constexpr char kDoctype[] = "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n";
constexpr char kBodyFormat[] =
    "<TarvoProtocol version=\"%s\"><RequestProtocolInfo><ServerAddress addresstype=\"%s\" />"
    "</RequestProtocolInfo></TarvoProtocol>\r\n";
constexpr char kAccepted[] = "ResponseProtocol";
constexpr uint32_t kAnswerSize = sizeof(SelectionState::answer);

enum Verdict { kAccept, kMismatch, kNeither };

// One request document at out: declaration, DOCTYPE, body. Its length, or -1.
int32_t WriteRequest(char* out, size_t room, const char* version, const char* addressType,
                     const Platform& platform) {
  if (room < kDeclarationRoom) return -1;
  const int declaration = WriteXmlDeclaration(out, platform);
  if (declaration < 0) return -1;
  size_t used = static_cast<size_t>(declaration);
  const int doctype = std::snprintf(out + used, room - used, "%s", kDoctype);
  if (doctype < 0 || static_cast<size_t>(doctype) >= room - used) return -1;
  used += static_cast<size_t>(doctype);
  const int body = std::snprintf(out + used, room - used, kBodyFormat, version, addressType);
  if (body < 0 || static_cast<size_t>(body) >= room - used) return -1;
  used += static_cast<size_t>(body);
  return static_cast<int32_t>(used);
}

// The answer's first bytes, up to 4095, from as many deliveries as it takes: a chunked
// answer may split its declaration, DOCTYPE and body over several chunks.
uint32_t GatherAnswer(SelectionContext& cx) {
  char* answer = cx.selection.answer;
  uint32_t have = 0;
  answer[0] = '\0';
  while (have < kAnswerSize - 1) {
    uint32_t count = 0;
    const uint32_t r = ReceiveBody(cx.connection, cx.services, answer + have, kAnswerSize - have,
                                   &count);
    if (r != 0) return r;
    if (count == 0) return kCodeOk;
    have += count;
  }
  return DrainBody(cx.connection, cx.services);
}

uint32_t Ask(SelectionContext& cx, ResolvedAddress& to, bool versionOne) {
  SelectionState& s = cx.selection;
  const char* request = versionOne ? s.negotiationBuffer + s.request11Length : s.negotiationBuffer;
  const uint32_t length = versionOne ? s.request1Length : s.request11Length;
  const uint32_t r =
      SendRequest(cx.connection, cx.services, to, request, static_cast<int32_t>(length));
  if (r != 0) return r;
  return GatherAnswer(cx);
}

// ResetSocket, then Ask.
uint32_t AskAfresh(SelectionContext& cx, ResolvedAddress& to, bool versionOne) {
  const uint32_t r = ResetSocket(cx.connection, cx.services);
  if (r != 0) return r;
  return Ask(cx, to, versionOne);
}

bool Accepted(const char* answer) { return FindBodyElement(answer, kAccepted) != nullptr; }

Verdict Judge(const char* answer) {
  if (Accepted(answer)) return kAccept;
  const char* version = FindBodyElement(answer, "version=");
  if (version != nullptr && std::strstr(version, "version-mismatch") != nullptr) return kMismatch;
  return kNeither;
}

// The entry whose address is tried, without its port, for the host's name slot.
void SubmitEntryName(const ServerList& servers, const Services& sv) {
  const int32_t entry = servers.iteratorEntry;
  if (entry < 0 || entry >= kServerEntries) return;
  char name[kEntrySize];
  std::memcpy(name, servers.entries[entry], kEntrySize);
  name[kEntrySize - 1] = '\0';
  char* colon = std::strchr(name, ':');
  if (colon != nullptr) *colon = '\0';
  sv.sockets.SubmitHostName(name);
}

}  // namespace

void InitSelectionState(SelectionState& s) {
  std::memset(&s, 0, sizeof(s));
  s.protocolVersion = 2;
  s.skipNegotiation = 1;
}

void SetSkipNegotiation(SelectionState& s, bool skip) { s.skipNegotiation = skip ? 1u : 0u; }

void ForgetNegotiation(SelectionState& s) { s.negotiationDone = 0; }

uint32_t SelectServer(SelectionContext& cx, uint32_t options, ResolvedAddress* address) {
  if (cx.selection.negotiationDone != 0) {
    const uint32_t r = ResetSocket(cx.connection, cx.services);
    if (r != 0) return r;
  } else if (cx.selection.skipNegotiation == 0) {
    const uint32_t r = NegotiateProtocol(cx, options);
    if (r != 0) return r;
  }
  *address = cx.selection.currentServerAddress;
  return kCodeOk;
}

uint32_t NegotiateProtocol(SelectionContext& cx, uint32_t options) {
  SelectionState& s = cx.selection;
  ClearSocketError(cx.connection);
  const char* addressType = (options & OptionDnsAddresses) != 0 ? "dns-port" : "dot-port";
  const Platform& platform = *cx.services.platform;
  const int32_t first =
      WriteRequest(s.negotiationBuffer, kNegotiationBufferSize, "1.1", addressType, platform);
  if (first < 0) return kCodeNoMemory;
  const uint32_t firstLength = static_cast<uint32_t>(first);
  const int32_t second = WriteRequest(s.negotiationBuffer + firstLength,
                                      kNegotiationBufferSize - firstLength, "1", addressType,
                                      platform);
  if (second < 0) return kCodeNoMemory;
  s.request11Length = firstLength;
  s.request1Length = static_cast<uint32_t>(second);

  StartServerPass(cx.servers);
  uint32_t result = kCodeOk;
  for (ResolvedAddress* record = NextServerAddress(cx.servers); record != nullptr;
       record = NextServerAddress(cx.servers)) {
    result = NegotiateWithAddress(cx, record, options);
    if (result == kCodeOk) {
      s.currentServerAddress = *record;
      return kCodeOk;
    }
  }
  // An attempt may have passed its commit point and still adopted nothing; left set,
  // the flag would send every later request to an address no negotiation chose.
  s.negotiationDone = 0;
  return result;
}

uint32_t NegotiateWithAddress(SelectionContext& cx, ResolvedAddress* record, uint32_t options) {
  SelectionState& s = cx.selection;
  const HostSockets& host = cx.services.sockets;
  const bool connectionMode = (options & OptionConnectionMode) != 0;
  const bool dns = (options & OptionDnsAddresses) != 0;

  s.protocolVersion = 1;
  ClearSocketError(cx.connection);
  uint32_t acceptedVersion = 1;
  ResolvedAddress contacted = *record;

  if (host.HostNameCheck() == 0) SubmitEntryName(cx.servers, cx.services);

  if (connectionMode && !host.PreSelectionCheck() && dns && host.HostNameCheck() == 0) {
    return kCodeSelectionRefused;
  }

  uint32_t r = AskAfresh(cx, contacted, false);
  if (r != 0) return r;
  switch (Judge(s.answer)) {
    case kAccept:
      break;
    case kMismatch:
      r = AskAfresh(cx, contacted, true);
      if (r != 0) return r;
      if (!Accepted(s.answer)) return ResultServiceError;
      acceptedVersion = 0;
      break;
    case kNeither:
      return ResultServiceError;
  }

  // The answer is ours alone: the parse may write into it.
  char* afterName = s.answer + (FindBodyElement(s.answer, kAccepted) - s.answer);
  int32_t type = AddressNone;
  ResolvedAddress named{};
  if (!ParseServerAddress(afterName, &type, &named, 80, options & OptionConnectionMode,
                          s.currentServerAddress, cx.services)) {
    return ResultServiceError;
  }
  if (type == AddressNoChange) {
    named = contacted;
  } else if (type != AddressDns && type != AddressDot) {
    return ResultServiceError;
  }
  if (connectionMode && dns && type == AddressDot && host.HostNameCheck() == 0) {
    return kCodeSelectionRefused;
  }

  s.negotiationDone = 1;
  if (SameIpv4(named, contacted)) {
    s.protocolVersion = acceptedVersion;
    return ConnectionCheck(cx.connection, cx.services);
  }

  // The named server is judged afresh; what the contacted one accepted plays no part.
  r = ResetSocket(cx.connection, cx.services);
  if (r != 0) return r;
  s.protocolVersion = 1;
  r = Ask(cx, named, false);
  if (r != 0) return r;
  switch (Judge(s.answer)) {
    case kAccept:
      break;
    case kMismatch:
      r = AskAfresh(cx, named, true);
      if (r != 0) return r;
      if (!Accepted(s.answer)) return ResultParserError;
      s.protocolVersion = 0;
      break;
    case kNeither:
      return ResultParserError;
  }
  *record = named;
  return ConnectionCheck(cx.connection, cx.services);
}

}  // namespace xmlenum

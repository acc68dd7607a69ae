// Server selection: the protocol-information exchange with the configured servers,
// the move to an address the service names, and the address of each enumeration.
#include "selection/selection.h"

#include <cstring>

#include "protocol/requests.h"
#include "protocol/xml_text.h"
#include "selection/selection_state.h"
#include "selection/server_address.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {
namespace {

constexpr char kAccepted[] = "ResponseProtocol";
constexpr uint32_t kAnswerSize = sizeof(SelectionState::answer);
// The port of a named address that gives none.
constexpr uint32_t kDefaultServicePort = 80;

// A negotiation that failed at the contacted address, and one that failed at the address
// its answer named, travel as the service's codes of those numbers.
constexpr Code kCodeNegotiationFailed = Code::Service(ResultServiceError);
constexpr Code kCodeNamedServerFailed = Code::Service(ResultParserError);

enum Verdict { kAccept, kMismatch, kNeither };

// One negotiation request at out: its length, or -1 when it does not fit.
int32_t WriteRequest(char* out, size_t room, const char* version, const char* addressType,
                     const Platform& platform) {
  TextBuilder b(out, room);
  if (!WriteRequestDocument(b, RequestKind::kProtocolInfo, version, addressType, platform)) {
    return -1;
  }
  return static_cast<int32_t>(b.used);
}

// The answer's first bytes, up to 4095, from as many deliveries as it takes: a chunked
// answer may split its declaration, DOCTYPE and body over several chunks.
Code GatherAnswer(SelectionContext& cx) {
  char* answer = cx.selection.answer;
  uint32_t have = 0;
  answer[0] = '\0';
  while (have < kAnswerSize - 1) {
    uint32_t count = 0;
    const Code r =
        ReceiveBody(cx.connection, cx.services, answer + have, kAnswerSize - have, &count);
    if (!r.ok()) return r;
    if (count == 0) return kCodeOk;
    have += count;
  }
  return DrainBody(cx.connection, cx.services);
}

Code Ask(SelectionContext& cx, ResolvedAddress& to, bool versionOne) {
  SelectionState& s = cx.selection;
  const char* request = versionOne ? s.negotiationBuffer + s.request11Length : s.negotiationBuffer;
  const uint32_t length = versionOne ? s.request1Length : s.request11Length;
  const Code r = SendRequest(cx.connection, cx.services, to, request, static_cast<int32_t>(length));
  if (!r.ok()) return r;
  return GatherAnswer(cx);
}

// ResetSocket, then Ask.
Code AskAfresh(SelectionContext& cx, ResolvedAddress& to, bool versionOne) {
  const Code r = ResetSocket(cx.connection, cx.services);
  if (!r.ok()) return r;
  return Ask(cx, to, versionOne);
}

bool Accepted(const char* answer) { return FindBodyElement(answer, kAccepted) != nullptr; }

Verdict Judge(const char* answer) {
  if (Accepted(answer)) return kAccept;
  const char* version = FindBodyElement(answer, "version=");
  if (version != nullptr && std::strstr(version, "version-mismatch") != nullptr) return kMismatch;
  return kNeither;
}

// Asks in version 1.1 on a fresh socket and, after a version mismatch, in version 1 on
// another: ok with *version (1 or 0) once one is accepted, a transport or socket code,
// or `refused` when the answers accept neither.
Code AskForAVersion(SelectionContext& cx, ResolvedAddress& to, Code refused, uint32_t* version) {
  Code r = AskAfresh(cx, to, false);
  if (!r.ok()) return r;
  switch (Judge(cx.selection.answer)) {
    case kAccept:
      *version = 1;
      return kCodeOk;
    case kMismatch:
      break;
    case kNeither:
      return refused;
  }
  r = AskAfresh(cx, to, true);
  if (!r.ok()) return r;
  if (!Accepted(cx.selection.answer)) return refused;
  *version = 0;
  return kCodeOk;
}

// The address the accepting answer names: ok with *named set (the contacted address
// for no change), or a code.
Code TakeNamedAddress(SelectionContext& cx, uint32_t options, const ResolvedAddress& contacted,
                      ResolvedAddress* named) {
  SelectionState& s = cx.selection;
  // The answer is ours alone: the parse may write into it.
  char* afterName = s.answer + (FindBodyElement(s.answer, kAccepted) - s.answer);
  int32_t type = AddressNone;
  *named = ResolvedAddress{};
  if (!ParseServerAddress(afterName, &type, named, kDefaultServicePort,
                          options & OptionConnectionMode, s.currentServerAddress, cx.services)) {
    return kCodeNegotiationFailed;
  }
  if (type == AddressNoChange) {
    *named = contacted;
  } else if (type != AddressDns && type != AddressDot) {
    return kCodeNegotiationFailed;
  }
  const bool refusesDotted = (options & OptionConnectionMode) != 0 &&
                             (options & OptionDnsAddresses) != 0 && type == AddressDot;
  if (refusesDotted && cx.services.sockets.HostNameCheck() == 0) return kCodeSelectionRefused;
  return kCodeOk;
}

// The entry whose address is tried, without its port, for the host's name slot.
void SubmitEntryName(const ServerList& servers, const Services& sv) {
  char name[kEntrySize];
  if (!CurrentEntryText(servers, name)) return;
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

uint32_t ProtocolVersionOf(const SelectionState& s) { return s.protocolVersion; }

Code SelectServer(SelectionContext& cx, uint32_t options, ResolvedAddress* address) {
  if (cx.selection.negotiationDone != 0) {
    const Code r = ResetSocket(cx.connection, cx.services);
    if (!r.ok()) return r;
  } else if (cx.selection.skipNegotiation == 0) {
    const Code r = NegotiateProtocol(cx, options);
    if (!r.ok()) return r;
  }
  *address = cx.selection.currentServerAddress;
  return kCodeOk;
}

Code NegotiateProtocol(SelectionContext& cx, uint32_t options) {
  SelectionState& s = cx.selection;
  ClearSocketError(cx.connection);
  const char* addressType = (options & OptionDnsAddresses) != 0 ? "dns-port" : "dot-port";
  const Platform& platform = *cx.services.platform;
  const int32_t first =
      WriteRequest(s.negotiationBuffer, kNegotiationBufferSize, "1.1", addressType, platform);
  if (first < 0) return kCodeNoMemory;
  const uint32_t firstLength = static_cast<uint32_t>(first);
  const int32_t second =
      WriteRequest(s.negotiationBuffer + firstLength, kNegotiationBufferSize - firstLength, "1",
                   addressType, platform);
  if (second < 0) return kCodeNoMemory;
  s.request11Length = firstLength;
  s.request1Length = static_cast<uint32_t>(second);

  StartServerPass(cx.servers);
  Code result = kCodeOk;
  for (ResolvedAddress* record = NextServerAddress(cx.servers); record != nullptr;
       record = NextServerAddress(cx.servers)) {
    result = NegotiateWithAddress(cx, record, options);
    if (result.ok()) {
      s.currentServerAddress = *record;
      return kCodeOk;
    }
  }
  // An attempt may have passed its commit point and still adopted nothing; left set,
  // the flag would send every later request to an address no negotiation chose.
  s.negotiationDone = 0;
  return result;
}

Code NegotiateWithAddress(SelectionContext& cx, ResolvedAddress* record, uint32_t options) {
  SelectionState& s = cx.selection;
  const HostSockets& host = cx.services.sockets;
  const bool connectionMode = (options & OptionConnectionMode) != 0;
  const bool dns = (options & OptionDnsAddresses) != 0;

  s.protocolVersion = 1;
  ClearSocketError(cx.connection);
  ResolvedAddress contacted = *record;

  if (host.HostNameCheck() == 0) SubmitEntryName(cx.servers, cx.services);

  if (connectionMode && !host.PreSelectionCheck() && dns && host.HostNameCheck() == 0) {
    return kCodeSelectionRefused;
  }

  uint32_t acceptedVersion = 1;
  Code r = AskForAVersion(cx, contacted, kCodeNegotiationFailed, &acceptedVersion);
  if (!r.ok()) return r;
  ResolvedAddress named{};
  r = TakeNamedAddress(cx, options, contacted, &named);
  if (!r.ok()) return r;

  s.negotiationDone = 1;
  if (SameIpv4(named, contacted)) {
    s.protocolVersion = acceptedVersion;
    return ConnectionCheck(cx.connection, cx.services);
  }

  // The named server is judged afresh; what the contacted one accepted plays no part.
  uint32_t namedVersion = 1;
  r = AskForAVersion(cx, named, kCodeNamedServerFailed, &namedVersion);
  if (!r.ok()) return r;
  s.protocolVersion = namedVersion;
  *record = named;
  return ConnectionCheck(cx.connection, cx.services);
}

}  // namespace xmlenum

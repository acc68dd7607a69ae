// The service's side of the protocol: reading a request document and building the
// answer document from the farm.
#ifndef XMLENUM_DIRECTORY_PROTOCOL_H
#define XMLENUM_DIRECTORY_PROTOCOL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "farm.h"

namespace xmlenum::directory {

// Every version the service knows, oldest first.
extern const char* const kKnownVersions[3];

enum class RequestKind { kProtocolInfo, kServerData, kAppData, kServerFarmData, kDiscSessionData };

struct ProtocolRequest {
  enum class Status { kOk, kParserError, kBadRequest } status = Status::kParserError;
  std::string version;  // the root's version attribute; empty when absent
  RequestKind kind = RequestKind::kProtocolInfo;
  std::string element;      // the request element's name, for the log
  std::string addressType;  // RequestProtocolInfo: addresstype of its ServerAddress
  std::string clientName;   // RequestDiscSessionData: decoded, UTF-8
  std::string detail;       // why the request was refused
};

// Reads one request body (any encoding the driver declares).
ProtocolRequest ParseProtocolRequest(std::string_view body);

struct AddressSetting {
  enum class Mode { kNoChange, kDot, kDns } mode = Mode::kNoChange;
  std::string host;    // dotted address or DNS name
  std::string dotted;  // kDns: the name's IPv4 address when known, for dot-port requests
  uint16_t port = 0;   // 0: the port the request arrived on
};

struct AnswerSettings {
  std::vector<std::string> versions;  // accepted, oldest first; never empty
  AddressSetting address;
  std::string errorId;       // UTF-8; empty: no ErrorId answers
  std::string browserError;  // hexadecimal text; empty: no BrowserError answers
};

struct Answer {
  std::string body;     // Windows-1252
  std::string outcome;  // "ok" or the ErrorId/BrowserError sent, for the log
};

// Everything an answer depends on besides the farm, the settings and the port the
// request arrived on: requests with equal keys get the same bytes.
struct AnswerKey {
  enum class Form { kError, kProtocol, kList } form = Form::kError;
  std::string version;  // the answer document's version attribute
  std::string errorId;  // kError: parser-error, bad-request or version-mismatch
  RequestKind kind = RequestKind::kProtocolInfo;
  bool namesAsked = false;  // kProtocol: the client asked for a dns address type
  long session = -1;        // kList of kDiscSessionData: index in farm.sessions, -1: none

  bool operator<(const AnswerKey& other) const;
};

AnswerKey ClassifyRequest(const ProtocolRequest& request, const Farm& farm,
                          const AnswerSettings& settings);
Answer RenderAnswer(const AnswerKey& key, const Farm& farm, const AnswerSettings& settings,
                    uint16_t localPort);

// A list answer that lists items (no error option set) is its frame's head, the items
// and the frame's tail, all Windows-1252. The items depend on the key's kind and
// session only, not on its version.
struct ListAnswer {
  std::string head;  // prologue, root and response element start
  std::string tail;
};
bool IsItemList(const AnswerKey& key, const AnswerSettings& settings);
ListAnswer RenderListFrame(const AnswerKey& key);
std::string RenderListItems(const AnswerKey& key, const Farm& farm);

// The complete answer document for a request that arrived on localPort.
Answer BuildAnswer(const ProtocolRequest& request, const Farm& farm, const AnswerSettings& settings,
                   uint16_t localPort);

}  // namespace xmlenum::directory

#endif  // XMLENUM_DIRECTORY_PROTOCOL_H

// Service error elements of an answer, and the one mapping of every failure code to
// the host's result code.
#include "protocol/service_errors.h"

#include <cstring>

#include "host/codes.h"
#include "protocol/xml_text.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {

uint32_t CheckServiceError(char* text) {
  const char* name = "BrowserError";
  char* first = std::strstr(text, name);
  if (first == nullptr) {
    name = "ErrorId";
    first = std::strstr(text, name);
    if (first == nullptr) return 0;
  }
  const size_t nameLength = std::strlen(name);
  char* second = std::strstr(first + 1, name);
  if (second == nullptr) return 0;

  // The names cannot overlap themselves, so the closing "</" lies after the first name.
  char* end = second - 2;
  char* gt = std::strchr(first + nameLength, '>');
  char* value = (gt == nullptr || gt + 1 > end) ? end : gt + 1;
  while (end > value && IsSpace(end[-1])) --end;

  const char saved = *end;
  *end = '\0';
  uint32_t code;
  if (name[0] == 'B') {
    // A hex number as the standard conversion reads it, kept to 32 bits.
    const ScannedNumber number = ScanNumber(value, kToNul, 16);
    code =
        number.digits == 0 ? uint32_t{kCodeFailed} : static_cast<uint32_t>(UnsignedValue(number));
  } else {
    code = LookupErrorId(value);
  }
  *end = saved;
  return code;
}

uint32_t LookupErrorId(const char* text) {
  static const struct {
    const char* text;
    uint32_t code;
  } kErrorIdTable[] = {
      {"qzserver-overloaded", ResultServerOverloaded},
      {"version-mismatch", ResultVersionMismatch},
      {"bad-request", ResultBadRequest},
      {"no-alt-address", ResultNoAltAddress},
      {"parser-error", ResultParserError},
      {"unspecified", ResultUnspecified},
      {"host-unreachable", ResultHostUnreachable},
      {"failed-credentials", ResultBadRequest},
      {nullptr, ResultServiceError},
  };
  const auto* e = kErrorIdTable;
  for (; e->text != nullptr; ++e)
    if (EqualsNoCase(text, std::strlen(text), e->text)) break;
  return e->code;
}

// Host code for a socket code in one of the three mapped ranges, or 0.
namespace {

const SocketCodeRange kSocketCodeRanges[] = {
    {1000000, 1000088, ResultSocketErrorFirst1},
    {1100000, 1100004, ResultSocketErrorFirst2},
    {1200000, 1200030, ResultSocketErrorFirst3},
};

// Host code for a socket code in one of the mapped ranges, or 0.
uint32_t MapSocketCode(uint32_t code) {
  for (const SocketCodeRange& range : kSocketCodeRanges) {
    if (code >= range.first && code <= range.last) return code - range.first + range.hostFirst;
  }
  return 0;
}

}  // namespace

uint32_t MapResultCode(uint32_t code, int32_t firstSocketError) {
  switch (code) {
    case kCodeFailed: {
      const uint32_t recorded = firstSocketError < 0 ? 0u : static_cast<uint32_t>(firstSocketError);
      const uint32_t mapped = MapSocketCode(recorded);
      return mapped != 0 ? mapped : uint32_t{ResultFailed};
    }
    case kCodeSelectionRefused:
      return ResultSelectionRefused;
    case kCodeNoMemory:
      return ResultNoMemory;
    case kCodeTimedOut:
      return ResultFailed;
    case kServiceBrowserError19:
      return ResultBrowserError19;
    case kCodeNoSocketFirst:
    case kCodeNoSocket:
    case kCodeNoSocketLast:
      return ResultNoSocket;
    default:
      break;
  }
  const uint32_t mapped = MapSocketCode(code);
  return mapped != 0 ? mapped : code;
}

}  // namespace xmlenum

// Service error elements of an answer, and the one mapping of every failure code to
// the host's result code.
#include "protocol/service_errors.h"

#include <cstring>

#include "host/codes.h"
#include "protocol/xml_text.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {

Code CheckServiceError(char* text) {
  const char* name = "BrowserError";
  char* first = std::strstr(text, name);
  if (first == nullptr) {
    name = "ErrorId";
    first = std::strstr(text, name);
    if (first == nullptr) return kCodeOk;
  }
  const size_t nameLength = std::strlen(name);
  char* second = std::strstr(first + 1, name);
  if (second == nullptr) return kCodeOk;

  // The names cannot overlap themselves, so the closing "</" lies after the first name.
  char* end = second - 2;
  char* gt = std::strchr(first + nameLength, '>');
  char* value = (gt == nullptr || gt + 1 > end) ? end : gt + 1;
  while (end > value && IsSpace(end[-1])) --end;

  const char saved = *end;
  *end = '\0';
  Code code;
  if (name[0] == 'B') {
    // A hex number as the standard conversion reads it, kept to 32 bits.
    const ScannedNumber number = ScanNumber(value, kToNul, 16);
    code = number.digits == 0 ? kCodeFailed
                              : Code::Service(static_cast<uint32_t>(UnsignedValue(number)));
  } else {
    code = Code::Service(LookupErrorId(value));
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

namespace {

// A range of socket codes and the first host code it is shifted to.
struct SocketCodeRange {
  uint32_t first;
  uint32_t last;
  uint32_t hostFirst;
};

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

uint32_t MapInternal(InternalCode code, int32_t firstSocketError) {
  switch (code) {
    case InternalCode::kFailed: {
      // The first socket failure on record says what failed.
      const uint32_t recorded = firstSocketError < 0 ? 0u : static_cast<uint32_t>(firstSocketError);
      const uint32_t mapped = MapSocketCode(recorded);
      return mapped != 0 ? mapped : uint32_t{ResultFailed};
    }
    case InternalCode::kSelectionRefused:
      return ResultSelectionRefused;
    case InternalCode::kNoMemory:
      return ResultNoMemory;
    case InternalCode::kTimedOut:
    case InternalCode::kUnusableAnswer:
    case InternalCode::kUnwritableRequest:
      return ResultFailed;
    case InternalCode::kNoSocket:
      return ResultNoSocket;
    case InternalCode::kEnumerationRefused:
      // The host's own refusal is answered with the last code of its second range.
      return ResultSocketErrorLast2;
  }
  return ResultFailed;
}

// How the host reads a service code that collides with another domain's.
enum class ReadAs {
  kInternal,  // as the driver's own code of `code`
  kSocket,    // as the socket code of the same number
  kHost,      // as the host code `code`
};

constexpr uint32_t Number(InternalCode c) { return static_cast<uint32_t>(c); }

struct ServiceCollision {
  uint32_t first;
  uint32_t last;
  ReadAs as;
  uint32_t code;
};

// The service's numbers that reach the host as another domain's code of that number
// would, as hosts have always received them. Every other service code reaches the host
// as it is.
const ServiceCollision kServiceCollisions[] = {
    {3, 3, ReadAs::kInternal, Number(InternalCode::kSelectionRefused)},  // ResultSelectionRefused
    {4, 4, ReadAs::kInternal, Number(InternalCode::kNoMemory)},          // ResultNoMemory
    {5, 5, ReadAs::kInternal, Number(InternalCode::kFailed)},    // the socket error on record
    {6, 6, ReadAs::kInternal, Number(InternalCode::kTimedOut)},  // ResultFailed
    {19, 19, ReadAs::kHost, ResultBrowserError19},
    {22, 24, ReadAs::kInternal, Number(InternalCode::kNoSocket)},  // ResultNoSocket
    {1000000, 1000088, ReadAs::kSocket, 0},                        // ResultSocketError
    {1100000, 1100004, ReadAs::kSocket, 0},
    {1200000, 1200030, ReadAs::kSocket, 0},
};

uint32_t MapService(uint32_t value, int32_t firstSocketError) {
  for (const ServiceCollision& c : kServiceCollisions) {
    if (value < c.first || value > c.last) continue;
    switch (c.as) {
      case ReadAs::kInternal:
        return MapInternal(static_cast<InternalCode>(c.code), firstSocketError);
      case ReadAs::kSocket:
        return MapSocketCode(value);
      case ReadAs::kHost:
        return c.code;
    }
  }
  return value;
}

}  // namespace

uint32_t MapResultCode(Code code, int32_t firstSocketError) {
  switch (code.domain()) {
    case Code::Domain::kNone:
      return ResultOk;
    case Code::Domain::kInternal:
      return MapInternal(static_cast<InternalCode>(code.value()), firstSocketError);
    case Code::Domain::kService:
      return MapService(code.value(), firstSocketError);
    case Code::Domain::kSocket:
      break;
  }
  const uint32_t mapped = MapSocketCode(code.value());
  return mapped != 0 ? mapped : code.value();
}

}  // namespace xmlenum

// The codes that travel inside the driver until Enumerate maps them to the host's
// result codes. Each carries its domain: the driver's own codes, a service's codes
// (a BrowserError number or an ErrorId's code) and the host socket library's codes.
// The same number means different things in different domains; only MapResultCode
// turns a code into a host result code, and there the domains meet.
#ifndef XMLENUM_HOST_CODES_H
#define XMLENUM_HOST_CODES_H

#include <cstdint>

namespace xmlenum {

// The driver's own codes.
enum class InternalCode : uint32_t {
  kSelectionRefused = 3,  // the host refused the server a negotiation named
  kNoMemory = 4,          // the driver's heap or a request buffer ran out
  kFailed = 5,            // the exchange failed; the socket error on record says how
  kTimedOut = 6,          // an answer did not come within the wait limit
  kNoSocket = 23,         // creating a socket failed
  // Codes without a number of their own outside the driver.
  kUnusableAnswer = 0x100,      // the answer cannot be read as one of its kind
  kEnumerationRefused = 0x101,  // the host's check refused the enumeration
  kUnwritableRequest = 0x102,   // the request cannot be written (a client name missing or too long)
};

// The host socket library's codes (its GetLastSocketError answers from here on)
// travel unchanged until they are mapped; below it, a socket error is the driver's
// kFailed, explained by the error on record.
constexpr int32_t kFirstSocketCode = 1000000;

// A failure and its domain, or success.
class Code {
 public:
  enum class Domain : uint8_t { kNone, kInternal, kService, kSocket };

  constexpr Code() = default;
  static constexpr Code Internal(InternalCode c) {
    return Code(Domain::kInternal, static_cast<uint32_t>(c));
  }
  // A service's value; 0 is no error.
  static constexpr Code Service(uint32_t value) {
    return value == 0 ? Code() : Code(Domain::kService, value);
  }
  // A host socket library code of kFirstSocketCode or more.
  static constexpr Code Socket(int32_t error) {
    return Code(Domain::kSocket, static_cast<uint32_t>(error));
  }

  constexpr bool ok() const { return domain_ == Domain::kNone; }
  constexpr Domain domain() const { return domain_; }
  // The number within its domain.
  constexpr uint32_t value() const { return value_; }

  friend constexpr bool operator==(Code a, Code b) {
    return a.domain_ == b.domain_ && a.value_ == b.value_;
  }
  friend constexpr bool operator!=(Code a, Code b) { return !(a == b); }

 private:
  constexpr Code(Domain domain, uint32_t value) : domain_(domain), value_(value) {}
  Domain domain_ = Domain::kNone;
  uint32_t value_ = 0;
};

constexpr Code kCodeOk{};
constexpr Code kCodeSelectionRefused = Code::Internal(InternalCode::kSelectionRefused);
constexpr Code kCodeNoMemory = Code::Internal(InternalCode::kNoMemory);
constexpr Code kCodeFailed = Code::Internal(InternalCode::kFailed);
constexpr Code kCodeTimedOut = Code::Internal(InternalCode::kTimedOut);
constexpr Code kCodeNoSocket = Code::Internal(InternalCode::kNoSocket);
constexpr Code kCodeUnusableAnswer = Code::Internal(InternalCode::kUnusableAnswer);
constexpr Code kCodeEnumerationRefused = Code::Internal(InternalCode::kEnumerationRefused);
constexpr Code kCodeUnwritableRequest = Code::Internal(InternalCode::kUnwritableRequest);

// The code of a failed socket call: the host library's own code travels up as it is.
constexpr Code SocketFailure(int32_t error) {
  return error >= kFirstSocketCode ? Code::Socket(error) : kCodeFailed;
}

}  // namespace xmlenum

#endif  // XMLENUM_HOST_CODES_H

// The codes that travel inside the driver until Enumerate maps them to the host's
// result codes: the driver's own small codes, the host socket library's codes, and
// the codes a service sends.
#ifndef XMLENUM_HOST_CODES_H
#define XMLENUM_HOST_CODES_H

#include <cstdint>

namespace xmlenum {

enum InternalCode : uint32_t {
  kCodeOk = 0,
  kCodeSelectionRefused = 3,  // the host refused the server a negotiation named
  kCodeNoMemory = 4,          // the driver's heap or a request buffer ran out
  kCodeFailed = 5,            // the exchange failed; the socket error on record says how
  kCodeTimedOut = 6,          // an answer did not come within the wait limit
  kCodeNoSocketFirst = 22,    // 22 to 24: no socket to be had
  kCodeNoSocket = 23,
  kCodeNoSocketLast = 24,
};

// A service's BrowserError number that has a host code of its own; every other
// service code (the ErrorId codes among them) reaches the host as it is.
constexpr uint32_t kServiceBrowserError19 = 19;

// The host socket library's codes (its GetLastSocketError answers from here on)
// travel unchanged until they are mapped.
constexpr int32_t kFirstSocketCode = 1000000;

// A range of socket codes and the first host code it is shifted to.
struct SocketCodeRange {
  uint32_t first;
  uint32_t last;
  uint32_t hostFirst;
};

}  // namespace xmlenum

#endif  // XMLENUM_HOST_CODES_H

// Every result code a procedure of the driver hands to the host, and its name.
// 0 is success. Open answers its own codes (4, 23, 1032, 1034, 1073) and passes the
// nonzero answer of ApplyConnectionSettings through unchanged; Enumerate answers the
// codes below that name it, and passes through a socket code outside the
// ResultSocketError ranges and a service's error number that no code names.
#ifndef XMLENUM_RESULT_CODES_H
#define XMLENUM_RESULT_CODES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ResultOk = 0,
  // Enumerate: the host's checks (PreSelectionCheck, HostNameCheck) refused the server.
  ResultSelectionRefused = 3,
  // Open: memory ran out while the server addresses were resolved.
  ResultOpenNoMemory = 4,
  // Open: the socket system did not start, or no socket could be made and
  // ProbeSocketType answered 0.
  ResultOpenNoSocket = 23,
  // Enumerate: the service answered one of these errors.
  ResultServerOverloaded = 33,
  ResultNoAltAddress = 35,
  ResultHostUnreachable = 37,
  // Enumerate: a service error the driver does not know, or no server accepted the
  // protocol negotiation.
  ResultServiceError = 48,
  ResultUnspecified = 49,
  ResultVersionMismatch = 50,
  // Enumerate: the service refused the request or the credentials.
  ResultBadRequest = 51,
  // Enumerate: the service's parser error, or the server it named refused the
  // negotiation.
  ResultParserError = 52,
  // Enumerate: memory ran out.
  ResultNoMemory = 1001,
  // GetInfo: the information buffer is too small; InfoBufferSize holds the size needed.
  ResultBufferTooSmall = 1004,
  // FreeResult: the record holds no list.
  ResultNoList = 1011,
  // Enumerate, UnsupportedRequest: the driver is not open.
  ResultNotOpen = 1015,
  // Open: the driver is already open.
  ResultAlreadyOpen = 1032,
  // Enumerate: the answer was unusable, the service did not answer in time, or the
  // connection failed with no socket code to tell; Open: a host library could not be
  // bound; UnsupportedRequest: always, when open.
  ResultFailed = 1034,
  // Enumerate: the service's error number 19.
  ResultBrowserError19 = 1071,
  // Enumerate: no socket could be made (or the service's error number 22 or 24).
  ResultNoSocket = 1072,
  // Open: no socket could be made and ProbeSocketType answered nonzero.
  ResultOpenSocketRefused = 1073,
  // ResultSocketError ranges, from Enumerate: socket codes of the host library, shifted
  // (1000000..1000088 to the first, 1100000..1100004 to the second, 1200000..1200030
  // to the third). 1304 is also a refusal of PreEnumerationCheck.
  ResultSocketErrorFirst1 = 1200,
  ResultSocketErrorLast1 = 1288,
  ResultSocketErrorFirst2 = 1300,
  ResultSocketErrorLast2 = 1304,
  ResultSocketErrorFirst3 = 1400,
  ResultSocketErrorLast3 = 1430,
};

// Name of a host result code, "ResultSocketError" for the three socket ranges, or
// null for a value no rule names (an unmapped service or socket value).
static inline const char* XmlenumResultName(uint32_t code) {
  switch (code) {
    case ResultOk:
      return "ResultOk";
    case ResultSelectionRefused:
      return "ResultSelectionRefused";
    case ResultOpenNoMemory:
      return "ResultOpenNoMemory";
    case ResultOpenNoSocket:
      return "ResultOpenNoSocket";
    case ResultServerOverloaded:
      return "ResultServerOverloaded";
    case ResultNoAltAddress:
      return "ResultNoAltAddress";
    case ResultHostUnreachable:
      return "ResultHostUnreachable";
    case ResultServiceError:
      return "ResultServiceError";
    case ResultUnspecified:
      return "ResultUnspecified";
    case ResultVersionMismatch:
      return "ResultVersionMismatch";
    case ResultBadRequest:
      return "ResultBadRequest";
    case ResultParserError:
      return "ResultParserError";
    case ResultNoMemory:
      return "ResultNoMemory";
    case ResultBufferTooSmall:
      return "ResultBufferTooSmall";
    case ResultNoList:
      return "ResultNoList";
    case ResultNotOpen:
      return "ResultNotOpen";
    case ResultAlreadyOpen:
      return "ResultAlreadyOpen";
    case ResultFailed:
      return "ResultFailed";
    case ResultBrowserError19:
      return "ResultBrowserError19";
    case ResultNoSocket:
      return "ResultNoSocket";
    case ResultOpenSocketRefused:
      return "ResultOpenSocketRefused";
    default:
      break;
  }
  if ((code >= ResultSocketErrorFirst1 && code <= ResultSocketErrorLast1) ||
      (code >= ResultSocketErrorFirst2 && code <= ResultSocketErrorLast2) ||
      (code >= ResultSocketErrorFirst3 && code <= ResultSocketErrorLast3))
    return "ResultSocketError";
#ifdef __cplusplus
  return nullptr;
#else
  return (const char*)0;
#endif
}

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // XMLENUM_RESULT_CODES_H

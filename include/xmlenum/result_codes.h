// Every result code a procedure of the driver hands to the host.
#ifndef XMLENUM_RESULT_CODES_H
#define XMLENUM_RESULT_CODES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ResultOk = 0,
  ResultSelectionRefused = 3,
  ResultOpenNoMemory = 4,
  ResultOpenNoSocket = 23,
  ResultServerOverloaded = 33,
  ResultNoAltAddress = 35,
  ResultHostUnreachable = 37,
  ResultServiceError = 48,
  ResultUnspecified = 49,
  ResultVersionMismatch = 50,
  ResultBadRequest = 51,
  ResultParserError = 52,
  ResultNoMemory = 1001,
  ResultBufferTooSmall = 1004,
  ResultNoList = 1011,
  ResultNotOpen = 1015,
  ResultAlreadyOpen = 1032,
  ResultFailed = 1034,
  ResultBrowserError19 = 1071,
  ResultNoSocket = 1072,
  ResultOpenSocketRefused = 1073,
  // ResultSocketError ranges: socket codes of the host library, shifted.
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
    case ResultOk: return "ResultOk";
    case ResultSelectionRefused: return "ResultSelectionRefused";
    case ResultOpenNoMemory: return "ResultOpenNoMemory";
    case ResultOpenNoSocket: return "ResultOpenNoSocket";
    case ResultServerOverloaded: return "ResultServerOverloaded";
    case ResultNoAltAddress: return "ResultNoAltAddress";
    case ResultHostUnreachable: return "ResultHostUnreachable";
    case ResultServiceError: return "ResultServiceError";
    case ResultUnspecified: return "ResultUnspecified";
    case ResultVersionMismatch: return "ResultVersionMismatch";
    case ResultBadRequest: return "ResultBadRequest";
    case ResultParserError: return "ResultParserError";
    case ResultNoMemory: return "ResultNoMemory";
    case ResultBufferTooSmall: return "ResultBufferTooSmall";
    case ResultNoList: return "ResultNoList";
    case ResultNotOpen: return "ResultNotOpen";
    case ResultAlreadyOpen: return "ResultAlreadyOpen";
    case ResultFailed: return "ResultFailed";
    case ResultBrowserError19: return "ResultBrowserError19";
    case ResultNoSocket: return "ResultNoSocket";
    case ResultOpenSocketRefused: return "ResultOpenSocketRefused";
    default: break;
  }
  if ((code >= ResultSocketErrorFirst1 && code <= ResultSocketErrorLast1) ||
      (code >= ResultSocketErrorFirst2 && code <= ResultSocketErrorLast2) ||
      (code >= ResultSocketErrorFirst3 && code <= ResultSocketErrorLast3))
    return "ResultSocketError";
  return 0;
}

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // XMLENUM_RESULT_CODES_H

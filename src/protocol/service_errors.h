// Service error answers, and the one mapping of the driver's codes to the host's result
// codes.
#ifndef XMLENUM_PROTOCOL_SERVICE_ERRORS_H
#define XMLENUM_PROTOCOL_SERVICE_ERRORS_H

#include <cstdint>

#include "host/codes.h"

namespace xmlenum {

// The service error in an answer's text: ok when there is none, the service's code (a
// BrowserError number or an ErrorId's code), or kCodeFailed for a BrowserError whose
// value cannot be read. Writes into the text while it works.
Code CheckServiceError(char* text);

// The service code of a textual ErrorId; ResultServiceError (48) for any text not listed.
uint32_t LookupErrorId(const char* text);

// Enumerate's result for a code; firstSocketError is 0 when none is on record. The one
// place where Enumerate's host codes are made.
uint32_t MapResultCode(Code code, int32_t firstSocketError);

}  // namespace xmlenum

#endif  // XMLENUM_PROTOCOL_SERVICE_ERRORS_H

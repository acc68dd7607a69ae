// Service error answers, and the mapping of every internal code to a host result code.
#ifndef XMLENUM_PROTOCOL_SERVICE_ERRORS_H
#define XMLENUM_PROTOCOL_SERVICE_ERRORS_H

#include <cstdint>

namespace xmlenum {

// 0 when the answer text holds no service error, else its code. Writes into the text
// while it works.
uint32_t CheckServiceError(char* text);

// Code of a textual ErrorId; 48 for any text not listed.
uint32_t LookupErrorId(const char* text);

// Host result code for a failure code; firstSocketError is 0 when none is on record.
uint32_t MapResultCode(uint32_t code, int32_t firstSocketError);

}  // namespace xmlenum

#endif  // XMLENUM_PROTOCOL_SERVICE_ERRORS_H

// The ServerAddress element of a protocol-information answer.
#ifndef XMLENUM_SELECTION_SERVER_ADDRESS_H
#define XMLENUM_SELECTION_SERVER_ADDRESS_H

#include <cstdint>

#include "host/address.h"
#include "host/host.h"

namespace xmlenum {

enum ServerAddressType : int32_t {
  AddressNone = -1,
  AddressNoChange = 0,
  AddressDns = 1,
  AddressDot = 2,
};

// Reads the element from text (just after "ResponseProtocol"); true on success.
bool ParseServerAddress(char* text, int32_t* type, ResolvedAddress* record, uint32_t defaultPort,
                        uint32_t submitFlag, const ResolvedAddress& currentServerAddress,
                        const Services& sv);

}  // namespace xmlenum

#endif  // XMLENUM_SELECTION_SERVER_ADDRESS_H

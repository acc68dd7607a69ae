// One enumeration exchange: request, service error check, and the walk of the answer
// into a NameList through one 4096-byte buffer.
#ifndef XMLENUM_PROTOCOL_NAME_EXCHANGE_H
#define XMLENUM_PROTOCOL_NAME_EXCHANGE_H

#include <cstdint>

#include "host/address.h"
#include "host/codes.h"
#include "host/host.h"
#include "protocol/answer_scan.h"
#include "transport/connection.h"
#include "xmlenum/boundary.h"

namespace xmlenum {

// ok with Result and ResultLength set, or a code Enumerate maps.
Code NameExchange(ConnectionState& c, const Services& sv, uint32_t protocolVersion,
                  EnumRequest& request, ResolvedAddress& address);

}  // namespace xmlenum

#endif  // XMLENUM_PROTOCOL_NAME_EXCHANGE_H

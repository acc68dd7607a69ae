// What the transport's two files share and nobody else calls.
#ifndef XMLENUM_TRANSPORT_TRANSPORT_INTERNAL_H
#define XMLENUM_TRANSPORT_TRANSPORT_INTERNAL_H

#include <cstdint>

#include "host/host.h"
#include "transport/connection.h"

namespace xmlenum {

// Closes the socket if there is one and forgets both of its handles.
void ForgetSocket(ConnectionState& c, const Services& sv);

// The code of a failed socket call: the host library's own code travels up as it is.
inline uint32_t SocketFailure(int32_t error) {
  return error >= kFirstSocketCode ? static_cast<uint32_t>(error) : kCodeFailed;
}

}  // namespace xmlenum

#endif  // XMLENUM_TRANSPORT_TRANSPORT_INTERNAL_H

// What the transport's two files share and nobody else calls.
#ifndef XMLENUM_TRANSPORT_TRANSPORT_INTERNAL_H
#define XMLENUM_TRANSPORT_TRANSPORT_INTERNAL_H

#include <cstdint>

#include "host/host.h"
#include "transport/connection.h"

namespace xmlenum {

// Closes the socket if there is one and forgets both of its handles.
void ForgetSocket(ConnectionState& c, const Services& sv);

}  // namespace xmlenum

#endif  // XMLENUM_TRANSPORT_TRANSPORT_INTERNAL_H

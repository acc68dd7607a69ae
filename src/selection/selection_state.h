// The definition of SelectionState: seen by server selection, which alone writes it,
// and by the driver, which holds it.
#ifndef XMLENUM_SELECTION_SELECTION_STATE_H
#define XMLENUM_SELECTION_SELECTION_STATE_H

#include <cstdint>

#include "host/address.h"
#include "selection/selection.h"
#include "transport/connection.h"

namespace xmlenum {

struct SelectionState {
  uint32_t protocolVersion;  // 0 "1", 1 "1.1", 2 "4.1"
  ResolvedAddress currentServerAddress;
  uint32_t negotiationDone;
  uint32_t skipNegotiation;
  char negotiationBuffer[kNegotiationBufferSize];
  uint32_t request11Length;
  uint32_t request1Length;
  // The first bytes of a negotiation answer, gathered over its deliveries.
  char answer[kTransportBufferSize];
};

}  // namespace xmlenum

#endif  // XMLENUM_SELECTION_SELECTION_STATE_H

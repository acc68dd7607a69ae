// Server selection: the protocol negotiation with the configured servers and the
// address each enumeration goes to.
#ifndef XMLENUM_SELECTION_SELECTION_H
#define XMLENUM_SELECTION_SELECTION_H

#include <cstdint>

#include "host/address.h"
#include "host/host.h"
#include "selection/server_list.h"
#include "transport/connection.h"

namespace xmlenum {

constexpr uint32_t kNegotiationBufferSize = 4096;

// Server selection's state; its definition (selection_state.h) is selection.cpp's own
// and the driver's, which holds it.
struct SelectionState;

// Load-time values: version "4.1", nothing negotiated, negotiation skipped.
void InitSelectionState(SelectionState& s);
// Whether enumerations go without negotiating (no entry of the list is usable).
void SetSkipNegotiation(SelectionState& s, bool skip);
// The next enumeration negotiates again (Close).
void ForgetNegotiation(SelectionState& s);
// The index of the protocol version enumerations are asked in: 0 "1", 1 "1.1", 2 "4.1".
uint32_t ProtocolVersionOf(const SelectionState& s);

struct SelectionContext {
  SelectionState& selection;
  ServerList& servers;
  ConnectionState& connection;
  const Services& services;
};

// ok with *address set to CurrentServerAddress, or a code.
Code SelectServer(SelectionContext& cx, uint32_t options, ResolvedAddress* address);
Code NegotiateProtocol(SelectionContext& cx, uint32_t options);
Code NegotiateWithAddress(SelectionContext& cx, ResolvedAddress* record, uint32_t options);

}  // namespace xmlenum

#endif  // XMLENUM_SELECTION_SELECTION_H

// The definition of ServerList: seen by the server list, which alone writes it, and by
// the driver, which holds it.
#ifndef XMLENUM_SELECTION_SERVER_LIST_STATE_H
#define XMLENUM_SELECTION_SERVER_LIST_STATE_H

#include <cstdint>

#include "host/address.h"
#include "selection/server_list.h"

namespace xmlenum {

struct ServerList {
  char entries[kServerEntries][kEntrySize];
  uint32_t status[kServerEntries];
  ResolvedAddress resolved[kServerEntries];
  // Per entry: null, or records followed by at least one null pointer.
  ResolvedAddress** arrays[kServerEntries];
  uint32_t arrayRoom[kServerEntries];
  int32_t iteratorEntry;
  uint32_t iteratorSlot;
  // Entries from here on were behind the terminator of the last walk: never yielded.
  int32_t configuredEnd;
};

}  // namespace xmlenum

#endif  // XMLENUM_SELECTION_SERVER_LIST_STATE_H

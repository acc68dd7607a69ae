// Load-time values of the driver-wide state.
#include <cstring>

#include "driver/driver.h"

namespace xmlenum {

void InitServerList(ServerList& list) {
  std::memset(&list, 0, sizeof(list));
  list.configuredEnd = kServerEntries;
}

void InitConnectionState(ConnectionState& c) {
  std::memset(&c, 0, sizeof(c));
  c.socket = -1;
  c.systemSocket = -1;
  c.mustConnect = 1;
  c.firstSocketError = -1;
  c.head.contentLength = -1;
  c.replaceSocket = 0;
}

void InitSelectionState(SelectionState& s) {
  std::memset(&s, 0, sizeof(s));
  s.protocolVersion = 2;
  s.skipNegotiation = 1;
}

void InitDriver(Driver& d, const Platform& platform) {
  std::memset(&d.data, 0, sizeof(d.data));
  d.hostServices = nullptr;
  std::memset(&d.libraries, 0, sizeof(d.libraries));
  d.services = Services{};
  d.services.platform = &platform;
  std::memset(d.primaryName, 0, sizeof(d.primaryName));
  InitServerList(d.servers);
  InitConnectionState(d.connection);
  InitSelectionState(d.selection);
}

}  // namespace xmlenum

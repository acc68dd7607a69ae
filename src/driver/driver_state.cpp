// Load-time values of the driver-wide state.
#include <cstring>

#include "driver/driver.h"

namespace xmlenum {

// Leaves hostServices null, which makes Open answer ResultFailed until Load supplies it, and keeps
// the platform by address, so the platform must outlive the driver.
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

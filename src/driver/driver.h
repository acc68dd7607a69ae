// All driver-wide state, one instance from load to unload.
#ifndef XMLENUM_DRIVER_DRIVER_H
#define XMLENUM_DRIVER_DRIVER_H

#include <cstdint>

#include "host/host.h"
#include "host/libraries.h"
#include "selection/selection.h"
#include "selection/selection_state.h"
#include "selection/server_list.h"
#include "selection/server_list_state.h"
#include "transport/connection.h"
#include "transport/connection_state.h"
#include "xmlenum/boundary.h"

namespace xmlenum {

struct Driver {
  DriverData data;
  const HostProc* hostServices;
  HostLibraries libraries;
  Services services;
  char primaryName[kEntrySize];
  ServerList servers;
  ConnectionState connection;
  SelectionState selection;
};

// Every variable at its load-time value, over the given platform.
void InitDriver(Driver& d, const Platform& platform);

uint32_t Open(Driver& d, const OpenParameters* parameters, uint16_t* size);
uint32_t StartUp(Driver& d);
uint32_t Close(Driver& d);
void ShutDown(Driver& d);

// The enumeration behind the open guard.
uint32_t Enumerate(Driver& d, EnumRequest* request, uint16_t* size);

}  // namespace xmlenum

#endif  // XMLENUM_DRIVER_DRIVER_H

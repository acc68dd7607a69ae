// Binding the host's service libraries.
#include "host/libraries.h"

#include "host/host.h"

namespace xmlenum {

const char* const kLibraryNames[kLibraryCount] = {
    XMLENUM_LIB_LOG, XMLENUM_LIB_CLIB, XMLENUM_LIB_OS,
    XMLENUM_LIB_MEM, XMLENUM_LIB_PATH, XMLENUM_LIB_ASOCK,
};

int BindLibraries(const HostProc* hostServices, HostLibraries& libraries) {
  auto bind = Slot<BindLibraryProc>(hostServices, HostSlotBindLibrary);
  for (int i = 0; i < kLibraryCount; ++i) {
    const HostProc* table = nullptr;
    bind(kLibraryNames[i], 0, &table);  // the answer itself carries no meaning
    if (table == nullptr) return i;
    libraries.tables[i] = table;
  }
  return -1;
}

}  // namespace xmlenum

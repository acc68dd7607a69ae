// Binding the host's six service libraries by name.
#ifndef XMLENUM_HOST_BIND_LIBRARIES_H
#define XMLENUM_HOST_BIND_LIBRARIES_H

#include "xmlenum/host_libraries.h"

namespace xmlenum {

constexpr int kLibraryCount = 6;
enum LibraryIndex { LibLog, LibClib, LibOs, LibMem, LibPath, LibAsock };
extern const char* const kLibraryNames[kLibraryCount];

struct HostLibraries {
  const HostProc* tables[kLibraryCount];
};

// Binds the libraries in order. Answers -1 when all six are bound, else the index of
// the first that gave no table; nothing after it is bound.
int BindLibraries(const HostProc* hostServices, HostLibraries& libraries);

}  // namespace xmlenum

#endif  // XMLENUM_HOST_BIND_LIBRARIES_H

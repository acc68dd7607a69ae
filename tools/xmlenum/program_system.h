// What the reference host needs of the system it runs on: where the driver is looked
// for, how it is loaded, and standard descriptors that are safe to write to.
#ifndef XMLENUM_HOST_PROGRAM_SYSTEM_H
#define XMLENUM_HOST_PROGRAM_SYSTEM_H

#include <string>
#include <vector>

namespace xmlenum::host::sys {

// Where the driver is looked for when none is asked: beside the program first.
std::vector<std::string> DefaultDriverPaths();

// A loaded library, or null with the system's reason in *why.
void* OpenLibrary(const std::string& path, std::string* why);
// The address of an export, or null.
void* FindExport(void* library, const char* name);
void CloseLibrary(void* library);

// The system's ANSI code page, which the driver reads names in; 0 where there is none
// and the driver follows XMLENUM_ACP instead.
unsigned SystemCodePage();

// Readies descriptors 0 to 2: closed ones get the null device, so that nothing else
// takes their place; names leave byte for byte. Answers whether stdout was open.
bool HoldStandardDescriptors();

}  // namespace xmlenum::host::sys

#endif  // XMLENUM_HOST_PROGRAM_SYSTEM_H

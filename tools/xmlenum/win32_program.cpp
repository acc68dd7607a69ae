// The reference host on Windows: the driver is xmlenum.dll beside the program.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "program_system.h"

namespace xmlenum::host::sys {
namespace {

std::string ProgramDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  if (n == 0 || n >= sizeof(path)) return std::string();
  std::string text(path, n);
  const size_t separator = text.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : text.substr(0, separator);
}

}  // namespace

std::vector<std::string> DefaultDriverPaths() {
  const std::string directory = ProgramDirectory();
  if (directory.empty()) return {"xmlenum.dll"};
  return {directory + "\\xmlenum.dll"};
}

void* OpenLibrary(const std::string& path, std::string* why) {
  HMODULE library = LoadLibraryA(path.c_str());
  if (library == nullptr) {
    const DWORD error = GetLastError();
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof(text), nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
    *why = path + ": " + (n > 0 ? std::string(text, n) : "error " + std::to_string(error));
  }
  return reinterpret_cast<void*>(library);
}

void* FindExport(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

unsigned SystemCodePage() { return GetACP(); }

// Sockets are no descriptors here, so a closed one cannot be taken by them; what
// matters is that the C runtime writes "\n" and not "\r\n".
bool HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) _setmode(fd, _O_BINARY);
  }
  return _get_osfhandle(1) != -1;
}

}  // namespace xmlenum::host::sys

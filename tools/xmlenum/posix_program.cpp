// The reference host on POSIX systems: the driver by dlopen under its SONAME, beside
// the program, in its tree's library directory, in the installed one, or wherever the
// loader finds it. A runtime package ships the SONAME file alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "program_system.h"

#ifndef XMLENUM_INSTALL_LIBDIR
#define XMLENUM_INSTALL_LIBDIR "/usr/local/lib"
#endif
// The library directory as seen from the program's directory, so that a tree that
// was moved or unpacked elsewhere still finds its own driver first.
#ifndef XMLENUM_RELATIVE_LIBDIR
#define XMLENUM_RELATIVE_LIBDIR "../lib"
#endif
#ifndef XMLENUM_DRIVER_SONAME
#define XMLENUM_DRIVER_SONAME "libxmlenum.so.0"
#endif

namespace xmlenum::host::sys {
namespace {

std::string ProgramDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  std::string text(path, static_cast<size_t>(n));
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

}  // namespace

std::vector<std::string> DefaultDriverPaths() {
  std::vector<std::string> paths;
  std::string directory = ProgramDirectory();
  if (!directory.empty()) {
    paths.push_back(directory + "/" XMLENUM_DRIVER_SONAME);
    paths.push_back(directory + "/" XMLENUM_RELATIVE_LIBDIR "/" XMLENUM_DRIVER_SONAME);
  }
  paths.push_back(XMLENUM_INSTALL_LIBDIR "/" XMLENUM_DRIVER_SONAME);
  // No slash: the loader's own search (LD_LIBRARY_PATH, its cache, the system's).
  paths.push_back(XMLENUM_DRIVER_SONAME);
  return paths;
}

void* OpenLibrary(const std::string& path, std::string* why) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = dlerror();
    *why = text != nullptr ? text : path;
  }
  return library;
}

void* FindExport(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

unsigned SystemCodePage() { return 0; }

// A socket must never take descriptor 1: names written there would go to the service.
bool HoldStandardDescriptors() {
  bool stdoutOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdoutOpen = false;
    int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held != -1 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
  return stdoutOpen;
}

}  // namespace xmlenum::host::sys

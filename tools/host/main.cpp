// xmlenum: loads the driver, lends it the host libraries over real sockets, runs
// one enumeration and prints the names.
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host_core.h"
#include "hostlib/bsd_host.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

#ifndef XMLENUM_VERSION
#define XMLENUM_VERSION "unknown"
#endif
#ifndef XMLENUM_INSTALL_LIBDIR
#define XMLENUM_INSTALL_LIBDIR "/usr/local/lib"
#endif

namespace {

using namespace xmlenum;

// readlink writes no NUL, so the length it returns bounds the string. "/opt/x/bin/xmlenum" gives
// "/opt/x/bin"; a failed read gives an empty string, which DriverCandidates takes as no directory
// known.
std::string ProgramDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  std::string text(path, static_cast<size_t>(n));
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// A path the user asked for is the sole candidate, so a wrong one fails instead of falling back to
// another driver. Otherwise the order is the program's own directory, the lib directory beside it,
// then the install directory.
std::vector<std::string> DriverCandidates(const std::string& asked) {
  if (!asked.empty()) return {asked};
  std::vector<std::string> paths;
  std::string directory = ProgramDirectory();
  if (!directory.empty()) {
    paths.push_back(directory + "/libxmlenum.so");
    paths.push_back(directory + "/../lib/libxmlenum.so");
  }
  paths.push_back(std::string(XMLENUM_INSTALL_LIBDIR) + "/libxmlenum.so");
  return paths;
}

// So that the Host header carries the name the user typed, not the address.
void RememberServerNames(const std::vector<std::string>& servers) {
  for (const std::string& entry : servers) {
    std::string host = host::HostNameOf(entry);
    if (host.empty()) continue;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A name that does not resolve is skipped without a message; the run goes on, only without a
    // name for that address.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) continue;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
      sockaddr_in address;
      std::memcpy(&address, ai->ai_addr, sizeof(address));
      uint8_t bytes[4];
      std::memcpy(bytes, &address.sin_addr, 4);
      const HostProc* table = hostlib::SocketTable();
      auto toName = reinterpret_cast<AddressToNameProc>(table[SockSlotAddressToName]);
      if (toName(bytes) == nullptr) hostlib::RememberName(bytes, host);
    }
    freeaddrinfo(list);
  }
}

// Status 2 sets a bad command line apart from the 1 that Run returns for a failed run.
int UsageError(const std::string& error) {
  std::fprintf(stderr, "xmlenum: %s\nTry 'xmlenum --help' for more.\n", error.c_str());
  return 2;
}

// Closes the library handle on every way out.
struct Library {
  void* handle = nullptr;
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

int Run(const host::Options& options) {
  Library library;
  std::string tried;
  for (const std::string& path : DriverCandidates(options.driverPath)) {
    // RTLD_NOW makes an unresolved symbol fail here, where the next candidate can still be tried,
    // rather than at some later call into the driver.
    library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle != nullptr) break;
    const char* why = dlerror();
    if (!tried.empty()) tried += "; ";
    // The reasons are gathered because they are printed only if no candidate loads.
    tried += why != nullptr ? why : path;
  }
  if (library.handle == nullptr) {
    std::fprintf(stderr, "xmlenum: cannot load the driver: %s\n", tried.c_str());
    return 1;
  }
  auto load = reinterpret_cast<LoadProc>(dlsym(library.handle, "Load"));
  if (load == nullptr) {
    std::fprintf(stderr, "xmlenum: the driver has no Load procedure\n");
    return 1;
  }

  if (options.verbose) hostlib::SetTrace(stderr);
  // The names go in before Load and Open, so the AddressToName slot can answer from the driver's
  // first call on.
  RememberServerNames(options.servers.empty() ? std::vector<std::string>{host::kDefaultServer}
                                              : options.servers);

  LoadContext context{};
  context.HostServicesPointer = hostlib::HostServicesTable();
  load(&context);
  const XmlenumProcedureTable* procedures = context.ProcedureTable;
  DriverData* data = context.DriverDataPointer;
  if (procedures == nullptr || data == nullptr) {
    std::fprintf(stderr, "xmlenum: the driver's Load handed back no procedure table\n");
    return 1;
  }

  // Lives until Run returns, past Close, because the parameters point into the entries of the same
  // object.
  auto configuration = std::make_unique<host::Configuration>();
  host::BuildConfiguration(options, configuration.get());
  host::FailureContext failure;
  failure.timeoutMs = options.timeoutMs;

  uint16_t size = 0;
  uint32_t code = procedures->Open(data, &configuration->parameters, &size);
  if (options.verbose) std::fprintf(stderr, "%s\n", host::ResultLine("Open", code).c_str());
  int status = 0;
  if (code != ResultOk) {
    failure.socketFailure = hostlib::LastFailureText();
    std::fprintf(stderr, "xmlenum: %s\n", host::FailureMessage(code, failure).c_str());
    status = 1;
  } else {
    EnumRequest request;
    host::BuildRequest(options, &request);
    code = procedures->Enumerate(data, &request, &size);
    if (options.verbose)
      std::fprintf(stderr, "%s\n", host::ResultLine("Enumerate", code).c_str());
    if (code == ResultOk) {
      // The names are copied into strings here, so the driver's block is no longer needed when
      // FreeResult gives it back.
      std::vector<std::string> names = host::SplitNameList(request.Result, request.ResultLength);
      std::string text =
          host::FormatNames(names, options.kind, options.json, host::CodePageFromEnvironment());
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      procedures->FreeResult(data, &request);
    } else {
      failure.socketFailure = hostlib::LastFailureText();
      failure.stalledPeer = hostlib::StalledPeer();
      std::fprintf(stderr, "xmlenum: %s\n", host::FailureMessage(code, failure).c_str());
      status = 1;
    }
  }
  // Close and Unload run driver code, so both must come before the Library destructor unmaps it.
  // They run after a failed Open or Enumerate too.
  procedures->Close(data);
  procedures->Unload(data, &context);
  hostlib::CloseAllSockets();
  // Comes after CloseAllSockets, whose closings are still traced, and writes out a run of pauses
  // that is still being counted.
  hostlib::SetTrace(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  xmlenum::host::Options options;
  std::string error;
  if (!xmlenum::host::ParseArguments(arguments, &options, &error)) return UsageError(error);
  if (options.help) {
    std::fputs(xmlenum::host::UsageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("xmlenum %s\n", XMLENUM_VERSION);
    return 0;
  }
  return Run(options);
}

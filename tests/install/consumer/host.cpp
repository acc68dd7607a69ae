// A C++ host on the installed host library: opens the driver with the service named
// on the command line and checks the servers, the farms and a client's disconnected
// sessions against the sample farm file, then an unsupported kind.
//
//     host++ HOST:PORT DRIVER
#include <dlfcn.h>
#include <xmlenum/boundary.h>
#include <xmlenum/hostlib.h>
#include <xmlenum/result_codes.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives an installed driver through a whole session and compares each list it returns with the
// expected names. The driver is loaded by path, given the host services, opened on one server and
// asked for each entry of kCases, and the double-NUL lists it hands back are split by Names. A
// failed setup or Open ends the program at once, while a wrong list is only counted, so the
// remaining kinds are still tried. Exit status is 2 for wrong usage, 1 for a failure and 0 when
// all matched.
struct Case {
  const char* what;
  uint16_t kind;
  uint8_t flags;
  const char* client;
  std::vector<std::string> names;
};

// The lists of the installed share/xmlenum/farm.json.
const Case kCases[] = {
    {"servers",
     EnumKindServerOrApp,
     0,
     nullptr,
     {"SRV-ALPHA", "SRV-BRAVO", "SRV-CHARLIE", "SRV-DELTA", "SRV-ECHO"}},
    {"farms", EnumKindServerFarm, 0, nullptr, {"Headquarters", "Branch Offices"}},
    {"sessions",
     EnumKindDiscSession,
     0,
     "WORKSTATION-12",
     {"1:Word Processor", "1:R&D Tools", "2:SRV-BRAVO"}},
};

std::vector<std::string> Names(const EnumRequest& request) {
  std::vector<std::string> names;
  // Stops at the NUL that closes the list. For "A", NUL, "B", NUL, NUL the length is 5: names are
  // read at 0 and 2, and at 4 the test 5 < 5 ends the loop.
  for (uint32_t at = 0; at + 1 < request.ResultLength;) {
    names.emplace_back(request.Result + at);
    at += static_cast<uint32_t>(names.back().size()) + 1;
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT DRIVER\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  void* symbol = library != nullptr ? dlsym(library, XMLENUM_LOAD_SYMBOL) : nullptr;
  if (symbol == nullptr) {
    std::fprintf(stderr, "host++: %s\n", dlerror());
    return 1;
  }
  LoadProc load;
  // Copies the bits because dlsym returns an object pointer, which standard C++ need not convert
  // to a function pointer.
  std::memcpy(&load, &symbol, sizeof load);

  if (xmlenum_host_setup(nullptr) != 0) return 1;
  LoadContext context{};
  // The services have to be in the context before load runs, as the context is the only thing load
  // receives.
  context.HostServicesPointer = xmlenum_host_services();
  load(&context);
  const XmlenumProcedureTable& driver = *context.ProcedureTable;
  DriverData* data = context.DriverDataPointer;

  // Static storage is zeroed, so the entries after the first are empty strings and the parameters
  // not set below are zero.
  static char entries[ServerListEntryCount][ServerEntrySize];
  static OpenParameters parameters;
  std::snprintf(entries[0], sizeof entries[0], "%s", argv[1]);
  parameters.PrimaryServer = entries[0];
  parameters.ServerListData = entries[0];
  parameters.ReceiveTimeout = 5000;
  uint16_t size = 0;
  uint32_t code = driver.Open(data, &parameters, &size);
  int failures = 0;
  if (code != ResultOk || size != sizeof(OpenParameters)) {
    std::fprintf(stderr, "host++: Open answered %u: %s\n", code, xmlenum_host_last_failure());
    return 1;
  }

  for (const Case& c : kCases) {
    EnumRequest request{};
    request.Kind = c.kind;
    request.Flags = c.flags;
    request.ClientName = c.client;
    code = driver.Enumerate(data, &request, &size);
    const std::vector<std::string> names =
        code == ResultOk ? Names(request) : std::vector<std::string>();
    if (code != ResultOk || names != c.names) {
      std::fprintf(stderr, "host++: %s: result %u, names [%s], expected [%s]\n", c.what, code,
                   Joined(names).c_str(), Joined(c.names).c_str());
      ++failures;
    }
    // Each list obtained is given back, also when its names were wrong. A refused request has none
    // to free.
    if (code == ResultOk) driver.FreeResult(data, &request);
  }

  // A kind the service has no list for: refused, with the record cleared.
  char mine = 'x';
  EnumRequest unsupported{};
  // The record starts with a length of 99 and a pointer to a non-NUL character, so that clearing
  // it leaves a visible change in both.
  unsupported.Kind = 5;
  unsupported.Result = &mine;
  unsupported.ResultLength = 99;
  code = driver.Enumerate(data, &unsupported, &size);
  if (code != ResultFailed || unsupported.ResultLength != 0 || mine != '\0') {
    std::fprintf(stderr, "host++: kind 5 answered %u (%s)\n", code, XmlenumResultName(code));
    ++failures;
  }

  // The library is unmapped last, because Close and Unload still run code inside it through its
  // table.
  driver.Close(data);
  driver.Unload(data, &context);
  xmlenum_host_close_all();
  dlclose(library);
  if (failures != 0) return 1;
  std::printf("host++: servers, farms and sessions from %s through %s\n", argv[1], argv[2]);
  return 0;
}

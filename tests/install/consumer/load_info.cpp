// A C++ host built against the installed package: the headers in C++, the driver
// loaded from the path the package names (XMLENUM_DRIVER), Load and GetInfo checked.
#include <dlfcn.h>
#include <xmlenum/boundary.h>
#include <xmlenum/result_codes.h>
#include <xmlenum/version.h>

#include <cstdio>
#include <cstring>
#include <string>

// Checks at compile time that the table is exactly ProcedureCount pointers wide, then loads the
// driver as a C++ host and calls it through that table. None of the calls needs an opened driver:
// they cover its description, two refusals and the unload. Failed checks add up in one counter
// that sets the exit status, while a missing library, symbol or table stops the run.
static_assert(sizeof(XmlenumProcedureTable) == ProcedureCount * sizeof(LoadProc),
              "the procedure table is an array of nine pointers");

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "load_info++: %s\n", what.c_str());
  ++failures;
}

}  // namespace

int main() {
  void* library = dlopen(XMLENUM_DRIVER, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "load_info++: %s\n", dlerror());
    return 1;
  }
  void* symbol = dlsym(library, XMLENUM_LOAD_SYMBOL);
  LoadProc load = nullptr;
  // load stays null when the symbol is missing, so the one test below covers that case.
  if (symbol != nullptr) std::memcpy(&load, &symbol, sizeof load);
  if (load == nullptr) {
    std::fprintf(stderr, "load_info++: no %s\n", XMLENUM_LOAD_SYMBOL);
    return 1;
  }

  LoadContext context{};
  Check(load(&context) == ResultOk, "Load fails");
  const XmlenumProcedureTable* table = context.ProcedureTable;
  if (table == nullptr || context.ProcedureCount != ProcedureCount) {
    std::fprintf(stderr, "load_info++: Load hands out no nine-slot table\n");
    return 1;
  }

  uint8_t info[64];
  std::memset(info, 0xEE, sizeof info);
  InfoRequest request{};
  request.InfoBuffer = info;
  // Offers the whole 64 bytes; on return the field must hold DriverInfoSize instead.
  request.InfoBufferSize = sizeof info;
  uint16_t size = 0;
  Check(table->GetInfo(context.DriverDataPointer, &request, &size) == ResultOk, "GetInfo");
  Check(size == sizeof(InfoRequest) && request.InfoBufferSize == DriverInfoSize, "sizes");
  Check(info[0] == DriverInfoSize && info[3] == DriverInfoMarker, "DriverInfo block");
  Check(table->UnsupportedRequest(context.DriverDataPointer, 0, 0) == ResultNotOpen,
        "UnsupportedRequest before Open");
  Check(std::string(XmlenumResultName(ResultBufferTooSmall)) == "ResultBufferTooSmall",
        "result name");
  // A zeroed record holds no list, and freeing it must be answered with ResultNoList.
  EnumRequest none{};
  Check(table->FreeResult(context.DriverDataPointer, &none) == ResultNoList, "FreeResult of none");
  // Has to come before dlclose, since the table and its functions belong to the library.
  Check(table->Unload(context.DriverDataPointer, &context) == ResultOk, "Unload");
  dlclose(library);

  if (failures != 0) return 1;
  std::printf("xmlenum %s: %s loads and answers in C++\n", XMLENUM_VERSION_STRING, XMLENUM_DRIVER);
  return 0;
}

/* A C host built against the installed package: loads the driver from the path the
   package names (XMLENUM_DRIVER) and checks what Load, GetInfo, Enumerate before Open
   and Unload answer. Needs no network. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <xmlenum/boundary.h>
#include <xmlenum/result_codes.h>
#include <xmlenum/version.h>

/* Loads the driver as a plain C host and checks its answers at each stage that needs no server.
   Buffers and the size variable are filled with marker values before a call, so the checks can
   tell what was written from what was left alone. A missing library, symbol or table ends the run,
   since later calls depend on it. Other failures are counted here and decide the exit status at
   the end. */
static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "load_info: %s\n", what);
    ++failures;
  }
}

int main(void) {
  void* library = dlopen(XMLENUM_DRIVER, RTLD_NOW | RTLD_LOCAL);
  void* symbol;
  LoadProc load;
  LoadContext context;
  const XmlenumProcedureTable* table;
  uint8_t info[DriverInfoSize + 4];
  InfoRequest request;
  EnumRequest enumeration;
  uint16_t size = 0xBEEF;
  const char* name;

  if (library == NULL) {
    fprintf(stderr, "load_info: %s\n", dlerror());
    return 1;
  }
  symbol = dlsym(library, XMLENUM_LOAD_SYMBOL);
  if (symbol == NULL) {
    fprintf(stderr, "load_info: no %s in %s\n", XMLENUM_LOAD_SYMBOL, XMLENUM_DRIVER);
    return 1;
  }
  memcpy(&load, &symbol, sizeof load);

  memset(&context, 0, sizeof context);
  Check(load(&context) == ResultOk, "Load fails");
  table = context.ProcedureTable;
  /* The table's Load slot must hold the same address as the exported symbol. */
  if (table == NULL || context.ProcedureCount != ProcedureCount || table->Load != load) {
    fprintf(stderr, "load_info: Load hands out no nine-slot table\n");
    return 1;
  }
  Check(context.DriverDataPointer != NULL && context.DriverDataPointer->Opened == 0,
        "DriverData is not a closed driver's");

  memset(info, 0xEE, sizeof info);
  request.InfoBuffer = info;
  /* One byte short: the call must report the needed size in InfoBufferSize and leave the 0xEE
     filling untouched. */
  request.InfoBufferSize = DriverInfoSize - 1;
  Check(table->GetInfo(context.DriverDataPointer, &request, &size) == ResultBufferTooSmall,
        "GetInfo accepts a short buffer");
  Check(request.InfoBufferSize == DriverInfoSize && info[0] == 0xEE, "short buffer written");
  /* Offers four bytes more than needed; the call must lower the size to DriverInfoSize. */
  request.InfoBufferSize = sizeof info;
  Check(table->GetInfo(context.DriverDataPointer, &request, &size) == ResultOk, "GetInfo fails");
  Check(size == sizeof(InfoRequest), "GetInfo stores another size");
  Check(request.InfoBufferSize == DriverInfoSize, "InfoBufferSize");
  /* Bytes 2 and 4 must still hold the filling, so GetInfo may not clear or overwrite them. */
  Check(info[0] == DriverInfoSize && info[1] == 0 && info[2] == 0xEE &&
            info[3] == DriverInfoMarker && info[4] == 0xEE,
        "DriverInfo block");

  memset(&enumeration, 0, sizeof enumeration);
  enumeration.Kind = EnumKindServerFarm;
  /* GetInfo has stored its own size here, so the marker is set again to show that a refused
     Enumerate stores nothing. */
  size = 0xBEEF;
  Check(table->Enumerate(context.DriverDataPointer, &enumeration, &size) == ResultNotOpen &&
            size == 0xBEEF,
        "Enumerate before Open");
  name = XmlenumResultName(ResultNotOpen);
  Check(name != NULL && strcmp(name, "ResultNotOpen") == 0, "result name");

  Check(table->Unload(context.DriverDataPointer, &context) == ResultOk &&
            context.ProcedureCount == 0 && context.ProcedureTable == NULL,
        "Unload");
  dlclose(library);

  /* For example, version 1.2.3 has the number 10203. */
  Check(XMLENUM_VERSION_NUMBER ==
            XMLENUM_VERSION_MAJOR * 10000 + XMLENUM_VERSION_MINOR * 100 + XMLENUM_VERSION_PATCH,
        "version number");
  if (failures != 0) return 1;
  printf("xmlenum %s: %s loads and answers\n", XMLENUM_VERSION_STRING, XMLENUM_DRIVER);
  return 0;
}

/* A complete Windows host: loads xmlenum.dll with LoadLibraryA, opens it with one
 * directory server over the host library's tables, lists one class of names and
 * shuts everything down.
 *     windows_host HOST[:PORT] [servers|apps|farms] [DRIVER]
 * DRIVER defaults to xmlenum.dll, found beside the program first.
 * Build (MinGW): gcc windows_host.c -Iinclude -Llib -lxmlenum-host -o windows_host.exe
 * Build (MSVC):  cl windows_host.c /Iinclude lib\xmlenum-host.lib
 * Ship libxmlenum-host.dll and xmlenum.dll beside the program. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "xmlenum/boundary.h"
#include "xmlenum/hostlib.h"

static char servers[15][65]; /* the primary and fourteen more, 65 bytes each */
static OpenParameters parameters;
static unsigned batches;

/* Every procedure the host hands the driver is declared XMLENUM_CALL, whatever the
 * compiler's default convention. */
static int32_t XMLENUM_CALL OnBatch(uint32_t arg, uint32_t* listClass) {
  (void)arg;
  (void)listClass;
  ++batches;
  return 0;
}

int main(int argc, char** argv) {
  LoadContext context = {0};
  EnumRequest request = {0};
  const char* list = argc >= 3 ? argv[2] : "apps";
  HMODULE driver;
  FARPROC symbol;
  LoadProc load = NULL;
  uint16_t size = 0;
  uint32_t code, i, names = 0;
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s HOST[:PORT] [servers|apps|farms] [DRIVER]\n", argv[0]);
    return 2;
  }
  if (strcmp(list, "servers") == 0) {
    request.Kind = EnumKindServerOrApp;
  } else if (strcmp(list, "apps") == 0) {
    request.Kind = EnumKindServerOrApp;
    request.Flags = EnumFlagApps;
  } else if (strcmp(list, "farms") == 0) {
    request.Kind = EnumKindServerFarm;
  } else {
    fprintf(stderr, "windows_host: no list class %s\n", list);
    return 2;
  }
  driver = LoadLibraryA(argc == 4 ? argv[3] : "xmlenum.dll");
  symbol = driver != NULL ? GetProcAddress(driver, "Load") : NULL;
  if (symbol == NULL) {
    fprintf(stderr, "windows_host: cannot load the driver (error %lu)\n", GetLastError());
    return 1;
  }
  /* ISO C has no cast between function pointer types of other signatures. */
  memcpy(&load, &symbol, sizeof(load));
  xmlenum_host_setup(NULL); /* the defaults */
  context.HostServicesPointer = xmlenum_host_services();
  if (load(&context) != 0) return 1;

  strncpy(servers[0], argv[1], sizeof(servers[0]) - 1);
  parameters.PrimaryServer = parameters.ServerListData = servers[0];
  parameters.ReceiveTimeout = 5000; /* ms for an answer to start */
  code = context.ProcedureTable->Open(context.DriverDataPointer, &parameters, &size);
  if (code == 0) {
    request.BatchCallback = OnBatch;
    code = context.ProcedureTable->Enumerate(context.DriverDataPointer, &request, &size);
    /* A NameList: NUL-terminated names, closed by an empty one, in the process's ANSI
     * code page (GetACP), printed as they are. */
    for (i = 0; code == 0 && request.Result[i] != '\0';
         i += (uint32_t)strlen(request.Result + i) + 1, ++names)
      printf("%s\n", request.Result + i);
    if (code == 0) {
      context.ProcedureTable->FreeResult(context.DriverDataPointer, &request);
      fprintf(stderr, "windows_host: %u names, %u batches\n", (unsigned)names, batches);
    }
    context.ProcedureTable->Close(context.DriverDataPointer);
  }
  if (code != 0)
    fprintf(stderr, "windows_host: result %u: %s\n", (unsigned)code, xmlenum_host_last_failure());
  context.ProcedureTable->Unload(context.DriverDataPointer, &context);
  xmlenum_host_close_all();
  FreeLibrary(driver);
  return code == 0 ? 0 : 1;
}

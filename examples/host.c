/* A complete host: loads the driver, opens it with one directory server, lists the
 * published applications and shuts everything down.
 *     host HOST[:PORT] [DRIVER]      (DRIVER defaults to libxmlenum.so)
 * Build: cc host.c -o host -lxmlenum-host -ldl */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "xmlenum/boundary.h"
#include "xmlenum/hostlib.h"

static char servers[15][65]; /* the primary and fourteen more, 65 bytes each */
static OpenParameters parameters;

int main(int argc, char** argv) {
  LoadContext context = {0};
  EnumRequest request = {0};
  LoadProc load = NULL;
  uint16_t size = 0;
  uint32_t code, i;
  void *driver, *symbol;
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s HOST[:PORT] [DRIVER]\n", argv[0]);
    return 2;
  }
  driver = dlopen(argc == 3 ? argv[2] : "libxmlenum.so", RTLD_NOW);
  symbol = driver != NULL ? dlsym(driver, "Load") : NULL;
  if (symbol == NULL) {
    fprintf(stderr, "host: %s\n", dlerror());
    return 1;
  }
  memcpy(&load, &symbol, sizeof(load)); /* ISO C has no cast from object to function pointer */
  xmlenum_host_setup(NULL);             /* the defaults */
  context.HostServicesPointer = xmlenum_host_services();
  if (load(&context) != 0) return 1;

  strncpy(servers[0], argv[1], sizeof(servers[0]) - 1);
  parameters.PrimaryServer = parameters.ServerListData = servers[0];
  parameters.ReceiveTimeout = 5000; /* ms for an answer to start */
  code = context.ProcedureTable->Open(context.DriverDataPointer, &parameters, &size);
  if (code == 0) {
    request.Kind = EnumKindServerOrApp;
    request.Flags = EnumFlagApps;
    code = context.ProcedureTable->Enumerate(context.DriverDataPointer, &request, &size);
    /* A NameList: NUL-terminated names, closed by an empty one. */
    for (i = 0; code == 0 && request.Result[i] != '\0';
         i += (uint32_t)strlen(request.Result + i) + 1)
      printf("%s\n", request.Result + i);
    if (code == 0) context.ProcedureTable->FreeResult(context.DriverDataPointer, &request);
    context.ProcedureTable->Close(context.DriverDataPointer);
  }
  if (code != 0)
    fprintf(stderr, "host: result %u: %s\n", (unsigned)code, xmlenum_host_last_failure());
  context.ProcedureTable->Unload(context.DriverDataPointer, &context);
  xmlenum_host_close_all();
  dlclose(driver);
  return code == 0 ? 0 : 1;
}

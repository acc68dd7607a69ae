/* A complete host: loads the driver, opens it with one directory server, lists the
 * published applications, prints them and shuts everything down.
 *
 *     host HOST[:PORT] [DRIVER]      (DRIVER defaults to libxmlenum.so)
 *
 * Build: cc host.c -o host -lxmlenum-host -ldl, or in
 * CMake: target_link_libraries(host PRIVATE xmlenum::hostlib ${CMAKE_DL_LIBS}). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "xmlenum/boundary.h"
#include "xmlenum/hostlib.h"

static char servers[15][65]; /* the primary and fourteen more, 65 bytes each */
static OpenParameters parameters;

int main(int argc, char** argv) {
  XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
  LoadContext context;
  EnumRequest request;
  LoadProc load = NULL;
  InfoRequest info;
  uint8_t infoBuffer[DriverInfoSize];
  uint16_t size = 0;
  uint32_t code, i;
  void *driver, *symbol;
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s HOST[:PORT] [DRIVER]\n", argv[0]);
    return 2;
  }
  driver = dlopen(argc == 3 ? argv[2] : "libxmlenum.so", RTLD_NOW);
  if (driver == NULL) {
    fprintf(stderr, "host: %s\n", dlerror());
    return 1;
  }
  symbol = dlsym(driver, "Load"); /* ISO C has no cast from object to function pointer */
  if (symbol != NULL) memcpy(&load, &symbol, sizeof(load));
  xmlenum_host_setup(&options);
  memset(&context, 0, sizeof(context));
  context.HostServicesPointer = xmlenum_host_services();
  if (load == NULL || load(&context) != 0) return 1;
  info.InfoBuffer = infoBuffer;
  info.InfoBufferSize = sizeof(infoBuffer);
  if (context.ProcedureTable->GetInfo(context.DriverDataPointer, &info, &size) != 0) return 1;

  strncpy(servers[0], argv[1], sizeof(servers[0]) - 1);
  parameters.PrimaryServer = servers[0];
  parameters.ServerListData = servers[0];
  parameters.ReceiveTimeout = 5000; /* ms for an answer to start */
  code = context.ProcedureTable->Open(context.DriverDataPointer, &parameters, &size);
  if (code == 0) {
    memset(&request, 0, sizeof(request));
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

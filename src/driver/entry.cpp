// The driver's export and its nine-slot procedure table, over the one driver instance.
#include <cstring>

#include "driver/driver.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {
namespace {

// Gives the host its way in: Load hands out the procedure table and the address of the data
// record, and the procedures then work on this one instance, ignoring the record pointer they are
// passed. Load must come first, since it sets the platform and the host services that Open binds
// from. A successful Open sets Opened, which Enumerate requires and Close clears.
Driver g_driver;
bool g_initialized;

uint32_t UnloadProcedure(DriverData*, LoadContext* context) noexcept {
  // Only the host's context is emptied; the socket system and the address arrays are given back by
  // Close, not here.
  context->ProcedureCount = 0;
  context->ProcedureTable = nullptr;
  return ResultOk;
}

uint32_t OpenProcedure(DriverData*, const OpenParameters* parameters, uint16_t* size) noexcept {
  return Open(g_driver, parameters, size);
}

uint32_t CloseProcedure(DriverData*) noexcept { return Close(g_driver); }

uint32_t GetInfoProcedure(DriverData*, InfoRequest* request, uint16_t* size) noexcept {
  *size = sizeof(InfoRequest);
  // Compared before the next line overwrites the host's size with the needed one; the other way
  // round, every buffer would seem to fit.
  const bool fits = request->InfoBufferSize >= DriverInfoSize;
  request->InfoBufferSize = DriverInfoSize;
  if (!fits) return ResultBufferTooSmall;
  request->InfoBuffer[0] = DriverInfoSize;
  request->InfoBuffer[1] = 0;
  request->InfoBuffer[3] = DriverInfoMarker;
  return ResultOk;
}

uint32_t NoOperationProcedure() noexcept { return ResultOk; }

uint32_t EnumerateProcedure(DriverData*, EnumRequest* request, uint16_t* size) noexcept {
  if (g_driver.data.Opened == 0) return ResultNotOpen;
  return Enumerate(g_driver, request, size);
}

uint32_t UnsupportedRequestProcedure(DriverData*, uint32_t, uint32_t) noexcept {
  return g_driver.data.Opened == 0 ? ResultNotOpen : ResultFailed;
}

uint32_t FreeResultProcedure(DriverData*, EnumRequest* request) noexcept {
  if (request->Result == nullptr) return ResultNoList;
  // The block must come from this same platform's heap. Opened is not consulted, so a list can
  // still be given back after Close.
  g_driver.services.platform->Release(request->Result);
  return ResultOk;
}

}  // namespace
}  // namespace xmlenum

// Declared ahead of its body because the table below names Load in slot 0, while Load itself hands
// out that table.
extern "C" __attribute__((visibility("default"))) uint32_t Load(LoadContext* context) noexcept;

namespace xmlenum {
namespace {

const XmlenumProcedureTable kProcedureTable = {
    ::Load,                       // 0
    UnloadProcedure,              // 1
    OpenProcedure,                // 2
    CloseProcedure,               // 3
    GetInfoProcedure,             // 4
    NoOperationProcedure,         // 5
    EnumerateProcedure,           // 6
    UnsupportedRequestProcedure,  // 7
    FreeResultProcedure,          // 8
};

}  // namespace
}  // namespace xmlenum

extern "C" uint32_t Load(LoadContext* context) noexcept {
  using namespace xmlenum;
  // Runs on the first Load only; a later one keeps the server list, connection and selection
  // state, while the memset below still returns Opened and OptionFlags to 0.
  if (!g_initialized) {
    InitDriver(g_driver, DefaultPlatform());
    g_initialized = true;
  }
  std::memset(&g_driver.data, 0, sizeof(g_driver.data));
  g_driver.hostServices = context->HostServicesPointer;
  context->ProcedureCount = ProcedureCount;
  context->ProcedureTable = &kProcedureTable;
  context->DriverDataPointer = &g_driver.data;
  return ResultOk;
}

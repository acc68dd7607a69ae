// Records that cross the host boundary, and the driver's nine-slot procedure table.
// In a 32-bit build every record has the exact layout hosts expect; elsewhere the
// same fields take their natural layout.
#ifndef XMLENUM_BOUNDARY_H
#define XMLENUM_BOUNDARY_H

#include <stddef.h>
#include <stdint.h>

#include "xmlenum/host_libraries.h"

#ifdef __cplusplus
extern "C" {
#endif

struct XmlenumProcedureTable;

typedef struct LoadContext {
  uint32_t Reserved0;
  uint16_t ProcedureCount;  // out: 9
  uint16_t Reserved1;
  const struct XmlenumProcedureTable* ProcedureTable;  // out
  struct DriverData* DriverDataPointer;                // out
  uint8_t Reserved2[20];
  const HostProc* HostServicesPointer;  // in
} LoadContext;

enum {
  OptionConnectionMode = 1u,
  OptionDnsAddresses = 2u,
};

typedef struct DriverData {
  uint8_t Opened;
  uint8_t Reserved[3];
  uint32_t OptionFlags;
} DriverData;

typedef struct InfoRequest {
  uint8_t* InfoBuffer;
  uint16_t InfoBufferSize;  // in and out
  uint16_t Reserved;
} InfoRequest;

enum { DriverInfoSize = 36, DriverInfoMarker = 7 };

typedef struct OpenParameters {
  const char* PrimaryServer;   // 65-byte entry, never null
  const char* ServerListData;  // 15 consecutive 65-byte entries, or null
  uint16_t Reserved0;
  uint16_t ReceiveTimeout;  // milliseconds
  uint16_t Reserved1;
  uint16_t Reserved2;
  uint8_t ConnectionSettings[4712];
  uint8_t ConnectionSettingsTail[264];
  uint32_t ConnectionMode;
  char ConnectionModeText[1600];
  uint32_t Reserved3;
  uint16_t PreferDnsAddresses;  // bit 0
  uint16_t Reserved4;
} OpenParameters;

enum {
  EnumKindServerOrApp = 2,
  EnumKindDiscSession = 12,
  EnumKindServerFarm = 13,
  EnumFlagApps = 0x20,
};

typedef int32_t (*BatchCallbackProc)(uint32_t arg, uint32_t* listClass);

typedef struct EnumRequest {
  char* Result;           // NameList handed back
  uint32_t ResultLength;  // bytes, final NUL included
  uint16_t Kind;
  uint8_t Flags;
  uint8_t Reserved0;
  const char* ClientName;  // kind 12 only
  uint32_t Reserved1;
  BatchCallbackProc BatchCallback;
  uint32_t BatchCallbackArg;
} EnumRequest;

typedef uint32_t (*LoadProc)(LoadContext* context);
typedef uint32_t (*UnloadProc)(DriverData* data, LoadContext* context);
typedef uint32_t (*OpenProc)(DriverData* data, const OpenParameters* parameters, uint16_t* size);
typedef uint32_t (*CloseProc)(DriverData* data);
typedef uint32_t (*GetInfoProc)(DriverData* data, InfoRequest* request, uint16_t* size);
typedef uint32_t (*NoOperationProc)(void);
typedef uint32_t (*EnumerateProc)(DriverData* data, EnumRequest* request, uint16_t* size);
typedef uint32_t (*UnsupportedRequestProc)(DriverData* data, uint32_t unused1, uint32_t unused2);
typedef uint32_t (*FreeResultProc)(DriverData* data, EnumRequest* request);

// Same layout as an array of nine procedure pointers.
typedef struct XmlenumProcedureTable {
  LoadProc Load;
  UnloadProc Unload;
  OpenProc Open;
  CloseProc Close;
  GetInfoProc GetInfo;
  NoOperationProc NoOperation;
  EnumerateProc Enumerate;
  UnsupportedRequestProc UnsupportedRequest;
  FreeResultProc FreeResult;
} XmlenumProcedureTable;

enum { ProcedureCount = 9 };

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(LoadContext, ProcedureCount) == 4, "LoadContext");
static_assert(offsetof(LoadContext, ProcedureTable) == 8, "LoadContext");
static_assert(offsetof(LoadContext, DriverDataPointer) == 12, "LoadContext");
static_assert(offsetof(LoadContext, HostServicesPointer) == 36, "LoadContext");
static_assert(sizeof(LoadContext) == 40, "LoadContext");
static_assert(offsetof(DriverData, Opened) == 0, "DriverData");
static_assert(offsetof(DriverData, OptionFlags) == 4, "DriverData");
static_assert(sizeof(DriverData) == 8, "DriverData");
static_assert(offsetof(InfoRequest, InfoBuffer) == 0, "InfoRequest");
static_assert(offsetof(InfoRequest, InfoBufferSize) == 4, "InfoRequest");
static_assert(sizeof(InfoRequest) == 8, "InfoRequest");
static_assert(offsetof(OpenParameters, PrimaryServer) == 0, "OpenParameters");
static_assert(offsetof(OpenParameters, ServerListData) == 4, "OpenParameters");
static_assert(offsetof(OpenParameters, ReceiveTimeout) == 10, "OpenParameters");
static_assert(offsetof(OpenParameters, ConnectionSettings) == 16, "OpenParameters");
static_assert(offsetof(OpenParameters, ConnectionSettingsTail) == 4728, "OpenParameters");
static_assert(offsetof(OpenParameters, ConnectionMode) == 4992, "OpenParameters");
static_assert(offsetof(OpenParameters, ConnectionModeText) == 4996, "OpenParameters");
static_assert(offsetof(OpenParameters, PreferDnsAddresses) == 6600, "OpenParameters");
static_assert(sizeof(OpenParameters) == 6604, "OpenParameters");
static_assert(offsetof(EnumRequest, Result) == 0, "EnumRequest");
static_assert(offsetof(EnumRequest, ResultLength) == 4, "EnumRequest");
static_assert(offsetof(EnumRequest, Kind) == 8, "EnumRequest");
static_assert(offsetof(EnumRequest, Flags) == 10, "EnumRequest");
static_assert(offsetof(EnumRequest, ClientName) == 12, "EnumRequest");
static_assert(offsetof(EnumRequest, BatchCallback) == 20, "EnumRequest");
static_assert(offsetof(EnumRequest, BatchCallbackArg) == 24, "EnumRequest");
static_assert(sizeof(EnumRequest) == 28, "EnumRequest");
static_assert(sizeof(XmlenumProcedureTable) == 36, "procedure table");
#endif

#endif  // XMLENUM_BOUNDARY_H

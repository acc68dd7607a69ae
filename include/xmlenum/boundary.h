// Records that cross the host boundary, and the driver's nine-slot procedure table.
//
// Layout. In a 32-bit build every record has the exact layout hosts expect
// (little-endian, 4-byte pointers, the offsets checked at the end of this file, in C11
// and C++ alike); elsewhere the same fields take their natural layout, so a host and
// the driver it loads must be built for the same word size. The driver touches only
// the fields named below; every other byte stays as the host put it.
//
// Calling. The library exports one symbol, Load; everything else is reached through
// the table Load hands out. The host calls Load, Open, any number of Enumerate (each
// list given back with FreeResult), Close, Unload; GetInfo and NoOperation may come at
// any time after Load. The driver creates no thread and takes no lock: the host calls
// one procedure at a time, and each runs to completion on the calling thread. Enumerate
// blocks that thread while it waits for the service, polling with 10 ms pauses through
// the host's QDXOS library, for up to about ReceiveTimeout milliseconds for the first
// bytes of an answer and about 60 seconds (or ten times ReceiveTimeout, if longer)
// between later bytes.
//
// Text. Every text that crosses the boundary (server entries, the client name, the
// names of a NameList) is 8-bit and NUL-terminated, in the process's ANSI code page.
// The POSIX build takes code page 1252 unless the environment variable XMLENUM_ACP
// holds the number of another.
//
// Results. Every procedure returns a 32-bit result code, 0 for success; the codes and
// their names are in xmlenum/result_codes.h.
#ifndef XMLENUM_BOUNDARY_H
#define XMLENUM_BOUNDARY_H

#include <stddef.h>
#include <stdint.h>

#include "xmlenum/host_libraries.h"

#ifdef __cplusplus
extern "C" {
#endif

struct XmlenumProcedureTable;

// Owned by the host; passed to Load and again to Unload, and not kept by the driver
// (only the HostServicesPointer it holds is kept). 40 bytes in the 32-bit layout.
typedef struct LoadContext {
  uint32_t Reserved0;
  uint16_t ProcedureCount;  // out: 9 from Load, 0 from Unload
  uint16_t Reserved1;
  // out: the table from Load, null from Unload. Valid while the library is loaded.
  const struct XmlenumProcedureTable* ProcedureTable;
  // out: the driver's DriverData, the first argument of every procedure. Left as it
  // is by Unload.
  struct DriverData* DriverDataPointer;
  uint8_t Reserved2[20];
  // in: the host's HostServices table (xmlenum/host_libraries.h). The driver keeps the
  // pointer, binds its libraries through it in every Open and calls them until Close,
  // so the table and every library table it hands out must stay valid until Unload.
  const HostProc* HostServicesPointer;
} LoadContext;

// Bits of DriverData.OptionFlags; no other bit is ever set.
enum {
  // Open's ConnectionMode was nonzero: Enumerate asks PreEnumerationCheck before each
  // request, and server selection asks PreSelectionCheck and HostNameCheck. Once set,
  // only a new Load clears it.
  OptionConnectionMode = 1u,
  // Ask the service to name servers by DNS name instead of dotted address. Set again
  // by every Open that gets past ApplyConnectionSettings.
  OptionDnsAddresses = 2u,
};

// The driver's own block: one for the library, alive while it is loaded, cleared by
// every Load. Hosts may read it and never write it. 8 bytes.
typedef struct DriverData {
  uint8_t Opened;  // 1 from a successful Open until Close; 0 after Load
  uint8_t Reserved[3];
  uint32_t OptionFlags;  // OptionConnectionMode | OptionDnsAddresses, kept by Close
} DriverData;

// Owned by the host; passed to GetInfo. 8 bytes in the 32-bit layout.
typedef struct InfoRequest {
  uint8_t* InfoBuffer;      // in: where GetInfo writes the DriverInfo block
  uint16_t InfoBufferSize;  // in: the buffer's size in bytes; out: always DriverInfoSize
  uint16_t Reserved;
} InfoRequest;

// The DriverInfo block GetInfo writes at the start of InfoBuffer: the 16-bit
// little-endian value DriverInfoSize at offset 0 and the byte DriverInfoMarker at
// offset 3. Offsets 2 and 4 to 35 are not written.
enum { DriverInfoSize = 36, DriverInfoMarker = 7 };

// A server entry is a 65-byte field holding a NUL-terminated text of at most 64
// characters: a host name or a dotted IPv4 address, optionally followed by ':' and a
// decimal port (80 when none is given or it is 0); or "-----", a separator; or "!",
// which ends the list (the entries after it are not looked at). Open resolves the
// entries in order; empty ones and names that do not resolve are passed over. The
// first Enumerate after Open tries the others, each address of a name in turn, until
// one accepts the protocol negotiation, and later ones keep to that server.
enum { ServerEntrySize = 65, ServerListEntryCount = 15 };

// Owned by the host; passed to Open and read only during that call (the driver copies
// the server entries and the time-out). 6604 bytes in the 32-bit layout. The driver
// hands the addresses of ConnectionSettings, ConnectionSettingsTail and ConnectionMode
// to the host's ApplyConnectionSettings, which may write through them, so the record
// must be writable memory although Open takes it as const.
typedef struct OpenParameters {
  // The first directory server: one server entry, never null. It becomes entry 0 of
  // the server list. When its first byte is NUL, Open succeeds without preparing the
  // list.
  const char* PrimaryServer;
  // 15 consecutive server entries (975 bytes), or null to keep the entries of the
  // previous Open (empty before the first one). Entry 0 is replaced by PrimaryServer.
  const char* ServerListData;
  uint16_t Reserved0;
  // Milliseconds to wait for the first bytes of each answer (see the top of the file).
  uint16_t ReceiveTimeout;
  uint16_t Reserved1;
  uint16_t Reserved2;
  uint8_t ConnectionSettings[4712];     // not interpreted by the driver
  uint8_t ConnectionSettingsTail[264];  // not interpreted by the driver
  uint32_t ConnectionMode;              // read after ApplyConnectionSettings
  char ConnectionModeText[1600];        // read after it when ConnectionMode is nonzero
  uint32_t Reserved3;
  // Bit 0: prefer DNS names (OptionDnsAddresses). A nonzero ConnectionMode with an
  // empty ConnectionModeText or exactly "*" forces it on.
  uint16_t PreferDnsAddresses;
  uint16_t Reserved4;
} OpenParameters;

// EnumRequest.Kind and Flags, and the list each asks for.
enum {
  EnumKindServerOrApp = 2,   // the servers; the published applications with EnumFlagApps
  EnumKindDiscSession = 12,  // the disconnected sessions of ClientName
  EnumKindServerFarm = 13,   // the server farms
  EnumFlagApps = 0x20,       // read for EnumKindServerOrApp only
};

// The list class a BatchCallback receives, through its second argument.
enum { ListClassServers = 1, ListClassApplications = 2 };

// Host code called during Enumerate of the servers or the applications, on the
// calling thread, once for each buffer of the answer that has been walked (before each
// further receive): arg is BatchCallbackArg, *listClass holds the list class. Its
// result is ignored. It must not call the driver.
typedef int32_t(XMLENUM_CALL* BatchCallbackProc)(uint32_t arg, uint32_t* listClass);

// Owned by the host; passed to Enumerate, and to FreeResult for the list it received.
// 28 bytes in the 32-bit layout.
//
// A NameList is one heap block of the driver's: the names in the order of the answer,
// each NUL-terminated, then one more NUL. The names A and XY give A\0XY\0\0 with
// ResultLength 6; an empty list is \0\0 with ResultLength 2. A name of a disconnected
// session is prefixed "1:" for an application and "2:" for a server. The block may be
// larger than ResultLength; a list that would pass 0xFFFFFF bytes fails with
// ResultNoMemory. It belongs to the host from the end of a successful Enumerate until
// the host gives it back with FreeResult, which must happen before Unload, and may
// outlive Close. Never free it yourself.
typedef struct EnumRequest {
  // in: null, or a writable byte that a failed Enumerate sets to NUL (so never leave a
  // list already given back here); out: the NameList on success.
  char* Result;
  uint32_t ResultLength;  // out: bytes of the NameList, its final NUL included; 0 on failure
  uint16_t Kind;          // in: EnumKind*
  uint8_t Flags;          // in: EnumFlagApps
  uint8_t Reserved0;
  const char* ClientName;  // in: for EnumKindDiscSession only, then never null
  uint32_t Reserved1;
  BatchCallbackProc BatchCallback;  // in: null, or called as described above
  uint32_t BatchCallbackArg;        // in: passed to BatchCallback
} EnumRequest;

// Slot 0. Clears DriverData, keeps HostServicesPointer, stores 9, the table and the
// DriverData pointer in the context. May be called again. Returns 0.
typedef uint32_t(XMLENUM_CALL* LoadProc)(LoadContext* context);
// Slot 1. Stores 0 in ProcedureCount and null in ProcedureTable; the driver's state
// stays as it is. Returns 0. Close first, and give back every NameList.
typedef uint32_t(XMLENUM_CALL* UnloadProc)(DriverData* data, LoadContext* context);
// Slot 2. Stores sizeof(OpenParameters) (6604) in *size first, on every call. Binds the
// six host libraries, copies the configuration, asks ApplyConnectionSettings, starts
// the socket system, makes a socket and resolves the server list. Returns 0 (Opened
// becomes 1), ResultAlreadyOpen (nothing else done), ResultFailed (a library could not
// be bound), ResultOpenNoSocket, ResultOpenSocketRefused, ResultOpenNoMemory, or the
// nonzero answer of ApplyConnectionSettings unchanged. A failed Open undoes nothing;
// Open may be called again, or Close.
typedef uint32_t(XMLENUM_CALL* OpenProc)(DriverData* data, const OpenParameters* parameters,
                                         uint16_t* size);
// Slot 3. Closes the socket, releases the resolved addresses, stops the socket
// system; Opened becomes 0. Also on a driver that is not open. Returns 0.
typedef uint32_t(XMLENUM_CALL* CloseProc)(DriverData* data);
// Slot 4. Stores sizeof(InfoRequest) (8) in *size first, and DriverInfoSize in
// InfoBufferSize. A buffer smaller than DriverInfoSize: ResultBufferTooSmall, the
// buffer untouched. Otherwise writes the DriverInfo block and returns 0. Any time
// after Load.
typedef uint32_t(XMLENUM_CALL* GetInfoProc)(DriverData* data, InfoRequest* request, uint16_t* size);
// Slot 5. Does nothing; returns 0.
typedef uint32_t(XMLENUM_CALL* NoOperationProc)(void);
// Slot 6. Not open: ResultNotOpen, nothing written. With OptionConnectionMode and a
// PreEnumerationCheck answering 0: 1304, nothing written. Otherwise stores
// sizeof(EnumRequest) (28) in *size, negotiates with the service on the first call
// after Open, and asks for the list of Kind and Flags. On success Result and
// ResultLength hold the NameList, returned 0. On failure: a result code,
// ResultLength 0 (kept for ResultBufferTooSmall), and a NUL written at Result when it
// is not null.
typedef uint32_t(XMLENUM_CALL* EnumerateProc)(DriverData* data, EnumRequest* request,
                                              uint16_t* size);
// Slot 7. ResultNotOpen when not open, ResultFailed otherwise; changes nothing.
typedef uint32_t(XMLENUM_CALL* UnsupportedRequestProc)(DriverData* data, uint32_t unused1,
                                                       uint32_t unused2);
// Slot 8. Gives back the NameList at Result: ResultNoList when Result is null, else 0.
// Leaves Result as it is, so clear it before the record is used again; call it once
// per list. Does not look at Opened.
typedef uint32_t(XMLENUM_CALL* FreeResultProc)(DriverData* data, EnumRequest* request);

// Same layout as an array of nine procedure pointers. Owned by the driver, valid while
// the library is loaded.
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

// The name of the one exported symbol, a LoadProc.
#define XMLENUM_LOAD_SYMBOL "Load"

#ifdef __cplusplus
}  // extern "C"
#endif

// The 32-bit layout, checked wherever pointers are 4 bytes.
#if UINTPTR_MAX == 0xFFFFFFFFu
#if defined(__cplusplus)
#define XMLENUM_LAYOUT_ASSERT(condition, what) static_assert(condition, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define XMLENUM_LAYOUT_ASSERT(condition, what) _Static_assert(condition, what)
#endif
#endif

#ifdef XMLENUM_LAYOUT_ASSERT
XMLENUM_LAYOUT_ASSERT(offsetof(LoadContext, ProcedureCount) == 4, "LoadContext");
XMLENUM_LAYOUT_ASSERT(offsetof(LoadContext, ProcedureTable) == 8, "LoadContext");
XMLENUM_LAYOUT_ASSERT(offsetof(LoadContext, DriverDataPointer) == 12, "LoadContext");
XMLENUM_LAYOUT_ASSERT(offsetof(LoadContext, HostServicesPointer) == 36, "LoadContext");
XMLENUM_LAYOUT_ASSERT(sizeof(LoadContext) == 40, "LoadContext");
XMLENUM_LAYOUT_ASSERT(offsetof(DriverData, Opened) == 0, "DriverData");
XMLENUM_LAYOUT_ASSERT(offsetof(DriverData, OptionFlags) == 4, "DriverData");
XMLENUM_LAYOUT_ASSERT(sizeof(DriverData) == 8, "DriverData");
XMLENUM_LAYOUT_ASSERT(offsetof(InfoRequest, InfoBuffer) == 0, "InfoRequest");
XMLENUM_LAYOUT_ASSERT(offsetof(InfoRequest, InfoBufferSize) == 4, "InfoRequest");
XMLENUM_LAYOUT_ASSERT(sizeof(InfoRequest) == 8, "InfoRequest");
XMLENUM_LAYOUT_ASSERT(offsetof(OpenParameters, PrimaryServer) == 0, "OpenParameters");
XMLENUM_LAYOUT_ASSERT(offsetof(OpenParameters, ServerListData) == 4, "OpenParameters");
XMLENUM_LAYOUT_ASSERT(offsetof(OpenParameters, ReceiveTimeout) == 10, "OpenParameters");
XMLENUM_LAYOUT_ASSERT(offsetof(OpenParameters, ConnectionSettings) == 16, "OpenParameters");
XMLENUM_LAYOUT_ASSERT(offsetof(OpenParameters, ConnectionSettingsTail) == 4728, "OpenParameters");
XMLENUM_LAYOUT_ASSERT(offsetof(OpenParameters, ConnectionMode) == 4992, "OpenParameters");
XMLENUM_LAYOUT_ASSERT(offsetof(OpenParameters, ConnectionModeText) == 4996, "OpenParameters");
XMLENUM_LAYOUT_ASSERT(offsetof(OpenParameters, PreferDnsAddresses) == 6600, "OpenParameters");
XMLENUM_LAYOUT_ASSERT(sizeof(OpenParameters) == 6604, "OpenParameters");
XMLENUM_LAYOUT_ASSERT(offsetof(EnumRequest, Result) == 0, "EnumRequest");
XMLENUM_LAYOUT_ASSERT(offsetof(EnumRequest, ResultLength) == 4, "EnumRequest");
XMLENUM_LAYOUT_ASSERT(offsetof(EnumRequest, Kind) == 8, "EnumRequest");
XMLENUM_LAYOUT_ASSERT(offsetof(EnumRequest, Flags) == 10, "EnumRequest");
XMLENUM_LAYOUT_ASSERT(offsetof(EnumRequest, ClientName) == 12, "EnumRequest");
XMLENUM_LAYOUT_ASSERT(offsetof(EnumRequest, BatchCallback) == 20, "EnumRequest");
XMLENUM_LAYOUT_ASSERT(offsetof(EnumRequest, BatchCallbackArg) == 24, "EnumRequest");
XMLENUM_LAYOUT_ASSERT(sizeof(EnumRequest) == 28, "EnumRequest");
XMLENUM_LAYOUT_ASSERT(sizeof(XmlenumProcedureTable) == 36, "procedure table");
#undef XMLENUM_LAYOUT_ASSERT
#endif

#endif  // XMLENUM_BOUNDARY_H

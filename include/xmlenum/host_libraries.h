// The host's service libraries as the driver sees them: tables of procedures indexed
// by slot number, bound by name through slot 2 of the host services table.
#ifndef XMLENUM_HOST_LIBRARIES_H
#define XMLENUM_HOST_LIBRARIES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A table slot; each slot is called through its own type below.
typedef void (*HostProc)(void);

// HostServices
enum { HostSlotBindLibrary = 2 };
typedef int32_t (*BindLibraryProc)(const char* name, int32_t reserved, const HostProc** table);

// Library names, in the order the driver binds them.
#define XMLENUM_LIB_LOG "QDXLOG"
#define XMLENUM_LIB_CLIB "QDXCLIB"
#define XMLENUM_LIB_OS "QDXOS"
#define XMLENUM_LIB_MEM "QDXMEM"
#define XMLENUM_LIB_PATH "QDXPATH"
#define XMLENUM_LIB_ASOCK "QDXASOCK"

// OsServiceTable (QDXOS)
enum { OsSlotSleepMilliseconds = 11, OsSlotCount = 12 };
typedef void (*SleepMillisecondsProc)(int32_t milliseconds);

// AsyncSocketTable (QDXASOCK)
enum {
  SockSlotProbeSocketType = 13,
  SockSlotCreateSocket = 15,
  SockSlotConnectSocket = 16,
  SockSlotSendSocket = 18,
  SockSlotReceiveSocket = 20,
  SockSlotCloseSocket = 22,
  SockSlotAddressToName = 24,
  SockSlotGetSystemSocket = 25,
  SockSlotApplyConnectionSettings = 34,
  SockSlotGetLastSocketError = 35,
  SockSlotPreEnumerationCheck = 37,
  SockSlotPreSelectionCheck = 38,
  SockSlotSubmitHostName = 39,
  SockSlotHostNameCheck = 40,
  SockSlotCount = 41,
};

typedef int32_t (*ProbeSocketTypeProc)(int32_t family, int32_t type, int32_t protocol);
typedef int32_t (*CreateSocketProc)(int32_t family, int32_t type, int32_t protocol);
typedef int32_t (*ConnectSocketProc)(int32_t socket, const void* address, int32_t length);
typedef int32_t (*SendSocketProc)(int32_t socket, const void* data, int32_t length, int32_t flags);
typedef int32_t (*ReceiveSocketProc)(int32_t socket, void* buffer, int32_t size, int32_t flags,
                                     int32_t reserved);
typedef int32_t (*CloseSocketProc)(int32_t socket);
typedef const char* (*AddressToNameProc)(const uint8_t* address4);
typedef int32_t (*GetSystemSocketProc)(int32_t socket);
typedef int32_t (*ApplyConnectionSettingsProc)(void* settings, uint32_t* connectionMode,
                                               const HostProc* pathTable, void* settingsTail,
                                               int32_t reserved);
typedef int32_t (*GetLastSocketErrorProc)(void);
typedef int32_t (*PreEnumerationCheckProc)(void);
typedef void* (*PreSelectionCheckProc)(void);
typedef int32_t (*SubmitHostNameProc)(const char* hostName);
typedef int32_t (*HostNameCheckProc)(void);

// Last-error value meaning "no data yet".
enum { SocketErrorWouldBlock = 10035 };

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // XMLENUM_HOST_LIBRARIES_H

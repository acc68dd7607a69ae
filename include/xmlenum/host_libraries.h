// The host's service libraries as the driver sees them: tables of procedures indexed
// by slot number, bound by name through slot 2 of the host services table.
//
// A host lends them: it passes its HostServices table to Load, and every Open binds
// the six libraries through it. The tables, and everything they hand the driver, must
// stay valid until Unload. Only the slots named here are called (a table needs no
// entries below or between them); every procedure uses the platform's default C
// calling convention and is called on the host's own thread, during the driver
// procedure that needs it, never from elsewhere. Numbers are 32-bit; -1 has all bits
// set.
#ifndef XMLENUM_HOST_LIBRARIES_H
#define XMLENUM_HOST_LIBRARIES_H

#include <stdint.h>

// The calling convention of every procedure in these headers: the C convention,
// stated for 32-bit Windows, where a host's compiler may default to another. A host
// declares the procedures it hands the driver with it.
#ifndef XMLENUM_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define XMLENUM_CALL __cdecl
#else
#define XMLENUM_CALL
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A table slot; each slot is called through its own type below.
typedef void(XMLENUM_CALL* HostProc)(void);

// HostServices, slot 2. Open calls it for each library name below, in that order,
// with 0 and the place to store the library's table. Its answer is not examined: a
// table left null makes Open fail with ResultFailed.
enum { HostSlotBindLibrary = 2 };
typedef int32_t(XMLENUM_CALL* BindLibraryProc)(const char* name, int32_t reserved,
                                               const HostProc** table);

// Library names, in the order the driver binds them. QDXLOG, QDXCLIB, QDXMEM and
// QDXPATH are bound but never called; the QDXPATH table is only passed on to
// ApplyConnectionSettings.
#define XMLENUM_LIB_LOG "QDXLOG"
#define XMLENUM_LIB_CLIB "QDXCLIB"
#define XMLENUM_LIB_OS "QDXOS"
#define XMLENUM_LIB_MEM "QDXMEM"
#define XMLENUM_LIB_PATH "QDXPATH"
#define XMLENUM_LIB_ASOCK "QDXASOCK"

// OsServiceTable (QDXOS)
enum { OsSlotSleepMilliseconds = 11, OsSlotCount = 12 };
// The pause between two receives that would block, always 10 ms. The driver counts
// pauses to time out, so the pause may end early when one of the host's sockets has
// data, but should not end early otherwise.
typedef void(XMLENUM_CALL* SleepMillisecondsProc)(int32_t milliseconds);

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

// Slot 13: called with 2, 2, 17 (IPv4 datagram) only when Open's first socket could
// not be made; nonzero makes Open answer ResultOpenSocketRefused, zero
// ResultOpenNoSocket.
typedef int32_t(XMLENUM_CALL* ProbeSocketTypeProc)(int32_t family, int32_t type, int32_t protocol);
// Slot 15: called with 2, 1, 6 (IPv4, stream, TCP). A socket handle of the host's, or
// -1 on failure.
typedef int32_t(XMLENUM_CALL* CreateSocketProc)(int32_t family, int32_t type, int32_t protocol);
// Slot 16: connects to a 16-byte IPv4 socket address (16-bit family 2, then the port
// and the address in network byte order, then 8 zero bytes); length is 16. Called
// while the socket is still blocking, so it may wait for the connection. -1 on
// failure, anything else is success; GetLastSocketError is read after it either way.
typedef int32_t(XMLENUM_CALL* ConnectSocketProc)(int32_t socket, const void* address,
                                                 int32_t length);
// Slot 18: flags 0. The number of bytes accepted, from 1 to length (the driver hands
// on the rest), or -1 on failure. A send is never retried on would-block: it must
// accept at least one byte or fail. A failure on a connection kept from an earlier
// request makes the driver connect anew and resend once.
typedef int32_t(XMLENUM_CALL* SendSocketProc)(int32_t socket, const void* data, int32_t length,
                                              int32_t flags);
// Slot 20: flags and reserved 0. The number of bytes received (at most size), 0 when
// the peer has closed the connection, or -1 on failure. The socket is non-blocking by
// then: with no data yet the answer is -1 and GetLastSocketError answers
// SocketErrorWouldBlock, after which the driver pauses through QDXOS and asks again,
// within its time-out.
typedef int32_t(XMLENUM_CALL* ReceiveSocketProc)(int32_t socket, void* buffer, int32_t size,
                                                 int32_t flags, int32_t reserved);
// Slot 22: closes a socket from slot 15; the handle is not used again.
typedef int32_t(XMLENUM_CALL* CloseSocketProc)(int32_t socket);
// Slot 24: the name the host knows for a 4-byte IPv4 address (network order), for the
// Host header, or null for the dotted address. Read at once; it need only stay valid
// until the next call.
typedef const char*(XMLENUM_CALL* AddressToNameProc)(const uint8_t* address4);
// Slot 25: the operating system's socket behind a host socket, asked after each
// connect. The driver switches it to non-blocking mode and uses it for nothing else.
typedef int32_t(XMLENUM_CALL* GetSystemSocketProc)(int32_t socket);
// Slot 34: called by Open with the record's ConnectionSettings, the place of its
// ConnectionMode (ConnectionModeText follows it), the QDXPATH table, its
// ConnectionSettingsTail, and 0. It may rewrite those fields. 0 lets Open go on; any
// other value is returned by Open unchanged.
typedef int32_t(XMLENUM_CALL* ApplyConnectionSettingsProc)(void* settings, uint32_t* connectionMode,
                                                           const HostProc* pathTable,
                                                           void* settingsTail, int32_t reserved);
// Slot 35: the code of the last socket failure. SocketErrorWouldBlock means no data
// yet. Codes of 1000000 and above are the library's own and reach the host through
// Enumerate in the ResultSocketError ranges; any other code becomes ResultFailed.
typedef int32_t(XMLENUM_CALL* GetLastSocketErrorProc)(void);
// Slot 37: asked before each Enumerate when OptionConnectionMode is set; zero refuses
// the request (Enumerate answers 1304).
typedef int32_t(XMLENUM_CALL* PreEnumerationCheckProc)(void);
// Slot 38: asked before each attempt to negotiate with a server when
// OptionConnectionMode is set. Null, with OptionDnsAddresses set and HostNameCheck
// answering 0, refuses the server (ResultSelectionRefused); non-null lets it go on.
typedef void*(XMLENUM_CALL* PreSelectionCheckProc)(void);
// Slot 39: called when HostNameCheck answered 0, with the host name of the server
// about to be tried, or of the server the service named, without its port;
// NUL-terminated, valid only during the call. Its answer is not used.
typedef int32_t(XMLENUM_CALL* SubmitHostNameProc)(const char* hostName);
// Slot 40: zero or nonzero. Asked before each attempt to negotiate with a server and,
// with OptionConnectionMode, when the service names a server (zero: that name goes to
// SubmitHostName); also beside slot 38, and after the service named a server by dotted
// address while both option bits are set (zero refuses it: ResultSelectionRefused).
typedef int32_t(XMLENUM_CALL* HostNameCheckProc)(void);

// Last-error value meaning "no data yet".
enum { SocketErrorWouldBlock = 10035 };

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // XMLENUM_HOST_LIBRARIES_H

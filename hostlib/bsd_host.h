// Host libraries over real BSD sockets, as a host lends them to the driver: the
// socket table (QDXASOCK), the pause (QDXOS), empty tables for the libraries the
// driver binds but never calls, and the binder that hands them out by name. A C++
// face of xmlenum/hostlib.h: both work on the same process-wide state, kept by
// socket_slots.cpp (sockets, names, checks, bounds), attempts.cpp (the record and the
// trace) and tls_glue.cpp (the TLS context).
#ifndef XMLENUM_HOSTLIB_BSD_HOST_H
#define XMLENUM_HOSTLIB_BSD_HOST_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "xmlenum/host_libraries.h"
#include "xmlenum/hostlib.h"

namespace xmlenum::hostlib {

// QDXASOCK: slots 13 to 40 over BSD sockets. GetLastSocketError answers Windows
// Sockets numbers (10035 would block, 10061 refused, ...).
const HostProc* SocketTable();
// QDXOS: slot 11 waits up to the asked time but returns as soon as the awaited
// socket is readable, and at once while received or decrypted bytes wait.
const HostProc* OsTable();
// A table for QDXLOG, QDXCLIB, QDXMEM and QDXPATH: real, with no procedures in use.
const HostProc* EmptyTable();
// HostServices: slot 2 binds the six libraries by name (unknown names get no table).
const HostProc* HostServicesTable();

// AddressToName answers this name for the address (4 bytes, network order).
void RememberName(const uint8_t address[4], const std::string& name);
void ForgetNames();

// Answers of the host's checks (slots 37, 38, 40: allow by default; slot 34: 0).
struct Policy {
  int32_t applyConnectionSettings = 0;
  bool allowEnumeration = true;  // slot 37 nonzero
  bool allowSelection = true;    // slot 38 non-null
  bool hostNameCheck = true;     // slot 40 nonzero
};
void SetPolicy(const Policy& policy);

// Traces every call the driver makes (connections and their peers, bytes sent and
// received, pauses) to the stream, or stops tracing when null.
void SetTrace(std::FILE* stream);

// Past `milliseconds` from now connect, send and receive fail with 10060; 0: no bound.
void SetMaxTime(uint32_t milliseconds);

// What the host knows of the last socket failure, for a user ("connection to
// 127.0.0.1:8080 refused"); empty when none.
std::string LastFailureText();

// The peer ("127.0.0.1:8080") whose answer was still awaited when the last receive
// would block; empty once data arrived or a connection was made since.
std::string StalledPeer();

// The attempts of the current run, oldest first (see xmlenum_host_attempt).
std::vector<XmlenumHostAttempt> Attempts();

// Closes every socket the host still holds (after Close, or when a host gives up).
void CloseAllSockets();

}  // namespace xmlenum::hostlib

#endif  // XMLENUM_HOSTLIB_BSD_HOST_H

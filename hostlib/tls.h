// TLS under the socket table: a client context, the handshake with verification,
// and non-blocking reads and writes through the session. Built over OpenSSL when
// it is there; otherwise every call reports that TLS is missing.
#ifndef XMLENUM_HOSTLIB_TLS_H
#define XMLENUM_HOSTLIB_TLS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "xmlenum/hostlib.h"

namespace xmlenum::hostlib::tls {

struct Context;
struct Session;

bool Available();

// A client context: TLS 1.2 at least, the system's CA store or `caFile`, peer
// verification unless `insecure`. Null with *error when it cannot be made.
Context* NewContext(const char* caFile, bool insecure, std::string* error);
void FreeContext(Context* context);

struct Handshake {
  XmlenumHostTls result = XMLENUM_HOST_TLS_OFF;
  std::string protocol;
  std::string cipher;
  std::string subject;
  std::string checkedAs;  // the name, or the dotted address, verified; empty when insecure
  std::string detail;     // the TLS library's words on a failure
  std::string plainHead;  // the first bytes, when the peer did not answer in TLS
  int sysError = 0;       // errno when the socket itself failed
};

// Runs the handshake on the connected socket `fd` within `limitMs`. `name` (may be
// null) is sent as SNI and verified; without it the certificate is verified
// against `address` (4 bytes, network order). The session, or null with *out
// saying why.
Session* Connect(Context* context, int fd, const uint8_t address[4], const char* name, int limitMs,
                 Handshake* out);

enum class Io { kOk, kWouldBlock, kClosed, kSysError, kTlsError };

// One non-blocking read: kWouldBlock when nothing is decrypted yet (a read that
// needs a write waits briefly for the socket to take it).
Io Read(Session* session, void* buffer, size_t size, size_t* got, int* sysError,
        std::string* detail);
// Writes all of `data`, waiting up to `limitMs` whenever the session wants the
// socket readable or writable.
Io Write(Session* session, const void* data, size_t size, int limitMs, size_t* written,
         int* sysError, std::string* detail);
// True when decrypted bytes wait in the session.
bool Pending(Session* session);
// Sends close_notify unless the session failed, and frees it.
void Close(Session* session);

}  // namespace xmlenum::hostlib::tls

#endif  // XMLENUM_HOSTLIB_TLS_H

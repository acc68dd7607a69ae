// TLS between the socket table and the session layer (tls.h): the client context of
// the run, the handshake on a new connection and the session's reads and writes,
// each put on the record of attempts as it happens. This file owns the context.
#ifndef XMLENUM_HOSTLIB_TLS_GLUE_H
#define XMLENUM_HOSTLIB_TLS_GLUE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "hostlib/tls.h"
#include "xmlenum/hostlib.h"

namespace xmlenum::hostlib::tls_glue {

// Makes the context a run asks for (none when `on` is false) and, once that worked,
// calls `beforeSwitch` and puts it in place of the last one. False with *error (and
// nothing changed) when the context cannot be made.
bool Setup(bool on, const char* caFile, bool insecure, const std::function<void()>& beforeSwitch,
           std::string* error);
// True while the run's connections are TLS.
bool On();

struct Connected {
  tls::Session* session = nullptr;  // null when the handshake failed
  bool pastDeadline = false;        // it timed out because the overall bound cut it short
  int error = 0;                    // errno-style cause of a failure, for the socket table
  bool socketFailed = false;        // `error` came from the socket itself
  std::string failure;              // the failure in words, unless the socket failed
};
// The handshake on a connected socket, verified against `name` (may be null) or the
// address. What it found is on the attempt's record; ending the attempt on a failure
// is the caller's.
Connected Handshake(uint64_t attempt, int32_t socket, const std::string& peer,
                    const uint8_t address[4], const char* name, int limitMs, bool cutByDeadline);

// Results of Send and Receive as the socket's own would be: bytes, 0 for the peer's
// close (Receive), or -1 with errno-style *error; a failure of the session itself is
// -1 with *tlsFailed set and the TLS library's words in *detail.
long Send(tls::Session* session, const void* data, size_t size, int limitMs, int* error,
          bool* tlsFailed, std::string* detail);
long Receive(tls::Session* session, void* buffer, size_t size, int* error, bool* tlsFailed,
             std::string* detail);

// A short word for a handshake's result ("name mismatch", ...).
const char* Words(XmlenumHostTls result);

}  // namespace xmlenum::hostlib::tls_glue

#endif  // XMLENUM_HOSTLIB_TLS_GLUE_H

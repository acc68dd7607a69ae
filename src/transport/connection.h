// The one keep-alive connection to the current directory server: sending a POST
// request and receiving its answer through one 4096-byte buffer.
#ifndef XMLENUM_TRANSPORT_CONNECTION_H
#define XMLENUM_TRANSPORT_CONNECTION_H

#include <cstdint>

#include "host/address.h"
#include "host/codes.h"
#include "host/host.h"

namespace xmlenum {

constexpr uint32_t kTransportBufferSize = 4096;
constexpr uint32_t kHostTextSize = 261;

struct ResponseHead {
  int32_t contentLength;  // -1 for none, and for a chunked answer
  uint32_t chunked;
  uint16_t statusCode;
};

// The connection's state; its definition (connection_state.h) is the transport's own
// and the driver's, which holds it. Everyone else calls the verbs below.
struct ConnectionState;

// Load-time values: no socket, a connect before the first send, no error on record.
void InitConnectionState(ConnectionState& c);

// Settings Open takes from the host and the system.
void SetReceiveTimeout(ConnectionState& c, uint16_t milliseconds);
void SetWindows95(ConnectionState& c, bool windows95);

// Forgets any recorded socket error, so the next one is recorded.
void ClearSocketError(ConnectionState& c);
// The first recorded socket error, 0 while none is.
int32_t FirstSocketError(const ConnectionState& c);

// Closes any socket of the connection and creates a fresh one: ok or kCodeNoSocket.
Code ResetSocket(ConnectionState& c, const Services& sv);

// Closes any socket of the connection; the next request connects first (Close).
void CloseConnection(ConnectionState& c, const Services& sv);

// After an exchange that ends in a kept connection: ok while the connection still
// answers (bytes waiting, or would-block twice); else a fresh socket, ok or
// kCodeNoSocket. Bytes waiting on it are discarded.
Code ConnectionCheck(ConnectionState& c, const Services& sv);

// Sends one POST request with the given body: ok, kCodeFailed, kCodeNoSocket or a
// socket code. A request that does not fit the transport buffer is refused with
// kCodeFailed before any send.
Code SendRequest(ConnectionState& c, const Services& sv, ResolvedAddress& address, const char* body,
                 int32_t length);

// Replaces the socket, connects to requestAddress and sends the last request's bytes
// (still in TransportBuffer) once more: ok, kCodeFailed, kCodeNoSocket or a socket code.
Code ResendRequest(ConnectionState& c, const Services& sv);

// Receives exactly length bytes within the wait limit: ok, kCodeFailed, kCodeTimedOut
// or a socket code.
Code ReceiveExact(ConnectionState& c, const Services& sv, char* destination, int32_t length,
                  int firstRead);
// Reads a status line and header block into head; body bytes that came with it stay
// at the start of the buffer. ok, kCodeFailed, kCodeTimedOut or a socket code.
Code ReadResponseHead(ConnectionState& c, const Services& sv, ResponseHead& head, int firstRead);

// Hands out the next piece of the answer's body, NUL-terminated, at most size - 1
// bytes; a count of 0 means the body is over. ok, kCodeFailed, kCodeTimedOut, a socket
// code, or kCodeUnusableAnswer when the piece holds a byte of 0. The destination lies
// outside the connection's own buffer.
Code ReceiveBody(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                 uint32_t* count);

// Reads the rest of the answer's body and throws it away in the connection's own
// buffer, so that a kept connection starts its next answer clean; a body that does not
// end within a bounded number of deliveries costs the socket instead (ResetSocket):
// ok or kCodeNoSocket.
Code DrainBody(ConnectionState& c, const Services& sv);

}  // namespace xmlenum

#endif  // XMLENUM_TRANSPORT_CONNECTION_H

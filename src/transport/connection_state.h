// The definition of ConnectionState: seen by the transport, which alone writes it, and
// by the driver, which holds it. Every other layer has only its name and its verbs
// (connection.h).
#ifndef XMLENUM_TRANSPORT_CONNECTION_STATE_H
#define XMLENUM_TRANSPORT_CONNECTION_STATE_H

#include <cstdint>

#include "host/address.h"
#include "transport/connection.h"
#include "transport/http_scan.h"

namespace xmlenum {

struct ConnectionState {
  int32_t socket;
  int32_t systemSocket;
  uint32_t mustConnect;
  int32_t firstSocketError;
  uint32_t isWindows95;
  uint16_t receiveTimeout;
  uint32_t responseInProgress;
  uint32_t bufferFill;  // valid bytes at the start of transportBuffer
  ResponseHead head;
  BodyFraming body;  // where the delivery of a 200 answer's body stands
  // 1 once an answer left the connection unusable (a chunked body whose end could not
  // be read cleanly, or a head saying "Connection: close"): the next SendRequest starts
  // on a fresh socket.
  uint32_t replaceSocket;
  // 1 from a request's send until the socket is replaced: the answer is awaited on it.
  // A kept connection whose answer was not received to its end would hand the rest of
  // that answer to the next request, so SendRequest then starts on a fresh socket.
  uint32_t requestSent;
  // 1 while the last request went out on a reused connection and no byte of its answer
  // has arrived: its bytes are still the first requestLength of TransportBuffer, and a
  // close before the answer may send them once more to requestAddress.
  uint32_t mayResend;
  uint32_t requestLength;
  ResolvedAddress requestAddress;
  char hostText[kHostTextSize];
  char transportBuffer[kTransportBufferSize];
};

// Records a socket error unless an earlier one is on record.
inline void RecordSocketError(ConnectionState& c, int32_t error) {
  if (c.firstSocketError == -1) c.firstSocketError = error;
}

}  // namespace xmlenum

#endif  // XMLENUM_TRANSPORT_CONNECTION_STATE_H

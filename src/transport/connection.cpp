// The connection's socket and the sending of one POST request.
#include "transport/connection.h"

#include <cstring>

#include "platform/text.h"
#include "transport/connection_state.h"
#include "transport/transport_internal.h"

namespace xmlenum {

namespace {

constexpr char kRequestLine[] = "POST /scripts/Qalmo.dll HTTP/1.1\r\n";
constexpr char kContentType[] = "Content-type: text/xml\r\n";
constexpr char kConnection[] = "Connection: Keep-Alive\r\n";
constexpr char kEndOfHead[] = "\r\n";

// "a.b.c.d:port"; at most 21 bytes and its NUL, so it always fits HostText.
void WriteDottedHost(char* out, const ResolvedAddress& a) {
  TextBuilder b(out, kHostTextSize);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) b.Append('.');
    b.AppendDecimal(a.address[i]);
  }
  b.Append(':');
  b.AppendDecimal(PortOf(a));
  b.Terminate();
}

// A name too long for HostText falls back to the dotted quad, which names the same
// server, rather than sending a cut name.
void BuildHostText(ConnectionState& c, const Services& sv, const ResolvedAddress& a) {
  if (const char* name = sv.sockets.AddressToName(a.address)) {
    size_t nameLength = 0;
    while (nameLength < kHostTextSize && name[nameLength] != '\0') ++nameLength;
    TextBuilder b(c.hostText, kHostTextSize);
    b.Append(name, nameLength);
    b.Append(':');
    b.AppendDecimal(PortOf(a));
    if (b.Terminate()) return;
  }
  WriteDottedHost(c.hostText, a);
}

// The whole request in TransportBuffer; 0 when it does not fit.
size_t BuildRequest(ConnectionState& c, const char* body, int32_t length) {
  TextBuilder b(c.transportBuffer, kTransportBufferSize);
  b.Append(kRequestLine);
  b.Append(kContentType);
  b.Append("Host: ");
  b.Append(c.hostText);
  b.Append("\r\nContent-Length: ");
  b.AppendDecimal(static_cast<uint32_t>(length));
  b.Append("\r\n");
  b.Append(kConnection);
  b.Append(kEndOfHead);
  if (length > 0) b.Append(body, static_cast<size_t>(length));
  return b.ok ? b.used : 0;
}

Code Connect(ConnectionState& c, const Services& sv, const ResolvedAddress& address) {
  int32_t r = sv.sockets.Connect(c.socket, &address);
  if (r == -1 && c.isWindows95 != 0) {
    // A reset that made no socket leaves nothing to connect or to ask about.
    ResetSocket(c, sv);
    r = c.socket == -1 ? -1 : sv.sockets.Connect(c.socket, &address);
  }
  int32_t error = sv.sockets.LastError();
  c.systemSocket = c.socket == -1 ? -1 : sv.sockets.GetSystemSocket(c.socket);
  if (r == -1) {
    RecordSocketError(c, error);
    ForgetSocket(c, sv);
    return SocketFailure(error);
  }
  if (sv.platform->SetNonBlocking(c.systemSocket) == -1) {
    RecordSocketError(c, sv.sockets.LastError());
    ForgetSocket(c, sv);
    return kCodeFailed;
  }
  c.mustConnect = 0;
  return kCodeOk;
}

// A send answer below 1 counts as a failure: 0 bytes would otherwise repeat forever.
int32_t SendPart(ConnectionState& c, const Services& sv, size_t offset, size_t total) {
  int32_t n =
      sv.sockets.Send(c.socket, c.transportBuffer + offset, static_cast<int32_t>(total - offset));
  if (n < 1) return -1;
  return static_cast<size_t>(n) > total - offset ? static_cast<int32_t>(total - offset) : n;
}

// Hands the first total bytes of TransportBuffer to the socket: ok, kCodeFailed or a
// socket code.
// A failure on a reused connection records nothing and sets *reusedFailed; the caller
// replaces the connection.
Code SendBuffer(ConnectionState& c, const Services& sv, size_t total, bool connecting,
                bool* reusedFailed) {
  size_t sent = 0;
  while (sent < total) {
    int32_t n = SendPart(c, sv, sent, total);
    if (n == -1 && !connecting) {
      *reusedFailed = true;
      return kCodeFailed;
    }
    if (n == -1 && c.isWindows95 != 0) n = SendPart(c, sv, sent, total);
    if (n == -1) {
      int32_t error = sv.sockets.LastError();
      RecordSocketError(c, error);
      return SocketFailure(error);
    }
    sent += static_cast<size_t>(n);
  }
  return kCodeOk;
}

enum class Attempt { kDone, kAgain };

Attempt SendAttempt(ConnectionState& c, const Services& sv, ResolvedAddress& address,
                    const char* body, int32_t length, Code& result) {
  bool connecting = c.mustConnect != 0;
  c.responseInProgress = 0;
  c.bufferFill = 0;
  c.mayResend = 0;
  address.family = kFamilyIpv4;

  if (connecting) {
    result = Connect(c, sv, address);
    if (!result.ok()) return Attempt::kDone;
  }
  BuildHostText(c, sv, address);
  size_t total = length < 0 ? 0 : BuildRequest(c, body, length);
  if (total == 0) {
    result = kCodeFailed;
    return Attempt::kDone;
  }

  bool reusedFailed = false;
  result = SendBuffer(c, sv, total, connecting, &reusedFailed);
  if (reusedFailed) {
    result = ResetSocket(c, sv);
    return result.ok() ? Attempt::kAgain : Attempt::kDone;
  }
  if (result.ok()) {
    c.requestSent = 1;
    c.requestLength = static_cast<uint32_t>(total);
    c.requestAddress = address;
    c.mayResend = connecting ? 0 : 1;
  }
  return Attempt::kDone;
}

}  // namespace

void ForgetSocket(ConnectionState& c, const Services& sv) {
  if (c.socket != -1) sv.sockets.Close(c.socket);
  c.socket = -1;
  c.systemSocket = -1;
  c.requestSent = 0;
}

namespace {

// Whether every byte of the last answer's body has come off the connection (what is
// left in TransportBuffer goes with the next request); a chunked body counts once its
// last chunk and trailer are read.
bool AnswerReceived(const ConnectionState& c) {
  return c.responseInProgress != 0 && BodyReceived(c.body);
}

}  // namespace

void InitConnectionState(ConnectionState& c) {
  std::memset(&c, 0, sizeof(c));
  c.socket = -1;
  c.systemSocket = -1;
  c.mustConnect = 1;
  c.firstSocketError = -1;
  c.head.contentLength = -1;
  StartLengthBody(c.body, -1, 0);
  c.replaceSocket = 0;
}

void SetReceiveTimeout(ConnectionState& c, uint16_t milliseconds) {
  c.receiveTimeout = milliseconds;
}

void SetWindows95(ConnectionState& c, bool windows95) { c.isWindows95 = windows95 ? 1u : 0u; }

void ClearSocketError(ConnectionState& c) { c.firstSocketError = -1; }

int32_t FirstSocketError(const ConnectionState& c) {
  return c.firstSocketError == -1 ? 0 : c.firstSocketError;
}

void CloseConnection(ConnectionState& c, const Services& sv) {
  ForgetSocket(c, sv);
  c.mustConnect = 1;
}

Code ConnectionCheck(ConnectionState& c, const Services& sv) {
  // The answer's end already cost the socket (a chunked body cut after its last chunk).
  if (c.socket == -1) return ResetSocket(c, sv);
  const int32_t size = static_cast<int32_t>(kTransportBufferSize);
  int32_t received = sv.sockets.Receive(c.socket, c.transportBuffer, size);
  if (received > 0) return kCodeOk;
  if (received < 0 && sv.sockets.LastError() == SocketErrorWouldBlock) {
    received = sv.sockets.Receive(c.socket, c.transportBuffer, size);
    if (received > 0) return kCodeOk;
    if (received < 0 && sv.sockets.LastError() == SocketErrorWouldBlock) return kCodeOk;
  }
  return ResetSocket(c, sv);
}

Code ResetSocket(ConnectionState& c, const Services& sv) {
  c.firstSocketError = -1;
  ForgetSocket(c, sv);
  c.socket = sv.sockets.Create();
  if (c.socket == -1) return kCodeNoSocket;
  c.mustConnect = 1;
  c.responseInProgress = 0;
  c.replaceSocket = 0;
  return kCodeOk;
}

Code SendRequest(ConnectionState& c, const Services& sv, ResolvedAddress& address, const char* body,
                 int32_t length) {
  // A request needs a socket: one that a failed connect or the end of an answer let go
  // is made anew rather than handing the host the handle -1.
  if (c.socket == -1 || c.replaceSocket != 0 || (c.requestSent != 0 && !AnswerReceived(c))) {
    Code r = ResetSocket(c, sv);
    if (!r.ok()) return r;
  }
  Code result;
  // A failed send on a reused connection is retried once, on a fresh connection;
  // that second attempt connects, so it cannot ask for a third.
  if (SendAttempt(c, sv, address, body, length, result) == Attempt::kAgain)
    SendAttempt(c, sv, address, body, length, result);
  return result;
}

Code ResendRequest(ConnectionState& c, const Services& sv) {
  c.mayResend = 0;
  if (c.requestLength == 0 || c.requestLength > kTransportBufferSize) return kCodeFailed;
  Code r = ResetSocket(c, sv);
  if (!r.ok()) return r;
  c.bufferFill = 0;
  r = Connect(c, sv, c.requestAddress);
  if (!r.ok()) return r;
  // This connection is made in this call: a failed send is final.
  bool reusedFailed = false;
  r = SendBuffer(c, sv, c.requestLength, true, &reusedFailed);
  if (r.ok()) c.requestSent = 1;
  return r;
}

}  // namespace xmlenum

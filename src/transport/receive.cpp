// Reception of an answer: the head, then the body piece by piece, framed by
// Content-Length, by chunked coding, or by the end of the connection.
#include <cstring>

#include "transport/connection.h"
#include "transport/http_scan.h"
#include "transport/transport_internal.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {

namespace {

// A header line, its LF included, must end within this many bytes of the buffer.
constexpr uint32_t kHeadWindow = kTransportBufferSize - 3;
// Once the head is read, one byte stays free for a NUL.
constexpr uint32_t kBodyWindow = kTransportBufferSize - 1;

int32_t WaitLimit(uint16_t receiveTimeout, int firstRead) {
  int32_t q = receiveTimeout / 10;
  if (firstRead != 0) return q;
  return q > 600 ? q * 10 : 6000;
}

void DropFront(ConnectionState& c, uint32_t n) {
  c.bufferFill -= n;
  std::memmove(c.transportBuffer, c.transportBuffer + n, c.bufferFill);
}

enum class Outcome { kBytes, kClosed, kFailed, kTimedOut };

struct Arrival {
  Outcome outcome;
  uint32_t count;  // kBytes: how many, at most the room asked for
  int32_t error;   // kFailed: the socket's last error
};

// The one place the driver waits on the socket: a receive of up to room bytes,
// repeated after a 10 ms pause while the socket would block, until bytes come, the
// connection ends or fails, or the pauses pass the limit. pauses runs on over the
// calls of one wait and starts again at 0 whenever bytes come. Any byte may overwrite
// the request in TransportBuffer, so it ends the chance to resend.
Arrival WaitForBytes(ConnectionState& c, const Services& sv, char* destination, uint32_t room,
                     int32_t limit, int32_t& pauses) {
  // No socket is no connection: nothing to ask the host for.
  if (c.socket == -1) return {Outcome::kClosed, 0, 0};
  for (;;) {
    const int32_t n = sv.sockets.Receive(c.socket, destination, static_cast<int32_t>(room));
    if (n > 0) {
      c.mayResend = 0;
      pauses = 0;
      const uint32_t count = static_cast<uint32_t>(n) > room ? room : static_cast<uint32_t>(n);
      return {Outcome::kBytes, count, 0};
    }
    if (n == 0) return {Outcome::kClosed, 0, 0};
    const int32_t error = sv.sockets.LastError();
    if (error != SocketErrorWouldBlock) return {Outcome::kFailed, 0, error};
    if (pauses > limit) return {Outcome::kTimedOut, 0, 0};
    sv.os.Pause10ms();
    ++pauses;
  }
}

// The code of a wait that brought no bytes: 5, 6 or a socket code; with record, an
// ended or failed connection is put on record for the host's result.
uint32_t WaitFailure(ConnectionState& c, const Arrival& a, bool record) {
  switch (a.outcome) {
    case Outcome::kClosed:
      if (record) RecordSocketError(c, 0);
      return kCodeFailed;
    case Outcome::kFailed:
      if (record) RecordSocketError(c, a.error);
      return SocketFailure(a.error);
    case Outcome::kTimedOut:
    case Outcome::kBytes:
      break;
  }
  return kCodeTimedOut;
}

// ReceiveExact that also tells how many bytes arrived before it returned, and takes up
// to most bytes (at least length) where the caller has room for what comes along.
uint32_t ReceiveCounted(ConnectionState& c, const Services& sv, char* destination, int32_t length,
                        int firstRead, int32_t& received, int32_t most = 0) {
  const int32_t limit = WaitLimit(c.receiveTimeout, firstRead);
  if (most < length) most = length;
  received = 0;
  int32_t pauses = 0;
  while (received < length) {
    const Arrival a = WaitForBytes(c, sv, destination + received,
                                   static_cast<uint32_t>(most - received), limit, pauses);
    if (a.outcome != Outcome::kBytes) return WaitFailure(c, a, true);
    received += static_cast<int32_t>(a.count);
  }
  return 0;
}

// After the last chunk: reads the trailer section through its empty line, so that
// the next answer on the connection starts clean. False when that end was not seen.
bool ConsumeTrailer(ConnectionState& c, const Services& sv) {
  const int32_t limit = WaitLimit(c.receiveTimeout, 0);
  for (;;) {
    size_t consumed = 0;
    const ScanStatus status = ScanTrailer(c.transportBuffer, c.bufferFill, &consumed);
    DropFront(c, static_cast<uint32_t>(consumed));
    if (status == ScanStatus::kDone) return true;
    if (c.bufferFill >= kBodyWindow) return false;
    int32_t pauses = 0;
    const Arrival a = WaitForBytes(c, sv, c.transportBuffer + c.bufferFill,
                                   kBodyWindow - c.bufferFill, limit, pauses);
    if (a.outcome != Outcome::kBytes) return false;
    c.bufferFill += a.count;
  }
}

// Ends a chunked body: the connection is kept when its end was read cleanly, and
// replaced before the next request otherwise. The body itself is complete either way.
void EndChunkedBody(ConnectionState& c, const Services& sv) {
  c.head.contentLength = 0;
  if (ConsumeTrailer(c, sv)) return;
  ForgetSocket(c, sv);
  c.replaceSocket = 1;
}

// Moves available bytes of the buffer from ReadOffset to the destination, at most
// size - 1 of them; true when that filled the destination. A null destination (a
// drain) takes the bytes without copying them.
bool HandOut(ConnectionState& c, char* destination, uint32_t size, uint32_t available,
             uint32_t* count) {
  uint32_t n = available > size - 1 ? size - 1 : available;
  if (n > 0 || available > 0) {
    if (destination != nullptr) {
      std::memcpy(destination, c.transportBuffer + c.readOffset, n);
      destination[n] = '\0';
    }
    *count = n;
    c.readOffset += n;
  }
  return available > size - 1;
}

// Where bytes that bypass the buffer go: after those handed out, or, for a drain,
// over the buffer's bytes, every one of which has been taken by then.
char* DirectTarget(ConnectionState& c, char* destination, uint32_t count) {
  return destination != nullptr ? destination + count : c.transportBuffer;
}

uint32_t LengthFramedPiece(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                           uint32_t* count) {
  int32_t length = c.head.contentLength;
  if (length > static_cast<int32_t>(c.bufferFill) &&
      length < static_cast<int32_t>(kTransportBufferSize)) {
    uint32_t r = ReceiveExact(c, sv, c.transportBuffer + c.bufferFill,
                              length - static_cast<int32_t>(c.bufferFill), 0);
    if (r != 0) return r;
    c.bufferFill = static_cast<uint32_t>(length);
    c.unitReceived = static_cast<uint32_t>(length);
  }
  uint32_t available = c.bufferFill > c.readOffset ? c.bufferFill - c.readOffset : 0;
  if (HandOut(c, destination, size, available, count)) return 0;

  uint32_t room = size - 1 - *count;
  if (room == 0) return 0;
  uint32_t direct = length < 0 ? room : static_cast<uint32_t>(length) - c.unitReceived;
  if (direct > room) direct = room;
  if (direct == 0) return 0;
  uint32_t r =
      ReceiveExact(c, sv, DirectTarget(c, destination, *count), static_cast<int32_t>(direct), 0);
  if (r != 0) return r;
  *count += direct;
  c.unitReceived += direct;
  return 0;
}

// Reads the next chunk-size line and makes its chunk current; *ended when it was the
// last one. A line not yet in the buffer is awaited with whatever the connection has,
// and judged as if it had come a byte at a time: its LF must then be among the first
// kSizeLineLimit bytes, wherever the bytes after it end up.
uint32_t StartChunk(ConnectionState& c, const Services& sv, bool* ended) {
  char* b = c.transportBuffer;
  int32_t chunk = 0;
  size_t consumed = 0;
  const int32_t limit = WaitLimit(c.receiveTimeout, 0);
  int32_t pauses = 0;
  bool awaited = c.sizeLineAwaited != 0;
  c.sizeLineAwaited = 0;
  for (;;) {
    const ScanStatus status = ScanChunkSize(b, c.bufferFill, &chunk, &consumed);
    if (status == ScanStatus::kDone && (!awaited || consumed <= kSizeLineLimit)) break;
    if (status != ScanStatus::kIncomplete) return kCodeFailed;
    // Incomplete: fewer than kSizeLineLimit bytes and no LF, so the buffer has room.
    const Arrival a =
        WaitForBytes(c, sv, b + c.bufferFill, kBodyWindow - c.bufferFill, limit, pauses);
    if (a.outcome != Outcome::kBytes) return WaitFailure(c, a, true);
    c.bufferFill += a.count;
    awaited = true;
  }
  DropFront(c, static_cast<uint32_t>(consumed));
  if (chunk == 0) {
    *ended = true;
    EndChunkedBody(c, sv);
    return 0;
  }
  c.head.contentLength = chunk;
  uint32_t size = static_cast<uint32_t>(chunk);
  if (size > c.bufferFill && size < kTransportBufferSize) {
    uint32_t r =
        ReceiveExact(c, sv, b + c.bufferFill, static_cast<int32_t>(size - c.bufferFill), 0);
    if (r != 0) return r;
    c.bufferFill = size;
  }
  c.unitReceived = c.bufferFill < size ? c.bufferFill : size;
  return 0;
}

// Takes the ended chunk and the two bytes after it off the connection. Those two are
// awaited with whatever the connection has, so the next size line mostly comes in the
// same receive; a line that came so is judged as an awaited one.
uint32_t EndChunk(ConnectionState& c, const Services& sv) {
  char* b = c.transportBuffer;
  if (c.readOffset >= c.bufferFill)
    c.bufferFill = 0;
  else
    DropFront(c, c.readOffset);
  const int32_t limit = WaitLimit(c.receiveTimeout, 0);
  int32_t pauses = 0;
  bool awaited = false;
  while (c.bufferFill < 2) {
    const Arrival a =
        WaitForBytes(c, sv, b + c.bufferFill, kBodyWindow - c.bufferFill, limit, pauses);
    if (a.outcome != Outcome::kBytes) return WaitFailure(c, a, true);
    c.bufferFill += a.count;
    awaited = true;
  }
  DropFront(c, 2);
  c.sizeLineAwaited = awaited ? 1u : 0u;
  c.readOffset = 0;
  c.head.contentLength = -1;
  return 0;
}

uint32_t ChunkedPiece(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                      uint32_t* count) {
  if (c.head.contentLength == 0) return 0;
  if (c.head.contentLength > 0 && c.readOffset >= static_cast<uint32_t>(c.head.contentLength)) {
    uint32_t r = EndChunk(c, sv);
    if (r != 0) return r;
  }
  if (c.head.contentLength < 0) {
    bool ended = false;
    uint32_t r = StartChunk(c, sv, &ended);
    if (r != 0 || ended) return r;
  }
  uint32_t chunk = static_cast<uint32_t>(c.head.contentLength);
  uint32_t inBuffer = c.bufferFill > chunk ? chunk : c.bufferFill;
  uint32_t available = inBuffer > c.readOffset ? inBuffer - c.readOffset : 0;
  if (!HandOut(c, destination, size, available, count)) {
    uint32_t room = size - 1 - *count;
    uint32_t direct = chunk - c.unitReceived;
    if (direct > room) direct = room;
    if (direct > 0) {
      uint32_t r = ReceiveExact(c, sv, DirectTarget(c, destination, *count),
                                static_cast<int32_t>(direct), 0);
      if (r != 0) return r;
      *count += direct;
      c.unitReceived += direct;
      c.readOffset += direct;
    }
  }
  if (c.readOffset != chunk) return 0;
  return EndChunk(c, sv);
}

// The header lines after the status line, scanned as they arrive. Header lines are
// awaited as long as a pause inside an answer may last.
uint32_t ReadHeaderLines(ConnectionState& c, const Services& sv, ResponseHead& head,
                         size_t& headBytes) {
  const int32_t limit = WaitLimit(c.receiveTimeout, 0);
  int32_t pauses = 0;
  HeadScan scan;
  scan.taken = headBytes;
  for (;;) {
    size_t consumed = 0;
    const ScanStatus status = ScanHeadLines(c.transportBuffer, c.bufferFill, scan, &consumed);
    headBytes = scan.taken;
    DropFront(c, static_cast<uint32_t>(consumed));
    head.contentLength = scan.contentLength;
    head.chunked = scan.chunked ? 1u : 0u;
    // The body is still read; only the next request needs a new connection.
    if (scan.close) c.replaceSocket = 1;
    if (status == ScanStatus::kDone) return 0;
    // A line that does not end within the window can never be examined.
    if (status == ScanStatus::kBad || c.bufferFill >= kHeadWindow) return kCodeFailed;
    const Arrival a = WaitForBytes(c, sv, c.transportBuffer + c.bufferFill,
                                   kHeadWindow - c.bufferFill, limit, pauses);
    if (a.outcome != Outcome::kBytes) return WaitFailure(c, a, true);
    c.bufferFill += a.count;
  }
}

// ReadResponseHead that also tells whether the connection ended (closed or failed,
// not timed out) before a single byte of the answer arrived. headBytes: the bytes of
// the answer's heads so far, interim ones included, which kHeadLimit bounds.
uint32_t ReadHead(ConnectionState& c, const Services& sv, ResponseHead& head, int firstRead,
                  bool& unanswered, size_t& headBytes) {
  char* b = c.transportBuffer;
  if (c.bufferFill < kStatusLineMinimum) {
    // The status line is awaited with room for the header lines after it, which then
    // need no receive of their own.
    int32_t received = 0;
    uint32_t r = ReceiveCounted(c, sv, b + c.bufferFill,
                                static_cast<int32_t>(kStatusLineMinimum - c.bufferFill), firstRead,
                                received, static_cast<int32_t>(kHeadWindow - c.bufferFill));
    if (r != 0) {
      unanswered = r != kCodeTimedOut && c.bufferFill == 0 && received == 0;
      return r;
    }
    c.bufferFill += static_cast<uint32_t>(received);
  }
  if (ScanStatusLine(b, c.bufferFill, &head.statusCode) != ScanStatus::kDone) {
    RecordSocketError(c, 0);
    return kCodeFailed;
  }
  return ReadHeaderLines(c, sv, head, headBytes);
}

uint32_t ReadFinalHead(ConnectionState& c, const Services& sv) {
  int firstRead = 1;
  size_t headBytes = 0;
  for (;;) {
    c.readOffset = 0;
    bool unanswered = false;
    uint32_t r = ReadHead(c, sv, c.head, firstRead, unanswered, headBytes);
    bool resend = r != 0 && unanswered && c.mayResend != 0;
    c.mayResend = 0;
    if (resend) {
      // A kept connection that the service ended before answering never carried the
      // request: it goes out once more on a new connection, whose answer is read afresh.
      r = ResendRequest(c, sv);
      if (r != 0) return r;
      headBytes = 0;
      continue;
    }
    if (r != 0) return r;
    firstRead = 0;
    if (c.head.chunked != 0) c.head.contentLength = -1;
    if (c.head.statusCode == 100) continue;
    if (c.head.statusCode != 200) return kCodeFailed;
    // Bytes beyond a length-framed body are no part of it.
    if (c.head.chunked == 0 && c.head.contentLength >= 0 &&
        c.bufferFill > static_cast<uint32_t>(c.head.contentLength))
      c.bufferFill = static_cast<uint32_t>(c.head.contentLength);
    c.responseInProgress = 1;
    c.unitReceived = c.bufferFill;
    c.sizeLineAwaited = 0;
    return 0;
  }
}

}  // namespace

uint32_t ReceiveExact(ConnectionState& c, const Services& sv, char* destination, int32_t length,
                      int firstRead) {
  int32_t received = 0;
  return ReceiveCounted(c, sv, destination, length, firstRead, received);
}

uint32_t ReadResponseHead(ConnectionState& c, const Services& sv, ResponseHead& head,
                          int firstRead) {
  bool unanswered = false;
  size_t headBytes = 0;
  return ReadHead(c, sv, head, firstRead, unanswered, headBytes);
}

namespace {

uint32_t NextPiece(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                   uint32_t* count) {
  *count = 0;
  if (c.mustConnect != 0) {
    RecordSocketError(c, 0);
    return kCodeFailed;
  }
  // No room even for the NUL: nothing can be handed out.
  if (size == 0) return kCodeFailed;
  if (c.responseInProgress == 0) {
    uint32_t r = ReadFinalHead(c, sv);
    if (r != 0) return r;
  }
  return c.head.chunked != 0 ? ChunkedPiece(c, sv, destination, size, count)
                             : LengthFramedPiece(c, sv, destination, size, count);
}

// Deliveries a drain takes before it gives the connection up.
constexpr int kDrainDeliveries = 64;

}  // namespace

uint32_t ReceiveBody(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                     uint32_t* count) {
  const uint32_t r = NextPiece(c, sv, destination, size, count);
  if (r != 0) return r;
  destination[*count] = '\0';
  // Answers are read as text up to a NUL: a body byte of 0 would hide what follows it
  // and pass for the end of the answer.
  if (std::memchr(destination, '\0', *count) != nullptr) return ResultFailed;
  return 0;
}

uint32_t DrainBody(ConnectionState& c, const Services& sv) {
  for (int i = 0; i < kDrainDeliveries; ++i) {
    uint32_t count = 0;
    if (NextPiece(c, sv, nullptr, kTransportBufferSize, &count) != 0) break;
    if (count == 0) return 0;
  }
  return ResetSocket(c, sv);
}

}  // namespace xmlenum

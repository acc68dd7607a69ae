// Reception of an answer: the head, then the body piece by piece, framed by
// Content-Length, by chunked coding, or by the end of the connection.
#include <cstring>

#include "transport/connection.h"
#include "transport/connection_state.h"
#include "transport/http_scan.h"
#include "transport/transport_internal.h"

namespace xmlenum {

namespace {

// A header line, its LF included, must end within this many bytes of the buffer.
constexpr uint32_t kHeadWindow = kTransportBufferSize - 3;
// Once the head is read, one byte stays free for a NUL.
constexpr uint32_t kBodyWindow = kTransportBufferSize - 1;
static_assert(kSizeLineLimit == kBodyWindow, "a size line may fill the buffer");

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

// The code of a wait that brought no bytes: kCodeFailed, kCodeTimedOut or a socket
// code; with record, an ended or failed connection is put on record for the host's
// result.
Code WaitFailure(ConnectionState& c, const Arrival& a, bool record) {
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
Code ReceiveCounted(ConnectionState& c, const Services& sv, char* destination, int32_t length,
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
  return kCodeOk;
}

// After the last chunk: reads the trailer section through its empty line, so that
// the next answer on the connection starts clean. False when that end was not seen.
bool ConsumeTrailer(ConnectionState& c, const Services& sv) {
  const int32_t limit = WaitLimit(c.receiveTimeout, 0);
  for (;;) {
    size_t consumed = 0;
    const ScanStatus status = TakeChunkFraming(c.body, c.transportBuffer, c.bufferFill, &consumed);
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
  if (ConsumeTrailer(c, sv)) return;
  SkipTrailer(c.body);
  ForgetSocket(c, sv);
  c.replaceSocket = 1;
}

// Moves the unit's bytes that wait in the buffer to the destination, at most size - 1
// of them; true when that filled the destination.
bool HandOutBuffered(ConnectionState& c, char* destination, uint32_t size, uint32_t* count) {
  const uint32_t available = UnitBuffered(c.body, c.bufferFill);
  const uint32_t n = available > size - 1 ? size - 1 : available;
  if (n > 0) {
    std::memcpy(destination, c.transportBuffer + c.body.unit.handedOut, n);
    *count = n;
    UnitHandedOut(c.body, n);
  }
  return available > size - 1;
}

// Receives the unit's next bytes straight into the room the destination has left after
// the count: 0, or the code of the receive.
Code ReceiveDirect(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                   uint32_t* count) {
  const uint32_t room = size - 1 - *count;
  uint32_t direct = UnitToCome(c.body);
  if (direct > room) direct = room;
  if (direct == 0) return kCodeOk;
  const Code r = ReceiveExact(c, sv, destination + *count, static_cast<int32_t>(direct), 0);
  if (!r.ok()) return r;
  *count += direct;
  UnitArrived(c.body, direct);
  UnitHandedOut(c.body, direct);
  return kCodeOk;
}

// A body of at most 4095 bytes is completed in the buffer by the first call; a longer
// one is handed out from what came with the head and then straight from the connection.
Code LengthFramedPiece(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                       uint32_t* count) {
  const int32_t length = c.body.unit.size;
  if (length > static_cast<int32_t>(c.bufferFill) &&
      length < static_cast<int32_t>(kTransportBufferSize)) {
    const uint32_t missing = static_cast<uint32_t>(length) - c.bufferFill;
    const Code r =
        ReceiveExact(c, sv, c.transportBuffer + c.bufferFill, static_cast<int32_t>(missing), 0);
    if (!r.ok()) return r;
    c.bufferFill = static_cast<uint32_t>(length);
    UnitArrived(c.body, missing);
  }
  if (HandOutBuffered(c, destination, size, count)) return kCodeOk;
  return ReceiveDirect(c, sv, destination, size, count);
}

// Takes the next chunk-size line, awaited with whatever the connection has, and makes
// its chunk current; a chunk shorter than the buffer is received whole into it. After
// the last chunk the trailer is read and the body is over.
Code StartChunk(ConnectionState& c, const Services& sv) {
  char* b = c.transportBuffer;
  const int32_t limit = WaitLimit(c.receiveTimeout, 0);
  int32_t pauses = 0;
  for (;;) {
    size_t consumed = 0;
    const ScanStatus status = TakeChunkFraming(c.body, b, c.bufferFill, &consumed);
    if (status == ScanStatus::kDone) {
      DropFront(c, static_cast<uint32_t>(consumed));
      break;
    }
    if (status == ScanStatus::kBad) return kCodeFailed;
    // Incomplete: no LF yet, and the line is short of the limit, so the buffer has room.
    const Arrival a =
        WaitForBytes(c, sv, b + c.bufferFill, kBodyWindow - c.bufferFill, limit, pauses);
    if (a.outcome != Outcome::kBytes) return WaitFailure(c, a, true);
    c.bufferFill += a.count;
  }
  if (c.body.state != ChunkState::kData) {
    EndChunkedBody(c, sv);
    return kCodeOk;
  }
  const uint32_t chunk = static_cast<uint32_t>(c.body.unit.size);
  if (chunk > c.bufferFill && chunk < kTransportBufferSize) {
    const Code r =
        ReceiveExact(c, sv, b + c.bufferFill, static_cast<int32_t>(chunk - c.bufferFill), 0);
    if (!r.ok()) return r;
    c.bufferFill = chunk;
  }
  UnitArrived(c.body, c.bufferFill < chunk ? c.bufferFill : chunk);
  return kCodeOk;
}

// Takes the two bytes after a chunk's data off the connection. They are awaited with
// whatever the connection has, so the next size line mostly comes in the same receive.
Code EndChunk(ConnectionState& c, const Services& sv) {
  char* b = c.transportBuffer;
  const int32_t limit = WaitLimit(c.receiveTimeout, 0);
  int32_t pauses = 0;
  for (;;) {
    size_t consumed = 0;
    if (TakeChunkFraming(c.body, b, c.bufferFill, &consumed) == ScanStatus::kDone) {
      DropFront(c, static_cast<uint32_t>(consumed));
      return kCodeOk;
    }
    const Arrival a =
        WaitForBytes(c, sv, b + c.bufferFill, kBodyWindow - c.bufferFill, limit, pauses);
    if (a.outcome != Outcome::kBytes) return WaitFailure(c, a, true);
    c.bufferFill += a.count;
  }
}

// One call hands out bytes of one chunk only, and takes the chunk's end as soon as its
// last byte is out.
Code ChunkedPiece(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                  uint32_t* count) {
  Code r;
  if (c.body.state == ChunkState::kDataEnd && !(r = EndChunk(c, sv)).ok()) return r;
  if (c.body.state == ChunkState::kSizeLine && !(r = StartChunk(c, sv)).ok()) return r;
  if (c.body.state != ChunkState::kData) return kCodeOk;  // the body is over
  if (!HandOutBuffered(c, destination, size, count)) {
    r = ReceiveDirect(c, sv, destination, size, count);
    if (!r.ok()) return r;
  }
  if (!ChunkDataOver(c.body)) return kCodeOk;
  // The chunk's bytes leave the buffer; what came after them moves to its start.
  const uint32_t chunk = static_cast<uint32_t>(c.body.unit.size);
  DropFront(c, chunk < c.bufferFill ? chunk : c.bufferFill);
  return EndChunk(c, sv);
}

// The header lines after the status line, scanned as they arrive. Header lines are
// awaited as long as a pause inside an answer may last.
Code ReadHeaderLines(ConnectionState& c, const Services& sv, ResponseHead& head,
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
    if (status == ScanStatus::kDone) return kCodeOk;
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
Code ReadHead(ConnectionState& c, const Services& sv, ResponseHead& head, int firstRead,
              bool& unanswered, size_t& headBytes) {
  char* b = c.transportBuffer;
  if (c.bufferFill < kStatusLineMinimum) {
    // The status line is awaited with room for the header lines after it, which then
    // need no receive of their own.
    int32_t received = 0;
    Code r = ReceiveCounted(c, sv, b + c.bufferFill,
                            static_cast<int32_t>(kStatusLineMinimum - c.bufferFill), firstRead,
                            received, static_cast<int32_t>(kHeadWindow - c.bufferFill));
    if (!r.ok()) {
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

Code ReadFinalHead(ConnectionState& c, const Services& sv) {
  int firstRead = 1;
  size_t headBytes = 0;
  for (;;) {
    bool unanswered = false;
    Code r = ReadHead(c, sv, c.head, firstRead, unanswered, headBytes);
    bool resend = !r.ok() && unanswered && c.mayResend != 0;
    c.mayResend = 0;
    if (resend) {
      // A kept connection that the service ended before answering never carried the
      // request: it goes out once more on a new connection, whose answer is read afresh.
      r = ResendRequest(c, sv);
      if (!r.ok()) return r;
      headBytes = 0;
      continue;
    }
    if (!r.ok()) return r;
    firstRead = 0;
    if (c.head.chunked != 0) c.head.contentLength = -1;
    if (c.head.statusCode == 100) continue;
    if (c.head.statusCode != 200) return kCodeFailed;
    // Bytes beyond a length-framed body are no part of it.
    if (c.head.chunked == 0 && c.head.contentLength >= 0 &&
        c.bufferFill > static_cast<uint32_t>(c.head.contentLength))
      c.bufferFill = static_cast<uint32_t>(c.head.contentLength);
    c.responseInProgress = 1;
    if (c.head.chunked != 0)
      StartChunkedBody(c.body);
    else
      StartLengthBody(c.body, c.head.contentLength, c.bufferFill);
    return kCodeOk;
  }
}

}  // namespace

Code ReceiveExact(ConnectionState& c, const Services& sv, char* destination, int32_t length,
                  int firstRead) {
  int32_t received = 0;
  return ReceiveCounted(c, sv, destination, length, firstRead, received);
}

Code ReadResponseHead(ConnectionState& c, const Services& sv, ResponseHead& head, int firstRead) {
  bool unanswered = false;
  size_t headBytes = 0;
  return ReadHead(c, sv, head, firstRead, unanswered, headBytes);
}

namespace {

Code NextPiece(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
               uint32_t* count) {
  *count = 0;
  if (c.mustConnect != 0) {
    RecordSocketError(c, 0);
    return kCodeFailed;
  }
  // No room even for the NUL: nothing can be handed out.
  if (size == 0) return kCodeFailed;
  if (c.responseInProgress == 0) {
    Code r = ReadFinalHead(c, sv);
    if (!r.ok()) return r;
  }
  return c.body.chunked ? ChunkedPiece(c, sv, destination, size, count)
                        : LengthFramedPiece(c, sv, destination, size, count);
}

// Deliveries a drain takes before it gives the connection up.
constexpr int kDrainDeliveries = 64;

}  // namespace

Code ReceiveBody(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                 uint32_t* count) {
  const Code r = NextPiece(c, sv, destination, size, count);
  if (!r.ok()) return r;
  destination[*count] = '\0';
  // Answers are read as text up to a NUL: a body byte of 0 would hide what follows it
  // and pass for the end of the answer.
  if (std::memchr(destination, '\0', *count) != nullptr) return kCodeUnusableAnswer;
  return kCodeOk;
}

Code DrainBody(ConnectionState& c, const Services& sv) {
  // The pieces land here and are forgotten.
  char scratch[kTransportBufferSize];
  for (int i = 0; i < kDrainDeliveries; ++i) {
    uint32_t count = 0;
    if (!NextPiece(c, sv, scratch, sizeof scratch, &count).ok()) break;
    if (count == 0) return kCodeOk;
  }
  return ResetSocket(c, sv);
}

}  // namespace xmlenum

// Reception of an answer: the head, then the body piece by piece, framed by
// Content-Length, by chunked coding, or by the end of the connection.
#include <cstring>

#include "transport/connection.h"
#include "transport/transport_internal.h"

namespace xmlenum {

namespace {

// While the head is read, three NULs follow the valid bytes.
constexpr uint32_t kHeadWindow = kTransportBufferSize - 3;
constexpr uint32_t kStatusLineMinimum = 12;
constexpr uint32_t kSizeLineLimit = 10;
// Once the head is read, one byte stays free for a NUL.
constexpr uint32_t kBodyWindow = kTransportBufferSize - 1;

int32_t WaitLimit(uint16_t receiveTimeout, int firstRead) {
  int32_t q = receiveTimeout / 10;
  if (firstRead != 0) return q;
  return q > 600 ? q * 10 : 6000;
}

char Lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool StartsWithNoCase(const char* line, size_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(line[i]) != Lower(prefix[i])) return false;
  return true;
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool IsSpace(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// The digits after the line's first colon, within the line. A line whose value
// cannot be read frames nothing, so the head is refused rather than guessed at.
bool ReadContentLength(const char* line, size_t length, int32_t& value) {
  const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
  if (colon == nullptr) return false;
  const char* end = line + length;
  const char* p = colon + 1;
  while (p < end && !IsDigit(*p)) ++p;
  if (p == end) return false;
  int64_t v = 0;
  for (; p < end && IsDigit(*p); ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

// A Connection header line whose comma-separated value holds the token close: the
// service ends the connection after this answer.
bool SaysClose(const char* line, size_t length) {
  const char kName[] = "Connection";
  size_t i = sizeof kName - 1;
  if (length <= i || line[i] != ':' || !StartsWithNoCase(line, length, kName)) return false;
  ++i;
  while (i < length) {
    while (i < length && (IsSpace(line[i]) || line[i] == ',')) ++i;
    size_t start = i;
    while (i < length && line[i] != ',') ++i;
    size_t end = i;
    while (end > start && IsSpace(line[end - 1])) --end;
    if (end - start == 5 && StartsWithNoCase(line + start, 5, "close")) return true;
  }
  return false;
}

// Decimal number of the status code's three bytes, as a standard conversion reads it.
uint16_t ReadStatusCode(const char* bytes) {
  size_t i = 0;
  while (i < 3 && IsSpace(bytes[i])) ++i;
  bool negative = false;
  if (i < 3 && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
  uint32_t v = 0;
  for (; i < 3 && IsDigit(bytes[i]); ++i) v = v * 10 + static_cast<uint32_t>(bytes[i] - '0');
  return static_cast<uint16_t>(negative ? 0u - v : v);
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A chunk size the way "%x" reads it (white space, sign, 0x prefix), within the line.
// Sizes beyond 32 bits are refused instead of wrapping.
bool ReadChunkSize(const char* line, size_t length, int32_t& value) {
  size_t i = 0;
  while (i < length && IsSpace(line[i])) ++i;
  bool negative = false;
  if (i < length && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  if (i + 1 < length && line[i] == '0' && Lower(line[i + 1]) == 'x' &&
      (i + 2 < length && HexValue(line[i + 2]) >= 0))
    i += 2;
  if (i == length || HexValue(line[i]) < 0) return false;
  uint64_t v = 0;
  for (; i < length && HexValue(line[i]) >= 0; ++i) {
    v = v * 16 + static_cast<uint64_t>(HexValue(line[i]));
    if (v > UINT32_MAX) return false;
  }
  uint32_t u = static_cast<uint32_t>(v);
  if (negative) u = 0u - u;
  std::memcpy(&value, &u, sizeof value);
  return true;
}

void DropFront(ConnectionState& c, uint32_t n) {
  c.bufferFill -= n;
  std::memmove(c.transportBuffer, c.transportBuffer + n, c.bufferFill);
}

// ReceiveExact that also tells how many bytes arrived before it returned. Any byte that
// arrives may overwrite the request in TransportBuffer, so it ends the chance to resend.
uint32_t ReceiveCounted(ConnectionState& c, const Services& sv, char* destination,
                        int32_t length, int firstRead, int32_t& received) {
  int32_t limit = WaitLimit(c.receiveTimeout, firstRead);
  received = 0;
  if (length <= 0) return 0;
  int32_t pauses = 0;
  for (;;) {
    int32_t n = sv.sockets.Receive(c.socket, destination + received, length - received);
    if (n == 0) {
      RecordSocketError(c, 0);
      return kTransportFailed;
    }
    if (n < 0) {
      int32_t error = sv.sockets.LastError();
      if (error == SocketErrorWouldBlock) {
        if (pauses > limit) return kTransportTimedOut;
        sv.os.Pause10ms();
        ++pauses;
        continue;
      }
      RecordSocketError(c, error);
      return SocketFailure(error);
    }
    c.mayResend = 0;
    received = n > length - received ? length : received + n;
    pauses = 0;
    if (received >= length) return 0;
  }
}

// One receive of up to room bytes at the end of the buffer, waiting in pauses within
// the limit: 0 with the new bytes added to BufferFill, or 5, 6, a socket code.
uint32_t ReceiveSome(ConnectionState& c, const Services& sv, uint32_t room, int firstRead) {
  int32_t limit = WaitLimit(c.receiveTimeout, firstRead);
  int32_t pauses = 0;
  for (;;) {
    int32_t n = sv.sockets.Receive(c.socket, c.transportBuffer + c.bufferFill,
                                   static_cast<int32_t>(room));
    if (n > 0) {
      c.bufferFill += static_cast<uint32_t>(n) > room ? room : static_cast<uint32_t>(n);
      return 0;
    }
    if (n == 0) return kTransportFailed;
    int32_t error = sv.sockets.LastError();
    if (error != SocketErrorWouldBlock) return SocketFailure(error);
    if (pauses > limit) return kTransportTimedOut;
    sv.os.Pause10ms();
    ++pauses;
  }
}

// After the last chunk: reads the trailer section through its empty line, so that
// the next answer on the connection starts clean. False when that end was not seen.
bool ConsumeTrailer(ConnectionState& c, const Services& sv) {
  for (;;) {
    uint32_t at = 0;
    while (at < c.bufferFill) {
      const char* start = c.transportBuffer + at;
      const void* lf = std::memchr(start, '\n', c.bufferFill - at);
      if (lf == nullptr) break;
      uint32_t length = static_cast<uint32_t>(static_cast<const char*>(lf) - start) + 1;
      at += length;
      if (length == 1 || (length == 2 && start[0] == '\r')) {
        DropFront(c, at);
        return true;
      }
    }
    DropFront(c, at);
    if (c.bufferFill >= kBodyWindow) return false;
    if (ReceiveSome(c, sv, kBodyWindow - c.bufferFill, 0) != 0) return false;
  }
}

// Ends a chunked body: the connection is kept when its end was read cleanly, and
// replaced before the next request otherwise. The body itself is complete either way.
void EndChunkedBody(ConnectionState& c, const Services& sv, int32_t size) {
  c.head.contentLength = 0;
  if (size == 0 && ConsumeTrailer(c, sv)) return;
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

uint32_t LengthFramedPiece(ConnectionState& c, const Services& sv, char* destination,
                           uint32_t size, uint32_t* count) {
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
  uint32_t r = ReceiveExact(c, sv, DirectTarget(c, destination, *count),
                            static_cast<int32_t>(direct), 0);
  if (r != 0) return r;
  *count += direct;
  c.unitReceived += direct;
  return 0;
}

// Reads the next chunk-size line and makes its chunk current; *ended when it was the
// last one.
uint32_t StartChunk(ConnectionState& c, const Services& sv, bool* ended) {
  char* b = c.transportBuffer;
  b[c.bufferFill] = '\0';
  const void* found = std::memchr(b, '\n', c.bufferFill);
  if (found == nullptr) {
    if (c.bufferFill >= kSizeLineLimit) return kTransportFailed;
    for (;;) {
      uint32_t r = ReceiveExact(c, sv, b + c.bufferFill, 1, 0);
      if (r != 0) return r;
      ++c.bufferFill;
      if (b[c.bufferFill - 1] == '\n') break;
      if (c.bufferFill >= kSizeLineLimit) return kTransportFailed;
    }
    found = b + c.bufferFill - 1;
  }
  uint32_t lf = static_cast<uint32_t>(static_cast<const char*>(found) - b);
  // The byte before the LF (normally the CR) is cut off.
  int32_t chunk = 0;
  if (!ReadChunkSize(b, lf > 0 ? lf - 1 : 0, chunk)) return kTransportFailed;
  DropFront(c, lf + 1);
  if (chunk <= 0) {
    *ended = true;
    EndChunkedBody(c, sv, chunk);
    return 0;
  }
  c.head.contentLength = chunk;
  uint32_t size = static_cast<uint32_t>(chunk);
  if (size > c.bufferFill && size < kTransportBufferSize) {
    uint32_t r = ReceiveExact(c, sv, b + c.bufferFill,
                              static_cast<int32_t>(size - c.bufferFill), 0);
    if (r != 0) return r;
    c.bufferFill = size;
  }
  c.unitReceived = c.bufferFill < size ? c.bufferFill : size;
  return 0;
}

// Takes the ended chunk and the two bytes after it off the connection.
uint32_t EndChunk(ConnectionState& c, const Services& sv) {
  char* b = c.transportBuffer;
  if (c.readOffset >= c.bufferFill) {
    uint32_t r = ReceiveExact(c, sv, b, 2, 0);
    if (r != 0) return r;
    c.bufferFill = 0;
  } else {
    DropFront(c, c.readOffset);
    if (c.bufferFill < 2) {
      uint32_t r = ReceiveExact(c, sv, b + c.bufferFill, 2, 0);
      if (r != 0) return r;
      c.bufferFill += 2;
    }
    DropFront(c, 2);
  }
  c.readOffset = 0;
  c.head.contentLength = -1;
  return 0;
}

uint32_t ChunkedPiece(ConnectionState& c, const Services& sv, char* destination,
                      uint32_t size, uint32_t* count) {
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

// ReadResponseHead that also tells whether the connection ended (closed or failed,
// not timed out) before a single byte of the answer arrived.
uint32_t ReadHead(ConnectionState& c, const Services& sv, ResponseHead& head, int firstRead,
                  bool& unanswered) {
  char* b = c.transportBuffer;
  if (c.bufferFill < kStatusLineMinimum) {
    int32_t received = 0;
    uint32_t r = ReceiveCounted(c, sv, b + c.bufferFill,
                                static_cast<int32_t>(kStatusLineMinimum - c.bufferFill), firstRead,
                                received);
    if (r != 0) {
      unanswered = r != kTransportTimedOut && c.bufferFill == 0 && received == 0;
      return r;
    }
    c.bufferFill = kStatusLineMinimum;
  }
  if (std::memcmp(b, "HTTP/1.1 ", 9) != 0) {
    RecordSocketError(c, 0);
    return kTransportFailed;
  }
  head.statusCode = ReadStatusCode(b + 9);
  head.contentLength = -1;
  head.chunked = 0;

  // Header lines are awaited as long as a pause inside an answer may last.
  int32_t limit = WaitLimit(c.receiveTimeout, 0);
  int32_t pauses = 0;
  bool firstReceive = true;
  for (;;) {
    if (c.bufferFill < kHeadWindow) {
      int32_t n = sv.sockets.Receive(c.socket, b + c.bufferFill,
                                     static_cast<int32_t>(kHeadWindow - c.bufferFill));
      if (n == 0 && !firstReceive) {
        RecordSocketError(c, 0);
        return kTransportFailed;
      }
      if (n < 0) {
        int32_t error = sv.sockets.LastError();
        if (error != SocketErrorWouldBlock) {
          RecordSocketError(c, error);
          return SocketFailure(error);
        }
        if (pauses > limit) return kTransportTimedOut;
        sv.os.Pause10ms();
        ++pauses;
      } else if (n > 0) {
        uint32_t room = kHeadWindow - c.bufferFill;
        c.bufferFill += static_cast<uint32_t>(n) > room ? room : static_cast<uint32_t>(n);
        pauses = 0;
      }
    }
    firstReceive = false;
    std::memset(b + c.bufferFill, 0, 3);

    uint32_t at = 0;
    while (at + 1 < c.bufferFill) {
      const void* found = std::memchr(b + at + 1, '\n', c.bufferFill - at - 1);
      if (found == nullptr) break;
      const char* line = b + at;
      uint32_t length = static_cast<uint32_t>(static_cast<const char*>(found) - line) + 1;
      at += length;
      if (length <= 2) {
        DropFront(c, at);
        return 0;
      }
      if (StartsWithNoCase(line, length, "Transfer-Coding") ||
          StartsWithNoCase(line, length, "Transfer-Encoding")) {
        head.chunked = 1;
      } else if (StartsWithNoCase(line, length, "Content-Length")) {
        if (!ReadContentLength(line, length, head.contentLength)) return kTransportFailed;
      } else if (SaysClose(line, length)) {
        // The body is still read; only the next request needs a new connection.
        c.replaceSocket = 1;
      }
    }
    if (at > 0) DropFront(c, at);
    // A line that does not end within the window can never be examined.
    if (c.bufferFill >= kHeadWindow) return kTransportFailed;
  }
}

uint32_t ReadFinalHead(ConnectionState& c, const Services& sv) {
  int firstRead = 1;
  for (;;) {
    c.readOffset = 0;
    bool unanswered = false;
    uint32_t r = ReadHead(c, sv, c.head, firstRead, unanswered);
    bool resend = r != 0 && unanswered && c.mayResend != 0;
    c.mayResend = 0;
    if (resend) {
      // A kept connection that the service ended before answering never carried the
      // request: it goes out once more on a new connection, whose answer is read afresh.
      r = ResendRequest(c, sv);
      if (r != 0) return r;
      continue;
    }
    if (r != 0) return r;
    firstRead = 0;
    if (c.head.chunked != 0) c.head.contentLength = -1;
    if (c.head.statusCode == 100) continue;
    if (c.head.statusCode != 200) return kTransportFailed;
    // Bytes beyond a length-framed body are no part of it.
    if (c.head.chunked == 0 && c.head.contentLength >= 0 &&
        c.bufferFill > static_cast<uint32_t>(c.head.contentLength))
      c.bufferFill = static_cast<uint32_t>(c.head.contentLength);
    c.responseInProgress = 1;
    c.unitReceived = c.bufferFill;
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
  return ReadHead(c, sv, head, firstRead, unanswered);
}

namespace {

uint32_t NextPiece(ConnectionState& c, const Services& sv, char* destination, uint32_t size,
                   uint32_t* count) {
  *count = 0;
  if (c.mustConnect != 0) {
    RecordSocketError(c, 0);
    return kTransportFailed;
  }
  // No room even for the NUL: nothing can be handed out.
  if (size == 0) return kTransportFailed;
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
  if (r == 0) destination[*count] = '\0';
  return r;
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

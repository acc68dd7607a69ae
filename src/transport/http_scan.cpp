// The answer's head and chunk framing, scanned over the bytes that have arrived.
#include "transport/http_scan.h"

#include <cstring>

#include "platform/text.h"

namespace xmlenum {
namespace {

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
    if (EqualsNoCase(line + start, end - start, "close")) return true;
  }
  return false;
}

// One header line, its LF included; false when it makes the head unreadable.
bool TakeHeaderLine(const char* line, size_t length, HeadScan& scan) {
  if (StartsWithNoCase(line, length, "Transfer-Coding") ||
      StartsWithNoCase(line, length, "Transfer-Encoding")) {
    scan.chunked = true;
  } else if (StartsWithNoCase(line, length, "Content-Length")) {
    if (!ReadContentLength(line, length, scan.contentLength)) return false;
  } else if (SaysClose(line, length)) {
    scan.close = true;
  }
  return true;
}

}  // namespace

ScanStatus ScanStatusLine(const char* bytes, size_t length, uint16_t* statusCode) {
  if (length < kStatusLineMinimum) return ScanStatus::kIncomplete;
  if (std::memcmp(bytes, "HTTP/1.1 ", 9) != 0) return ScanStatus::kBad;
  *statusCode = static_cast<uint16_t>(WrappedValue(ScanNumber(bytes + 9, 3, 10)) & 0xFFFFu);
  return ScanStatus::kDone;
}

ScanStatus ScanHeadLines(const char* bytes, size_t length, HeadScan& scan, size_t* consumed) {
  // A line is searched for its LF from its second byte on, so the shortest line is two
  // bytes, and any two-byte line ends the head.
  size_t at = 0;
  ScanStatus status = ScanStatus::kIncomplete;
  while (at + 1 < length) {
    const void* found = std::memchr(bytes + at + 1, '\n', length - at - 1);
    if (found == nullptr) break;
    const char* line = bytes + at;
    const size_t lineLength = static_cast<size_t>(static_cast<const char*>(found) - line) + 1;
    at += lineLength;
    scan.taken += lineLength;
    if (scan.taken > kHeadLimit) {
      status = ScanStatus::kBad;
      break;
    }
    if (lineLength <= 2) {
      status = ScanStatus::kDone;
      break;
    }
    if (!TakeHeaderLine(line, lineLength, scan)) {
      status = ScanStatus::kBad;
      break;
    }
  }
  *consumed = at;
  return status;
}

ScanStatus ScanChunkSize(const char* bytes, size_t length, int32_t* size, size_t* consumed) {
  *consumed = 0;
  const void* found = std::memchr(bytes, '\n', length);
  if (found == nullptr) {
    return length >= kSizeLineLimit ? ScanStatus::kBad : ScanStatus::kIncomplete;
  }
  // A line that ends past the limit would not have fitted the buffer a byte at a time.
  if (static_cast<size_t>(static_cast<const char*>(found) - bytes) >= kSizeLineLimit)
    return ScanStatus::kBad;
  const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - bytes);
  const ScannedNumber n = ScanNumber(bytes, lf > 0 ? lf - 1 : 0, 16);
  // A size has no sign, and one of 2^31 or more is refused rather than read as
  // negative: only a size of 0 may end the body.
  if (n.digits == 0 || n.hasSign || n.magnitude > INT32_MAX) return ScanStatus::kBad;
  *size = static_cast<int32_t>(n.magnitude);
  *consumed = lf + 1;
  return ScanStatus::kDone;
}

ScanStatus ScanTrailer(const char* bytes, size_t length, size_t* consumed) {
  size_t at = 0;
  while (at < length) {
    const char* start = bytes + at;
    const void* lf = std::memchr(start, '\n', length - at);
    if (lf == nullptr) break;
    const size_t lineLength = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
    at += lineLength;
    if (lineLength == 1 || (lineLength == 2 && start[0] == '\r')) {
      *consumed = at;
      return ScanStatus::kDone;
    }
  }
  *consumed = at;
  return ScanStatus::kIncomplete;
}

void StartLengthBody(BodyFraming& f, int32_t length, uint32_t buffered) {
  f.chunked = false;
  f.state = ChunkState::kDone;
  f.unit = BodyUnit{length, 0, buffered};
}

void StartChunkedBody(BodyFraming& f) {
  f.chunked = true;
  f.state = ChunkState::kSizeLine;
  f.unit = BodyUnit{0, 0, 0};
}

ScanStatus TakeChunkFraming(BodyFraming& f, const char* bytes, size_t length, size_t* consumed) {
  *consumed = 0;
  switch (f.state) {
    case ChunkState::kSizeLine: {
      int32_t size = 0;
      const ScanStatus status = ScanChunkSize(bytes, length, &size, consumed);
      if (status != ScanStatus::kDone) return status;
      f.unit = BodyUnit{size, 0, 0};
      f.state = size == 0 ? ChunkState::kTrailer : ChunkState::kData;
      return status;
    }
    case ChunkState::kDataEnd:
      if (length < 2) return ScanStatus::kIncomplete;
      *consumed = 2;
      f.unit = BodyUnit{0, 0, 0};
      f.state = ChunkState::kSizeLine;
      return ScanStatus::kDone;
    case ChunkState::kTrailer: {
      const ScanStatus status = ScanTrailer(bytes, length, consumed);
      if (status == ScanStatus::kDone) f.state = ChunkState::kDone;
      return status;
    }
    case ChunkState::kData:
    case ChunkState::kDone:
      break;
  }
  return ScanStatus::kDone;
}

void SkipTrailer(BodyFraming& f) { f.state = ChunkState::kDone; }

uint32_t UnitBuffered(const BodyFraming& f, uint32_t fill) {
  if (f.chunked && f.state != ChunkState::kData) return 0;
  const BodyUnit& u = f.unit;
  // Bytes beyond a chunk that the buffer holds belong to what follows it.
  const uint32_t inBuffer =
      u.size >= 0 && fill > static_cast<uint32_t>(u.size) ? static_cast<uint32_t>(u.size) : fill;
  return inBuffer > u.handedOut ? inBuffer - u.handedOut : 0;
}

uint32_t UnitToCome(const BodyFraming& f) {
  if (f.chunked && f.state != ChunkState::kData) return 0;
  if (f.unit.size < 0) return UINT32_MAX;
  const uint32_t size = static_cast<uint32_t>(f.unit.size);
  return size > f.unit.received ? size - f.unit.received : 0;
}

void UnitArrived(BodyFraming& f, uint32_t n) { f.unit.received += n; }

bool UnitHandedOut(BodyFraming& f, uint32_t n) {
  f.unit.handedOut += n;
  if (!f.chunked || f.state != ChunkState::kData ||
      f.unit.handedOut != static_cast<uint32_t>(f.unit.size))
    return false;
  f.state = ChunkState::kDataEnd;
  return true;
}

bool BodyReceived(const BodyFraming& f) {
  if (f.chunked) return f.state == ChunkState::kDone;
  return f.unit.size >= 0 && f.unit.received >= static_cast<uint32_t>(f.unit.size);
}

}  // namespace xmlenum

// Scanning an answer's head and its chunked framing without waiting: pure functions
// over the bytes that have arrived, each answering done, incomplete (more bytes may
// finish it) or bad (no bytes can), and how many bytes it has taken.
#ifndef XMLENUM_TRANSPORT_HTTP_SCAN_H
#define XMLENUM_TRANSPORT_HTTP_SCAN_H

#include <cstddef>
#include <cstdint>

namespace xmlenum {

enum class ScanStatus { kDone, kIncomplete, kBad };

// The status line is judged on its first 12 bytes: "HTTP/1.1 " and three bytes read
// as a decimal number the way a standard conversion reads it.
constexpr size_t kStatusLineMinimum = 12;
ScanStatus ScanStatusLine(const char* bytes, size_t length, uint16_t* statusCode);

// The most bytes a head may take in all, status line and empty line included. Each
// line is bounded by the buffer; this bounds their number.
constexpr size_t kHeadLimit = 64 * 1024;

// What the header lines said so far; one value carries a head over every call.
struct HeadScan {
  int32_t contentLength = -1;  // -1: none given
  bool chunked = false;        // a Transfer-Encoding (or Transfer-Coding) line
  bool close = false;          // a Connection line holding the token close
  size_t taken = 0;            // bytes of the lines taken so far
};

// Takes whole lines (each through its LF) from bytes, the status line being the
// first; done once the line ending the head is taken, bad once the lines pass
// kHeadLimit. consumed: the bytes of the lines taken, which the caller drops before
// it calls again with what follows.
ScanStatus ScanHeadLines(const char* bytes, size_t length, HeadScan& scan, size_t* consumed);

// A chunk-size line is refused when this many bytes have come without its LF.
constexpr size_t kSizeLineLimit = 10;

// The chunk-size line at the start of bytes: hex digits after any white space, a
// "0x" before them passed, anything after them ignored; the byte before the LF (the
// CR) is no part of the number. Bad with a sign or a size of 2^31 or more, so that
// *size is 0 only for the last chunk. consumed: through the LF.
ScanStatus ScanChunkSize(const char* bytes, size_t length, int32_t* size, size_t* consumed);

// The trailer section after the last chunk: lines up to an empty one. consumed: the
// lines taken, through the empty line once done.
ScanStatus ScanTrailer(const char* bytes, size_t length, size_t* consumed);

}  // namespace xmlenum

#endif  // XMLENUM_TRANSPORT_HTTP_SCAN_H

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

// A chunk-size line may take the whole transport buffer but the byte kept for a NUL;
// one whose LF has not come by then can never be read. However its bytes arrive, at
// once or a few at a time, a line is judged the same.
constexpr size_t kSizeLineLimit = 4095;

// The chunk-size line at the start of bytes: hex digits after any white space, a
// "0x" before them passed, anything after them ignored; the byte before the LF (the
// CR) is no part of the number. Bad with a sign or a size of 2^31 or more, so that
// *size is 0 only for the last chunk. consumed: through the LF.
ScanStatus ScanChunkSize(const char* bytes, size_t length, int32_t* size, size_t* consumed);

// The trailer section after the last chunk: lines up to an empty one. consumed: the
// lines taken, through the empty line once done.
ScanStatus ScanTrailer(const char* bytes, size_t length, size_t* consumed);

// ---- Body framing --------------------------------------------------------------

// The states of a chunked body, in the order they come.
enum class ChunkState : uint32_t {
  kSizeLine,  // a chunk-size line comes next
  kData,      // inside a chunk's data
  kDataEnd,   // the two bytes that end a chunk's data, which are not examined
  kTrailer,   // after the last chunk: trailer lines up to an empty one
  kDone,      // the body is over
};

// One unit of a body: the whole body of an answer framed by Content-Length (or by the
// connection's end), or one chunk of a chunked answer. Those of its bytes that are in
// the transport buffer lie at the buffer's start.
struct BodyUnit {
  int32_t size;        // -1: no length; the connection's end ends the body
  uint32_t handedOut;  // bytes handed out, which is also where the next lie in the buffer
  uint32_t received;   // bytes that have arrived, into the buffer or straight to the caller
};

// Where the delivery of an answer's body stands.
struct BodyFraming {
  bool chunked;
  ChunkState state;  // chunked only
  BodyUnit unit;     // the length-framed body; kData and kDataEnd: the current chunk
};

// A body of length bytes (-1: unframed) of which the buffer holds the first buffered.
void StartLengthBody(BodyFraming& f, int32_t length, uint32_t buffered);
// A chunked body, its first size line next.
void StartChunkedBody(BodyFraming& f);

// Takes the framing bytes the chunked state expects from the start of bytes: a size
// line (kSizeLine, on to kData, or kTrailer after the last chunk), the two bytes after a
// chunk's data (kDataEnd, on to kSizeLine), trailer lines (kTrailer, on to kDone). Done
// once the state has moved on, incomplete while more bytes may move it, bad when none
// can; consumed: the bytes taken, which the caller drops. kData and kDone take nothing
// and are done.
ScanStatus TakeChunkFraming(BodyFraming& f, const char* bytes, size_t length, size_t* consumed);

// The connection ended inside the trailer: the body is over all the same.
void SkipTrailer(BodyFraming& f);

// Bytes of the unit among the buffer's first fill that are not handed out yet.
uint32_t UnitBuffered(const BodyFraming& f, uint32_t fill);
// Bytes of the unit that have not arrived; UINT32_MAX for a body without length.
uint32_t UnitToCome(const BodyFraming& f);
// n more bytes of the unit arrived (into the buffer or straight to the caller).
void UnitArrived(BodyFraming& f, uint32_t n);
// n more bytes of the unit were handed out; true when that ended a chunk's data (the
// state is then kDataEnd).
bool UnitHandedOut(BodyFraming& f, uint32_t n);
// Whether a chunk's data has been handed out but its end is not taken yet.
inline bool ChunkDataOver(const BodyFraming& f) {
  return f.chunked && f.state == ChunkState::kDataEnd;
}
// Whether every byte of the body has come off the connection.
bool BodyReceived(const BodyFraming& f);

}  // namespace xmlenum

#endif  // XMLENUM_TRANSPORT_HTTP_SCAN_H

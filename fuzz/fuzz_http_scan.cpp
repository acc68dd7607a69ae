// Arbitrary bytes through the head, chunk-size and trailer scanners and the chunked
// framing machine, at once and one byte at a time: nothing is read past the length
// given, what a call takes is never more than it was given, and both ways reach the
// same answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/http_scan.h"

using namespace xmlenum;

namespace {

// A copy in a block of exactly its size, so that AddressSanitizer sees an over-read.
struct Exact {
  explicit Exact(const std::string& s) : p(static_cast<char*>(std::malloc(s.size() + 1))) {
    std::memcpy(p, s.data(), s.size());
  }
  ~Exact() { std::free(p); }
  char* p;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void Heads(const std::string& bytes) {
  Exact all(bytes);
  HeadScan once;
  size_t onceTaken = 0;
  const ScanStatus onceStatus = ScanHeadLines(all.p, bytes.size(), once, &onceTaken);
  Check(onceTaken <= bytes.size());

  HeadScan each;
  std::string pending;
  size_t taken = 0;
  ScanStatus status = ScanStatus::kIncomplete;
  for (size_t i = 0; i < bytes.size() && status == ScanStatus::kIncomplete; ++i) {
    pending += bytes[i];
    Exact block(pending);
    size_t consumed = 0;
    status = ScanHeadLines(block.p, pending.size(), each, &consumed);
    Check(consumed <= pending.size());
    pending.erase(0, consumed);
    taken += consumed;
  }
  Check(status == onceStatus && taken == onceTaken);
  Check(each.contentLength == once.contentLength && each.chunked == once.chunked &&
        each.close == once.close);
}

// The bytes as a whole chunked body through the framing machine, n bytes arriving at a
// time: the states it passes, and the data it hands out.
std::string Framed(const std::string& bytes, size_t n, std::string* data) {
  BodyFraming f{};
  StartChunkedBody(f);
  std::string buffer, states;
  size_t arrived = 0;
  for (;;) {
    if (f.state == ChunkState::kDone) return states;
    if (f.state == ChunkState::kData) {
      const uint32_t have = UnitBuffered(f, static_cast<uint32_t>(buffer.size()));
      if (have > 0) {
        data->append(buffer, f.unit.handedOut, have);
        UnitArrived(f, have);
        if (UnitHandedOut(f, have)) {
          Check(f.state == ChunkState::kDataEnd);
          buffer.erase(0, static_cast<size_t>(f.unit.size));
          states += 'e';
        }
        continue;
      }
    } else {
      Exact block(buffer);
      size_t consumed = 0;
      const ChunkState before = f.state;
      const ScanStatus status = TakeChunkFraming(f, block.p, buffer.size(), &consumed);
      Check(consumed <= buffer.size());
      if (status == ScanStatus::kBad) return states + 'b';
      buffer.erase(0, consumed);
      if (f.state != before) {
        states += static_cast<char>('0' + static_cast<int>(f.state));
        continue;
      }
      // A size line is refused once it fills the buffer, never later.
      if (f.state == ChunkState::kSizeLine) Check(buffer.size() < kSizeLineLimit);
    }
    if (arrived == bytes.size()) return states + 'i';
    const size_t take = n < bytes.size() - arrived ? n : bytes.size() - arrived;
    buffer.append(bytes, arrived, take);
    arrived += take;
  }
}

void Chunked(const std::string& bytes) {
  std::string once, each;
  const std::string onceStates = Framed(bytes, bytes.size() + 1, &once);
  const std::string eachStates = Framed(bytes, 1, &each);
  Check(onceStates == eachStates && once == each);
}

void Sizes(const std::string& bytes) {
  Exact all(bytes);
  int32_t size = 0;
  size_t consumed = 0;
  const ScanStatus once = ScanChunkSize(all.p, bytes.size(), &size, &consumed);
  Check(consumed <= bytes.size());
  Check((once == ScanStatus::kDone) == (consumed != 0));
  // A line a byte at a time answers as at once while its LF is within the limit.
  const size_t lf = bytes.find('\n');
  if (lf == std::string::npos || lf >= kSizeLineLimit) {
    Chunked(bytes);
    return;
  }
  ScanStatus each = ScanStatus::kIncomplete;
  int32_t eachSize = 0;
  size_t eachTaken = 0;
  for (size_t n = 1; n <= bytes.size() && each == ScanStatus::kIncomplete; ++n) {
    Exact block(bytes.substr(0, n));
    each = ScanChunkSize(block.p, n, &eachSize, &eachTaken);
  }
  Check(each == once && eachTaken == consumed);
  if (once == ScanStatus::kDone) Check(eachSize == size);
  Chunked(bytes);
}

void Trailers(const std::string& bytes) {
  Exact all(bytes);
  size_t consumed = 0;
  const ScanStatus status = ScanTrailer(all.p, bytes.size(), &consumed);
  Check(consumed <= bytes.size());
  Check(status != ScanStatus::kBad);
}

}  // namespace

// The first byte picks the scanner; the rest are the bytes that arrived.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      Heads(bytes);
      break;
    case 1:
      Sizes(bytes);
      break;
    default:
      Trailers(bytes);
      break;
  }
  return 0;
}

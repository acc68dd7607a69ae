// A direct, unoptimised rendering of the answer walk, kept beside the driver's fast one
// so that the two can be compared on any answer delivered in any pieces.
#ifndef XMLENUM_TESTS_PROTOCOL_REFERENCE_WALK_H
#define XMLENUM_TESTS_PROTOCOL_REFERENCE_WALK_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/answer_scan.h"

namespace xmlenum::test {

// An answer's body as the transport hands it out: one receive gives at most size - 1
// bytes, with a NUL after them, and never bytes of two pieces (the chunks of a chunked
// answer; a body framed by its length is one piece). Receive hands out whatever the
// bytes are; Source, for the driver's walk, fails a delivery holding a byte of 0 with
// kCodeUnusableAnswer as the transport does.
struct BodyPieces {
  explicit BodyPieces(std::vector<std::string> p) : pieces(std::move(p)) {}
  uint32_t Receive(char* destination, uint32_t size, uint32_t* count);
  BodySource Source();

  std::vector<std::string> pieces;
  size_t piece = 0;
  size_t offset = 0;
};

struct WalkOutcome {
  uint32_t code = 0;       // as the host sees it: ResultOk, ResultFailed, ...
  std::string list;        // on success the NameList's bytes, ResultLength of them
  uint32_t callbacks = 0;  // batch callbacks made, servers and applications only
};
bool operator==(const WalkOutcome& a, const WalkOutcome& b);
void PrintTo(const WalkOutcome& o, std::ostream* os);

// The walk as written: a NUL-terminated 4096-byte buffer searched with strstr from its
// start, each name copied into the list and decoded there in place, the list grown by
// exactly the entry.
WalkOutcome ReferenceWalk(const std::vector<std::string>& pieces, ListClass listClass);

// The driver's walk over the same pieces, through a buffer of exactly 4096 bytes.
WalkOutcome DriverWalk(const std::vector<std::string>& pieces, ListClass listClass,
                       const Platform& platform);

// The body cut into pieces: whole, n bytes each, or at the given offsets.
std::vector<std::string> Whole(const std::string& body);
std::vector<std::string> EveryN(const std::string& body, size_t n);
std::vector<std::string> CutAt(const std::string& body, std::vector<size_t> cuts);

}  // namespace xmlenum::test

#endif  // XMLENUM_TESTS_PROTOCOL_REFERENCE_WALK_H

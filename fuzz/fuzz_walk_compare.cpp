// The driver's answer walk against the reference walk on arbitrary answers delivered
// in arbitrary pieces: the codes, the lists and the batch callbacks must agree, and
// nothing may leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/reference_walk.h"
#include "support/fakes.h"

using namespace xmlenum;
using namespace xmlenum::test;

// Input: the list class, a seed and a largest piece size, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const ListClass kClasses[] = {ListServers, ListApplications, ListServerFarms,
                                       ListDiscSessions};
  const ListClass listClass = kClasses[data[0] % 4];
  uint32_t seed = 0x9E3779B9u * (data[1] + 1u);
  // 0 delivers the body whole; otherwise pieces of 1 to 16 * data[2] bytes.
  const size_t most = size_t{data[2]} * 16;
  const std::string body(reinterpret_cast<const char*>(data + 3), size - 3);

  std::vector<std::string> pieces;
  if (most == 0) {
    pieces = Whole(body);
  } else {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < body.size();) {
      seed = seed * 1664525u + 1013904223u;
      at += 1 + (seed >> 8) % most;
      cuts.push_back(at);
    }
    pieces = CutAt(body, cuts);
  }

  FakePlatform platform;
  const WalkOutcome reference = ReferenceWalk(pieces, listClass);
  const WalkOutcome driver = DriverWalk(pieces, listClass, platform.Get());
  if (!(driver == reference) || platform.liveBlocks != 0) {
    std::fprintf(stderr,
                 "class %u, %zu pieces: driver code %u callbacks %u list %zu bytes; "
                 "reference code %u callbacks %u list %zu bytes; %d blocks live\n",
                 static_cast<unsigned>(listClass), pieces.size(), driver.code, driver.callbacks,
                 driver.list.size(), reference.code, reference.callbacks, reference.list.size(),
                 platform.liveBlocks);
    std::abort();
  }
  return 0;
}

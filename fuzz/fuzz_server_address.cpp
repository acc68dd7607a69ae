// Arbitrary ServerAddress answers: the parse stays inside the text and leaves it as
// it was on success.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "selection/server_address.h"
#include "support/fakes.h"

using namespace xmlenum;
using namespace xmlenum::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FakeHost host;
  host.platform.hosts["srv.example"] = {"10.0.0.9"};
  host.sockets.hostNameCheck = 0;
  // The option byte's place goes to the NUL, so size bytes are exactly enough: an input of one
  // byte gives an empty text. The tight block lets AddressSanitizer see a read past the NUL.
  char* text = static_cast<char*>(std::malloc(size));
  std::memcpy(text, data + 1, size - 1);
  text[size - 1] = '\0';
  char* original = static_cast<char*>(std::malloc(size));
  std::memcpy(original, text, size);

  int32_t type = 0;
  ResolvedAddress record{};
  ResolvedAddress current{};
  bool ok = ParseServerAddress(text, &type, &record, 80, data[0] & 1u, current, host.services);
  // Compares the whole block, NUL included; a failed parse may leave the text changed.
  if (ok && std::memcmp(text, original, size) != 0) std::abort();
  if (ok && (type < 0 || type > 2)) std::abort();

  std::free(original);
  std::free(text);
  return 0;
}

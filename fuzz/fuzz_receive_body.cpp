// Arbitrary bytes as an HTTP answer, in arbitrary pieces, then a close: every delivery
// stays within the destination and is NUL-terminated, whatever the head and framing
// say. The close ends each input at once; a silent server would cost every input the
// whole wait for the rest of an answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/fakes.h"
#include "transport/connection.h"

using namespace xmlenum;
using namespace xmlenum::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  const uint32_t destinationSize = 1 + static_cast<uint32_t>(data[1]) * 31;
  std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);

  FakeHost host;
  Answer events = Pieces(answer, piece);
  events.push_back(Closed());
  host.sockets.AnyPeer().answers.push_back(events);
  ConnectionState c;
  InitConnectionState(c);
  if (!ResetSocket(c, host.services).ok()) std::abort();
  ResolvedAddress address{};
  SetPort(address, 80);
  if (!SendRequest(c, host.services, address, "x", 1).ok()) std::abort();

  char* destination = static_cast<char*>(std::malloc(destinationSize));
  for (int call = 0; call < 4096; ++call) {
    uint32_t count = 0;
    if (!ReceiveBody(c, host.services, destination, destinationSize, &count).ok()) break;
    if (count > destinationSize - 1 || destination[count] != '\0') std::abort();
    if (count == 0) break;
  }
  std::free(destination);
  return 0;
}

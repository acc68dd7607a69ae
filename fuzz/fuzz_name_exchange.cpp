// Arbitrary answer bodies walked into a NameList for every list class: the list is
// well formed on success, and nothing leaks on any result.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/name_exchange.h"
#include "support/fakes.h"

using namespace xmlenum;
using namespace xmlenum::test;

// The low two bits of the first byte pick the list class and bit 2 the framing, so 5 asks for
// applications in a chunked answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  // Never zero: a byte of 0 or 200 gives 1, and 199 gives the largest piece, 200.
  const size_t piece = 1 + data[1] % 200;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  FakeHost host;
  host.sockets.AnyPeer().answers.push_back((mode & 4) != 0 ? ChunkedAnswer(body, piece)
                                                           : Pieces(HttpOk(body), piece));
  ConnectionState c;
  InitConnectionState(c);
  if (!ResetSocket(c, host.services).ok()) std::abort();
  ResolvedAddress address{};
  SetPort(address, 80);

  static const struct {
    uint16_t kind;
    uint8_t flags;
  } kinds[] = {{EnumKindServerOrApp, 0},
               {EnumKindServerOrApp, EnumFlagApps},
               {EnumKindServerFarm, 0},
               {EnumKindDiscSession, 0}};
  EnumRequest request{};
  request.Kind = kinds[mode % 4].kind;
  request.Flags = kinds[mode % 4].flags;
  request.ClientName = "CLIENT";
  const Code result = NameExchange(c, host.services, 1, request, address);
  if (result.ok()) {
    // The length is tested first, since below 2 the second index would fall before the list.
    if (request.ResultLength < 2 || request.Result[request.ResultLength - 1] != '\0' ||
        request.Result[request.ResultLength - 2] != '\0')
      std::abort();
    host.platform.Get().Release(request.Result);
  }
  // A successful list was released just above; after a failure nothing is released here, so
  // NameExchange must already have freed whatever it allocated.
  if (host.platform.liveBlocks != 0) std::abort();
  return 0;
}

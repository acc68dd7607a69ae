// Open over server-list entries the input gives, then an enumeration that walks every
// address the entries resolve to: entries of any bytes, with or without their NUL,
// names with none, one or hundreds of addresses, separators and terminators anywhere,
// an allocation failing anywhere. Every Open ends in a code, a failed one can be
// repeated without Close, and Close leaves no block allocated and no socket open.
//
// Input: an option byte, an allocation number to fail (0: none), then up to 15
// entries separated by '\n'. The first entry is also the primary name; an entry's
// first 65 bytes are what the host lends, so a longer one has no NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "support/driver_fixture.h"
#include "support/fakes.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

using namespace xmlenum;
using namespace xmlenum::test;

namespace {

std::vector<std::string> Addresses(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
  }
  return out;
}

int OpenSockets(const ScriptedSockets& s) {
  int open = 0;
  for (const Connection& c : s.connections) open += c.closedByDriver ? 0 : 1;
  return open;
}

// Accepts the negotiation and names one server, or refuses every connect.
void Serve(FakeHost& host, bool accept) {
  Peer& any = host.sockets.AnyPeer();
  if (!accept) {
    any.connectError = 10061;
    return;
  }
  any.responder = [](const std::string& request) -> Answer {
    const std::string body = BodyOf(request);
    if (body.find("RequestProtocolInfo") != std::string::npos) {
      return {Data(HttpOk(AcceptBody())), Closed()};
    }
    return {Data(HttpOk(ServersBody({"one"}))), Closed()};
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlenum::fuzz::AbortOnFakeFailures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const int failAt = data[1];
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  FakeHost host;
  host.platform.hosts["ONE"] = {"10.0.0.1"};
  host.platform.hosts["NONE"] = {};
  host.platform.hosts["PAIR.EXAMPLE"] = {"10.0.0.5", "10.0.0.1"};
  host.platform.hosts["GROW"] = Addresses(24);  // the array's first growth
  host.platform.hosts["MANY"] = Addresses(49);
  host.platform.hosts["HUGE"] = Addresses(257);  // more than a lookup may give
  host.sockets.hostNameCheck = (options & 2) != 0 ? 0 : 1;
  Serve(host, (options & 4) != 0);
  host.platform.failAllocationAt = failAt;

  auto d = std::make_unique<Driver>();
  InitDriver(*d, host.platform.Get());
  d->hostServices = host.binder.Table();
  auto params = std::make_unique<OpenParameters>();
  std::memset(params.get(), 0, sizeof(OpenParameters));
  char primary[kEntrySize] = {};
  char list[kServerEntries][kEntrySize] = {};
  size_t at = 0;
  for (int i = 0; i < kServerEntries && at <= text.size(); ++i) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::memcpy(list[i], text.data() + at, std::min<size_t>(end - at, kEntrySize));
    at = end + 1;
  }
  std::memcpy(primary, list[0], kEntrySize);
  params->PrimaryServer = primary;
  params->ServerListData = (options & 1) != 0 ? nullptr : &list[0][0];
  params->ReceiveTimeout = 100;
  params->PreferDnsAddresses = (options & 8) != 0 ? 1 : 0;

  for (int round = 0; round < 2; ++round) {
    uint16_t openSize = 0;
    uint32_t opened = Open(*d, params.get(), &openSize);
    if (opened != ResultOk) {
      if (opened != ResultOpenNoMemory || d->data.Opened != 0) std::abort();
      // A failed Open undoes nothing: the host may open again at once.
      opened = Open(*d, params.get(), &openSize);
    }
    if (OpenSockets(host.sockets) > 1) std::abort();
    if (opened == ResultOk) {
      EnumRequest r{};
      r.Kind = EnumKindServerOrApp;
      uint16_t enumSize = 0;
      if (Enumerate(*d, &r, &enumSize) == ResultOk) host.platform.Get().Release(r.Result);
      if (OpenSockets(host.sockets) > 1) std::abort();
    }
    Close(*d);
    if (host.platform.liveBlocks != 0) std::abort();
    if (OpenSockets(host.sockets) != 0) std::abort();
  }
  return 0;
}

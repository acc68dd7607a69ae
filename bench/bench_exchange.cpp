// Throughput of the enumeration exchange over answers of growing size: bytes and names
// per second, walked through the one 4096-byte buffer from scripted sockets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "protocol/name_exchange.h"
#include "support/fakes.h"

using namespace xmlenum;
using namespace xmlenum::test;

namespace {

struct PreparedAnswer {
  Answer answer;
  int64_t bodyBytes = 0;
};

// An application answer of the given number of items, delivered in socket reads of
// at most 4096 bytes; built once per size, outside the timed loop. Names are short so
// that a million of them stay under the list's 16 MB limit.
const PreparedAnswer& ApplicationAnswer(int64_t items) {
  static std::map<int64_t, PreparedAnswer> cache;
  auto found = cache.find(items);
  if (found != cache.end()) return found->second;
  std::string body =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n"
      "<TarvoProtocol version=\"1.1\"><ResponseAppData>";
  for (int64_t i = 0; i < items; ++i)
    body += "<AppData><InName>App" + std::to_string(i) + "&amp;x</InName></AppData>\r\n";
  body += "</ResponseAppData></TarvoProtocol>\r\n";
  PreparedAnswer& p = cache[items];
  p.bodyBytes = static_cast<int64_t>(body.size());
  p.answer = Pieces(HttpOk(body), 4096);
  return p;
}

void BM_NameExchange(benchmark::State& state) {
  const int64_t items = state.range(0);
  const PreparedAnswer& prepared = ApplicationAnswer(items);

  FakeHost host;
  ConnectionState c;
  InitConnectionState(c);
  if (ResetSocket(c, host.services) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  ResolvedAddress address{};
  address.family = kFamilyIpv4;
  SetAddress(address, Ipv4("127.0.0.1"));
  SetPort(address, 80);
  Peer& server = host.sockets.PeerAt("127.0.0.1:80");

  for (auto _ : state) {
    state.PauseTiming();
    server.answers.push_back(prepared.answer);
    host.sockets.calls.clear();
    state.ResumeTiming();

    EnumRequest request{};
    request.Kind = EnumKindServerOrApp;
    request.Flags = EnumFlagApps;
    if (NameExchange(c, host.services, 1, request, address) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(request.Result);
    host.platform.Get().Release(request.Result);
  }
  state.SetBytesProcessed(state.iterations() * prepared.bodyBytes);
  state.counters["names"] = benchmark::Counter(static_cast<double>(state.iterations() * items),
                                               benchmark::Counter::kIsRate);
}

BENCHMARK(BM_NameExchange)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

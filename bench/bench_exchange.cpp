// Throughput of the answer walk over answers of growing size, in bytes and names per
// second: the walk alone, and the whole exchange (request, head, framing, walk) over
// the scripted sockets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/answer_scan.h"
#include "protocol/name_exchange.h"
#include "support/fakes.h"

using namespace xmlenum;
using namespace xmlenum::test;

namespace {

struct PreparedAnswer {
  std::string answer;  // head and body
  int64_t bodyBytes = 0;
};

// Application items as the benchmark has always used them (short), and as the sample
// service writes them (with FName and, for every other item, Folder).
enum Shape { kShortItems = 0, kServiceItems = 1 };

std::string ApplicationBody(int64_t items, int64_t shape) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n"
      "<TarvoProtocol version=\"1.1\"><ResponseAppData>";
  for (int64_t i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    if (shape == kShortItems) {
      body += "<AppData><InName>App" + n + "&amp;x</InName></AppData>\r\n";
    } else {
      body += "<AppData><InName>Application " + n + "</InName><FName>Application " + n + "</FName>";
      if (i % 2 == 0) body += "<Folder>\\Office\\Tools</Folder>";
      body += "</AppData>";
    }
  }
  body += "</ResponseAppData></TarvoProtocol>\r\n";
  return body;
}

// An application answer of the given number of items, framed by its length; built once
// per size, outside the timed loop. Names are short so
// that a million of them stay under the list's 16 MB limit.
const PreparedAnswer& ApplicationAnswer(int64_t items, int64_t shape) {
  static std::map<std::pair<int64_t, int64_t>, PreparedAnswer> cache;
  auto found = cache.find({items, shape});
  if (found != cache.end()) return found->second;
  const std::string body = ApplicationBody(items, shape);
  PreparedAnswer& p = cache[{items, shape}];
  p.bodyBytes = static_cast<int64_t>(body.size());
  p.answer = HttpOk(body);
  return p;
}

// The scripted sockets copy an answer's events when a request arrives; over a 64 MB
// answer that copy would outweigh the walk. The benchmark's receive slot hands out
// the canned answer straight from where it lies instead.
struct CannedAnswer {
  const std::string* bytes = nullptr;
  size_t offset = 0;
};
CannedAnswer canned;

int32_t ReceiveCanned(int32_t, void* buffer, int32_t size, int32_t, int32_t) {
  const size_t n = std::min(static_cast<size_t>(size), canned.bytes->size() - canned.offset);
  std::memcpy(buffer, canned.bytes->data() + canned.offset, n);
  canned.offset += n;
  return static_cast<int32_t>(n);
}

void BM_NameExchange(benchmark::State& state) {
  const int64_t items = state.range(0);
  const PreparedAnswer& prepared = ApplicationAnswer(items, state.range(1));

  FakeHost host;
  HostProc sockets[SockSlotCount];
  std::copy(host.sockets.Table(), host.sockets.Table() + SockSlotCount, sockets);
  sockets[SockSlotReceiveSocket] = reinterpret_cast<HostProc>(&ReceiveCanned);
  Services services = host.services;
  services.sockets.table = sockets;
  ConnectionState c;
  InitConnectionState(c);
  if (!ResetSocket(c, services).ok()) {
    state.SkipWithError("no socket");
    return;
  }
  ResolvedAddress address{};
  address.family = kFamilyIpv4;
  SetAddress(address, Ipv4("127.0.0.1"));
  SetPort(address, 80);
  host.sockets.PeerAt("127.0.0.1:80");

  for (auto _ : state) {
    state.PauseTiming();
    canned = CannedAnswer{&prepared.answer, 0};
    host.sockets.calls.clear();
    state.ResumeTiming();

    EnumRequest request{};
    request.Kind = EnumKindServerOrApp;
    request.Flags = EnumFlagApps;
    if (!NameExchange(c, services, 1, request, address).ok()) {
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

// The walk alone: the body handed out as a length-framed answer is, 4095 bytes a
// receive, with no socket or framing in between.
struct WholeBody {
  const std::string* body;
  size_t offset;
};

Code ReceiveWhole(void* context, char* destination, uint32_t size, uint32_t* count) {
  WholeBody& w = *static_cast<WholeBody*>(context);
  const size_t take = std::min<size_t>(size - 1, w.body->size() - w.offset);
  std::memcpy(destination, w.body->data() + w.offset, take);
  destination[take] = '\0';
  w.offset += take;
  *count = static_cast<uint32_t>(take);
  return kCodeOk;
}

void BM_Walk(benchmark::State& state) {
  const std::string body = ApplicationBody(state.range(0), state.range(1));
  const Platform& platform = DefaultPlatform();
  std::vector<char> buffer(kExchangeBufferSize);
  for (auto _ : state) {
    WholeBody whole{&body, 0};
    WalkedList list{nullptr, 0};
    const WalkRequest request{ListApplications, nullptr, 0};
    if (!WalkAnswer(request, BodySource{ReceiveWhole, &whole}, platform, buffer.data(), &list)
             .ok()) {
      state.SkipWithError("walk failed");
      break;
    }
    benchmark::DoNotOptimize(list.block);
    platform.Release(list.block);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["names"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Walk)
    ->ArgNames({"items", "service"})
    ->ArgsProduct({{1000, 100000, 1000000}, {kShortItems}})
    ->Args({100000, kServiceItems})
    ->Args({700000, kServiceItems})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_NameExchange)
    ->ArgNames({"items", "service"})
    ->ArgsProduct({{1000, 100000, 1000000}, {kShortItems}})
    ->Args({100000, kServiceItems})
    ->Args({700000, kServiceItems})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

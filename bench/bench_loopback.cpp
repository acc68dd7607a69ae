// Enumeration over loopback beside the receive floor, in one process and one run. A
// small server thread on 127.0.0.1 serves one canned application answer; the floor
// (connect, send the driver's own request bytes, receive into a buffer of the host
// library's size until the body ends) and a full Enumerate through the loaded driver
// and the BSD host tables take the same bytes, and each Enumerate row reports its
// time as a ratio to floor runs interleaved with its own.
//
// Both sides do one exchange on a fresh connection per iteration: the driver is opened
// and negotiates once before any timing, and after a negotiation every Enumerate
// connects anew, as the floor does.
//
//   bench_loopback [benchmark flags]
//   bench_loopback --write-body=ITEMS:PATH   writes the answer's body and prints its sizes
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "farm.h"
#include "floor_receive.h"
#include "hostlib/bsd_host.h"
#include "protocol.h"
#include "support/processes.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunkSize = 16384;
constexpr int kSocketLimitSeconds = 10;  // no send or receive here waits longer

std::string Document(const std::string& content) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
         "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n"
         "<TarvoProtocol version=\"1.1\">" +
         content + "</TarvoProtocol>\r\n";
}

struct Body {
  std::string text;
  uint64_t listBytes = 0;  // the NameList it makes: every name and its NUL, and the last NUL
};

// Applications as the sample service renders them (InName, FName, a Folder for some),
// named like its farm with a serial so that every name differs. Names average about 22
// bytes, so that 7·10^5 of them fill about 16 MB of the list, under its 16 MB limit.
Body ApplicationsBody(int64_t items) {
  struct Base {
    const char* name;
    const char* folder;
  };
  static const Base kBases[] = {
      {"Word Processor", "Office"}, {"Spreadsheet Pro", ""},      {"Mail & Calendar", ""},
      {"R&D Tools Suite", ""},      {"Customer Portal", "Sales"}, {"Inventory Manager", ""},
      {"Terminal Session", ""},     {"Tom's Planner", ""},        {"Payroll 2024", ""},
      {"Calculator Plus", ""},
  };
  Body body;
  xmlenum::directory::Farm farm;
  farm.applications.reserve(static_cast<size_t>(items));
  char serial[24];
  for (int64_t i = 0; i < items; ++i) {
    const Base& base = kBases[i % 10];
    std::snprintf(serial, sizeof serial, " %06lld", static_cast<long long>(i));
    farm.applications.push_back({std::string(base.name) + serial, base.folder});
    body.listBytes += farm.applications.back().name.size() + 1;
  }
  xmlenum::directory::AnswerKey key;
  key.form = xmlenum::directory::AnswerKey::Form::kList;
  key.kind = xmlenum::directory::RequestKind::kAppData;
  const std::string itemsText = xmlenum::directory::RenderListItems(key, farm);
  body.listBytes += 1;
  body.text = Document("<ResponseAppData>" + itemsText + "</ResponseAppData>");
  return body;
}

std::string HttpAnswer(const std::string& body, bool chunked) {
  std::string out =
      "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/xml\r\nConnection: keep-alive\r\n";
  if (!chunked) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
  }
  out += "Transfer-Encoding: chunked\r\n\r\n";
  out.reserve(out.size() + body.size() + body.size() / kChunkSize * 12 + 16);
  char line[24];
  for (size_t at = 0; at < body.size(); at += kChunkSize) {
    const size_t n = std::min(kChunkSize, body.size() - at);
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line;
    out.append(body, at, n);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

// One canned answer as the server sends it.
struct Canned {
  int64_t items = 0;
  bool chunked = false;
  std::string answer;  // head, body and framing
  uint64_t bodyBytes = 0;
  uint64_t listBytes = 0;
};

void SetSocketLimits(int fd) {
  timeval limit{};
  limit.tv_sec = kSocketLimitSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// The directory service on 127.0.0.1: it answers the protocol-information request
// itself and every application request with the current canned answer, and keeps the
// first application request it sees, byte for byte, for the floor to send.
class LoopbackService {
 public:
  LoopbackService()
      : protocolAnswer_(std::make_shared<const std::string>(HttpAnswer(
            Document(
                "<ResponseProtocol><ServerAddress addresstype=\"no-change\" /></ResponseProtocol>"),
            false))),
        server_(
            [this](const std::string& request, size_t body) { return AnswerTo(request, body); }) {}

  uint16_t Port() const { return server_.Port(); }  // 0 when it could not listen
  void SetAnswer(std::shared_ptr<const Canned> canned) {
    std::lock_guard<std::mutex> lock(mutex_);
    canned_ = std::move(canned);
  }
  std::string AppRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return appRequest_;
  }

 private:
  std::shared_ptr<const std::string> AnswerTo(const std::string& request, size_t body) {
    if (request.find("RequestProtocolInfo", body) != std::string::npos) return protocolAnswer_;
    if (request.find("RequestAppData", body) == std::string::npos) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (appRequest_.empty()) appRequest_ = request;
    if (canned_ == nullptr) return nullptr;
    return std::shared_ptr<const std::string>(canned_, &canned_->answer);
  }

  const std::shared_ptr<const std::string> protocolAnswer_;
  std::mutex mutex_;
  std::shared_ptr<const Canned> canned_;
  std::string appRequest_;
  xmlenum::test::LoopbackHttpServer server_;  // last, so stopped first
};

// The built driver, loaded with dlopen and opened on the service, as a host meets it.
class LoadedDriver {
 public:
  bool Start(uint16_t port, std::string* error) {
    handle_ = dlopen(XMLENUM_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      *error = dlerror();
      return false;
    }
    auto load = reinterpret_cast<LoadProc>(dlsym(handle_, "Load"));
    if (load == nullptr) {
      *error = "no Load";
      return false;
    }
    std::memset(&context_, 0, sizeof context_);
    context_.HostServicesPointer = xmlenum::hostlib::HostServicesTable();
    if (load(&context_) != 0 || context_.ProcedureTable == nullptr) {
      *error = "Load failed";
      return false;
    }
    table_ = context_.ProcedureTable;
    data_ = context_.DriverDataPointer;
    std::snprintf(primary_, sizeof primary_, "127.0.0.1:%u", port);
    std::memset(&params_, 0, sizeof params_);
    params_.PrimaryServer = primary_;
    params_.ReceiveTimeout = 5000;
    uint16_t size = 0;
    const uint32_t opened = table_->Open(data_, &params_, &size);
    if (opened != 0) {
      *error = "Open answered " + std::to_string(opened);
      table_->Unload(data_, &context_);
      table_ = nullptr;
      return false;
    }
    opened_ = true;
    return true;
  }
  ~LoadedDriver() {
    if (table_ != nullptr) {
      if (opened_) table_->Close(data_);
      table_->Unload(data_, &context_);
    }
    xmlenum::hostlib::CloseAllSockets();
    if (handle_ != nullptr) dlclose(handle_);
  }

  // One application enumeration, its list handed back at once: the result code, and
  // the list's length on success.
  uint32_t EnumerateApps(uint32_t* length) {
    EnumRequest request{};
    request.Kind = EnumKindServerOrApp;
    request.Flags = EnumFlagApps;
    uint16_t size = 0;
    const uint32_t result = table_->Enumerate(data_, &request, &size);
    *length = request.ResultLength;
    if (result == 0) {
      benchmark::DoNotOptimize(request.Result);
      table_->FreeResult(data_, &request);
    }
    return result;
  }

 private:
  void* handle_ = nullptr;
  LoadContext context_{};
  const XmlenumProcedureTable* table_ = nullptr;
  DriverData* data_ = nullptr;
  bool opened_ = false;
  char primary_[65] = {};
  OpenParameters params_{};
};

struct Setup {
  LoopbackService service;
  LoadedDriver driver;
  std::string request;  // the driver's application request, byte for byte
};
Setup* g_setup = nullptr;

// The canned answer for these parameters, and the service set to serve it; one at a
// time, since the largest take about 70 MB each.
std::shared_ptr<const Canned> Serve(int64_t items, bool chunked) {
  static std::shared_ptr<const Canned> last;
  if (last == nullptr || last->items != items || last->chunked != chunked) {
    last.reset();
    g_setup->service.SetAnswer(nullptr);
    auto canned = std::make_shared<Canned>();
    Body body = ApplicationsBody(items);
    canned->items = items;
    canned->chunked = chunked;
    canned->bodyBytes = body.text.size();
    canned->listBytes = body.listBytes;
    canned->answer = HttpAnswer(body.text, chunked);
    last = std::move(canned);
  }
  g_setup->service.SetAnswer(last);
  return last;
}

// The floor's exchange: bytes received, or -1.
int64_t FloorExchange(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetSocketLimits(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int64_t got = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      xmlenum::bench::SendAll(fd, request)) {
    got = xmlenum::bench::ReceiveAnswer(fd);
  }
  ::close(fd);
  return got;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void SetRates(benchmark::State& state, const Canned& canned) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(canned.answer.size()));
  state.SetItemsProcessed(state.iterations() * canned.items);
  char label[96];
  std::snprintf(label, sizeof label, "answer %.1f MB, list %.1f MB",
                static_cast<double>(canned.answer.size()) / 1e6,
                static_cast<double>(canned.listBytes) / 1e6);
  state.SetLabel(label);
}

void BM_Floor(benchmark::State& state) {
  const auto canned = Serve(state.range(0), state.range(1) != 0);
  const uint16_t port = g_setup->service.Port();
  const int64_t expected = static_cast<int64_t>(canned->answer.size());
  for (auto _ : state) {
    const auto start = Clock::now();
    const int64_t got = FloorExchange(port, g_setup->request);
    state.SetIterationTime(Seconds(start, Clock::now()));
    if (got != expected) {
      state.SkipWithError("the floor did not receive the whole answer");
      return;
    }
  }
  SetRates(state, *canned);
}

void BM_Enumerate(benchmark::State& state) {
  const auto canned = Serve(state.range(0), state.range(1) != 0);
  const uint16_t port = g_setup->service.Port();
  const int64_t expected = static_cast<int64_t>(canned->answer.size());
  double floorSeconds = 0;
  double enumerateSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto floorStart = Clock::now();
    const int64_t got = FloorExchange(port, g_setup->request);
    floorSeconds += Seconds(floorStart, Clock::now());
    state.ResumeTiming();
    if (got != expected) {
      state.SkipWithError("the floor did not receive the whole answer");
      return;
    }
    uint32_t length = 0;
    const auto start = Clock::now();
    const uint32_t result = g_setup->driver.EnumerateApps(&length);
    const double seconds = Seconds(start, Clock::now());
    state.SetIterationTime(seconds);
    enumerateSeconds += seconds;
    if (result != 0 || length != canned->listBytes) {
      state.SkipWithError(("Enumerate answered " + std::to_string(result) + " with " +
                           std::to_string(length) + " list bytes")
                              .c_str());
      return;
    }
  }
  SetRates(state, *canned);
  state.counters["floor_ms"] =
      benchmark::Counter(floorSeconds * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(enumerateSeconds / floorSeconds);
}

void Register() {
  for (int64_t items : {int64_t{1000}, int64_t{100000}, int64_t{700000}}) {
    for (int64_t chunked : {int64_t{0}, int64_t{1}}) {
      benchmark::RegisterBenchmark("BM_Floor", BM_Floor)
          ->Args({items, chunked})
          ->ArgNames({"items", "chunked"})
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_Enumerate", BM_Enumerate)
          ->Args({items, chunked})
          ->ArgNames({"items", "chunked"})
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// --write-body=ITEMS:PATH: the body a static server serves for the whole-program runs.
int WriteBody(const char* argument) {
  char* end = nullptr;
  const long long items = std::strtoll(argument, &end, 10);
  if (items <= 0 || end == nullptr || *end != ':' || end[1] == '\0') {
    std::fprintf(stderr, "bench_loopback: --write-body=ITEMS:PATH\n");
    return 2;
  }
  const Body body = ApplicationsBody(items);
  std::FILE* out = std::fopen(end + 1, "wb");
  if (out == nullptr ||
      std::fwrite(body.text.data(), 1, body.text.size(), out) != body.text.size()) {
    std::fprintf(stderr, "bench_loopback: cannot write %s\n", end + 1);
    if (out != nullptr) std::fclose(out);
    return 1;
  }
  if (std::fclose(out) != 0) return 1;
  std::printf("items %lld body %zu list %llu\n", items, body.text.size(),
              static_cast<unsigned long long>(body.listBytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kWriteBody[] = "--write-body=";
  if (argc == 2 && std::strncmp(argv[1], kWriteBody, sizeof kWriteBody - 1) == 0) {
    return WriteBody(argv[1] + sizeof kWriteBody - 1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  auto setup = std::make_unique<Setup>();
  g_setup = setup.get();
  std::string error;
  if (setup->service.Port() == 0) {
    std::fprintf(stderr, "bench_loopback: cannot listen on 127.0.0.1\n");
    return 1;
  }
  if (!setup->driver.Start(setup->service.Port(), &error)) {
    std::fprintf(stderr, "bench_loopback: %s\n", error.c_str());
    return 1;
  }
  // Negotiates, and shows the service the driver's application request.
  Serve(10, false);
  uint32_t length = 0;
  const uint32_t first = setup->driver.EnumerateApps(&length);
  setup->request = setup->service.AppRequest();
  if (first != 0 || setup->request.empty()) {
    std::fprintf(stderr, "bench_loopback: the first Enumerate answered %u\n", first);
    return 1;
  }

  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_setup = nullptr;
  return 0;
}

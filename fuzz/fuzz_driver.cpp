// The whole driver against scripted directory servers that answer what the input says:
// Open, the negotiation with any move to an address an answer names, a few
// enumerations, Close. Whatever the servers send, a success hands over a well-formed
// NameList, a failure clears the host's record, no more than one socket is open at a
// time, and Close leaves no socket open and no block allocated.
//
// Input: three option bytes, then records, each "@@KEY FLAGS\n" and its bytes. KEY is
// the "a.b.c.d:port" of the server the record belongs to; a server's records answer
// its requests in order, and once they run out it closes each connection it is sent a
// request on. FLAGS: r the bytes are the whole answer (otherwise a body framed by
// Content-Length, or chunked with c); a number: the answer arrives in pieces of that
// size; w a would-block before each piece; e the answer ends in a reset, k in silence,
// otherwise in a close; n the record refuses one connect instead of answering.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "support/fakes.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

using namespace xmlenum;
using namespace xmlenum::test;

namespace {

constexpr char kClient[] = "pc-7&co <x>";

struct Record {
  std::string key;
  std::string flags;
  std::string bytes;
};

// Splits at every "@@"; what comes before the first one is ignored.
std::vector<Record> Records(const std::string& text) {
  std::vector<Record> out;
  size_t at = text.find("@@");
  while (at != std::string::npos) {
    const size_t start = at + 2;
    const size_t next = text.find("@@", start);
    const std::string whole = text.substr(start, next == std::string::npos ? next : next - start);
    const size_t line = whole.find('\n');
    const std::string head = whole.substr(0, line);
    Record r;
    const size_t space = head.find(' ');
    r.key = head.substr(0, space);
    if (space != std::string::npos) r.flags = head.substr(space + 1);
    if (line != std::string::npos) r.bytes = whole.substr(line + 1);
    out.push_back(std::move(r));
    at = next;
  }
  return out;
}

bool Has(const std::string& flags, char flag) { return flags.find(flag) != std::string::npos; }

size_t PieceSize(const std::string& flags) {
  size_t n = 0;
  for (char ch : flags) {
    if (ch >= '0' && ch <= '9' && n < 10000) n = n * 10 + static_cast<size_t>(ch - '0');
  }
  return n;
}

Answer AnswerOf(const Record& r) {
  const size_t piece = PieceSize(r.flags);
  std::string bytes = r.bytes;
  if (!Has(r.flags, 'r')) {
    bytes = Has(r.flags, 'c') ? HttpChunked(bytes, piece == 0 ? 256 : piece) : HttpOk(bytes);
  }
  Answer out;
  for (Event& e : Pieces(bytes, piece == 0 ? bytes.size() + 1 : piece)) {
    if (Has(r.flags, 'w')) out.push_back(WouldBlock());
    out.push_back(std::move(e));
  }
  if (Has(r.flags, 'e')) {
    out.push_back(Fail(10054));
  } else if (!Has(r.flags, 'k')) {
    out.push_back(Closed());
  }
  return out;
}

int OpenSockets(const ScriptedSockets& s) {
  int open = 0;
  for (const Connection& c : s.connections) open += c.closedByDriver ? 0 : 1;
  return open;
}

// Names, each with its NUL, then one more NUL; an empty list is two NULs.
void CheckNameList(const EnumRequest& r) {
  if (r.Result == nullptr || r.ResultLength < 2) std::abort();
  size_t at = 0;
  while (at < r.ResultLength && r.Result[at] != '\0') {
    const void* end = std::memchr(r.Result + at, '\0', r.ResultLength - at);
    if (end == nullptr) std::abort();
    at = static_cast<size_t>(static_cast<const char*>(end) - r.Result) + 1;
  }
  const size_t expected = at == 0 ? 2 : at + 1;
  if (r.ResultLength != expected || r.Result[r.ResultLength - 1] != '\0') std::abort();
}

const struct {
  uint16_t kind;
  uint8_t flags;
} kClasses[] = {{EnumKindServerOrApp, 0},
                {EnumKindServerOrApp, EnumFlagApps},
                {EnumKindServerFarm, 0},
                {EnumKindDiscSession, 0}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlenum::fuzz::AbortOnFakeFailures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t o0 = data[0], o1 = data[1], o2 = data[2];
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);

  FakeHost host;
  host.platform.hosts["DIR.EXAMPLE"] = {"10.0.0.5", "10.0.0.1"};
  host.platform.hosts["SRV.EXAMPLE"] = {"10.0.0.9"};
  host.platform.hosts["srv.example"] = {"10.0.0.9"};  // as an answer names it
  host.sockets.names["10.0.0.9"] = "srv.example";
  host.sockets.hostNameCheck = (o0 & 0x10) != 0 ? 0 : 1;
  host.sockets.selectionCheck = (o0 & 0x20) == 0;
  host.sockets.sendLimit = (o0 & 0x80) != 0 ? 7 : 0;
  host.sockets.probeAnswer = (o2 & 4) != 0 ? 1 : 0;
  host.sockets.enumerationCheck = (o2 & 8) != 0 ? 0 : 1;
  for (const Record& r : Records(text)) {
    Peer& peer = host.sockets.PeerAt(r.key);
    if (!peer.responder) peer.responder = [](const std::string&) { return Answer{Closed()}; };
    if (Has(r.flags, 'n')) {
      peer.connectErrors.push_back(10061);
    } else {
      peer.answers.push_back(AnswerOf(r));
    }
  }

  auto d = std::make_unique<Driver>();
  InitDriver(*d, host.platform.Get());
  d->hostServices = host.binder.Table();
  auto params = std::make_unique<OpenParameters>();
  std::memset(params.get(), 0, sizeof(OpenParameters));
  char primary[kEntrySize] = "10.0.0.1:80";
  char list[kServerEntries][kEntrySize] = {};
  if ((o0 & 0x40) != 0) {
    const char* entries[] = {"", "dir.example", "-----", "10.0.0.2:80", "!"};
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
      std::strncpy(list[i], entries[i], kEntrySize - 1);
    }
  }
  params->PrimaryServer = primary;
  params->ServerListData = &list[0][0];
  static const uint16_t kTimeouts[] = {0, 100, 200, 2000};
  params->ReceiveTimeout = kTimeouts[o2 & 3];
  params->PreferDnsAddresses = (o0 & 4) != 0 ? 1 : 0;
  params->ConnectionMode = (o0 & 8) != 0 ? 1 : 0;

  uint16_t openSize = 0;
  const uint32_t opened = Open(*d, params.get(), &openSize);
  if (openSize != sizeof(OpenParameters)) std::abort();
  if (opened == ResultOk && d->data.Opened != 1) std::abort();
  if (OpenSockets(host.sockets) > 1) std::abort();

  if (opened == ResultOk) {
    const int runs = 1 + (o0 & 3);
    const bool refused = params->ConnectionMode != 0 && host.sockets.enumerationCheck == 0;
    for (int i = 0; i < runs; ++i) {
      char mark = 'x';
      EnumRequest r{};
      r.Result = &mark;
      r.ResultLength = 77;
      r.Kind = kClasses[(o1 >> (2 * i)) & 3].kind;
      r.Flags = kClasses[(o1 >> (2 * i)) & 3].flags;
      r.ClientName = kClient;
      uint16_t enumSize = 0;
      const uint32_t result = Enumerate(*d, &r, &enumSize);
      if (!refused && enumSize != sizeof(EnumRequest)) std::abort();
      if (refused) {
        // The host's own refusal comes before anything is touched.
        if (result != ResultSocketErrorLast2 || mark != 'x' || r.ResultLength != 77) std::abort();
      } else if (result == ResultOk) {
        if (r.Result == &mark) std::abort();
        CheckNameList(r);
        host.platform.Get().Release(r.Result);
      } else if (r.Result != &mark || mark != '\0' ||
                 (r.ResultLength != 0 && result != ResultBufferTooSmall)) {
        std::abort();
      }
      if (OpenSockets(host.sockets) > 1) std::abort();
    }
  }

  Close(*d);
  if (host.platform.liveBlocks != 0) std::abort();
  if (OpenSockets(host.sockets) != 0) std::abort();
  return 0;
}

// Open over server-list entries the input gives, then an enumeration that walks every
// address the entries resolve to: entries of any bytes, with or without their NUL,
// names with none, one or hundreds of addresses, separators and terminators anywhere,
// an allocation failing anywhere. Every Open ends in a code, a failed one can be
// repeated without Close, and Close leaves no block allocated and no socket open.
//
// Input: an option byte, an allocation number to fail (0: none), then up to 15
// entries separated by '\n'. The first entry is also the primary name; an entry's
// first 65 bytes are what the host lends, so a longer one has no NUL. Names resolve
// from a table: ONE, NONE, PAIR.EXAMPLE, GROW, MANY and HUGE, and "N" with up to three
// digits to that many addresses (N0 to N999), so that the input picks any count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "support/driver_fixture.h"
#include "support/fakes.h"
#include "xmlenum/boundary.h"
#include "xmlenum/host_libraries.h"
#include "xmlenum/result_codes.h"

using namespace xmlenum;
using namespace xmlenum::test;

namespace {

// The names the entries may use, with the addresses they resolve to.
struct Name {
  const char* name;
  std::vector<uint32_t> addresses;
};

std::vector<uint32_t> Addresses(int count) {
  std::vector<uint32_t> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(Ipv4("10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)));
  }
  return out;
}

const std::vector<Name>& Names() {
  static const auto* const names = new std::vector<Name>{
      {"ONE", {Ipv4("10.0.0.1")}},
      {"NONE", {}},
      {"PAIR.EXAMPLE", {Ipv4("10.0.0.5"), Ipv4("10.0.0.1")}},
      {"GROW", Addresses(24)},  // the array's first growth
      {"MANY", Addresses(49)},
      {"HUGE", Addresses(257)},  // more than a lookup may give
  };
  return *names;
}

const std::vector<uint32_t>& Counted() {
  static const auto* const addresses = new std::vector<uint32_t>(Addresses(999));
  return *addresses;
}

// The count an "N" name asks for, or -1 for any other name.
int Count(const char* name) {
  if (name[0] != 'N' || name[1] == '\0') return -1;
  int count = 0;
  for (size_t i = 1; name[i] != '\0'; ++i) {
    if (i > 3 || name[i] < '0' || name[i] > '9') return -1;
    count = count * 10 + (name[i] - '0');
  }
  return count;
}

// The platform's lookup, from the table above, and its switch to non-blocking mode,
// which always works; the rest is the fake platform's, which counts allocations and
// fails the one the input names.
int32_t LookUp(const char* name, uint32_t* addresses, int32_t capacity) {
  const int count = Count(name);
  if (count >= 0) {
    const auto n = std::min(count, capacity);
    std::copy(Counted().begin(), Counted().begin() + n, addresses);
    return n;
  }
  for (const Name& known : Names()) {
    if (std::strcmp(known.name, name) != 0) continue;
    const auto n = std::min(static_cast<int32_t>(known.addresses.size()), capacity);
    std::copy(known.addresses.begin(), known.addresses.begin() + n, addresses);
    return n;
  }
  return 0;
}

int32_t NonBlocking(int32_t) { return 0; }

// The socket library for this target alone. One input may walk thousands of addresses,
// so it keeps only the sockets still open and records no calls: the scripted sockets
// of the tests search and record every one ever made, and made each input take
// milliseconds. Every server accepts the negotiation and names one server, or every
// connect is refused.
struct LeanSockets {
  struct Socket {
    int32_t handle = -1;
    bool connected = false;
    std::string sent;
    std::string pending;  // answer bytes not yet received
    bool closesAfter = false;
  };
  std::vector<Socket> open;  // a few at most
  int32_t nextHandle = 100;
  int32_t lastError = 0;
  bool accept = false;
  int32_t hostNameCheck = 1;

  static LeanSockets* current;
  static LeanSockets& S() {
    if (current == nullptr) std::abort();
    return *current;
  }
  static Socket* Find(int32_t handle) {
    for (Socket& socket : S().open) {
      if (socket.handle == handle) return &socket;
    }
    return nullptr;
  }

  static int32_t Probe(int32_t family, int32_t type, int32_t protocol) {
    if (family != 2 || type != 2 || protocol != 17) std::abort();
    return 0;
  }
  static int32_t Create(int32_t family, int32_t type, int32_t protocol) {
    if (family != 2 || type != 1 || protocol != 6) std::abort();
    S().open.emplace_back().handle = S().nextHandle;
    return S().nextHandle++;
  }
  static int32_t Connect(int32_t socket, const void*, int32_t length) {
    if (length != 16) std::abort();
    Socket* c = Find(socket);
    if (c == nullptr || !S().accept) {
      S().lastError = c == nullptr ? 10038 : 10061;
      return -1;
    }
    c->connected = true;
    S().lastError = 0;
    return 0;
  }
  static int32_t Send(int32_t socket, const void* data, int32_t length, int32_t flags) {
    Socket* c = Find(socket);
    if (flags != 0) std::abort();
    if (c == nullptr || !c->connected) {
      S().lastError = 10057;
      return -1;
    }
    if (length > 0) c->sent.append(static_cast<const char*>(data), static_cast<size_t>(length));
    Answer(*c);
    return length;
  }
  // Each complete request (a head and its Content-Length body) gets its answer, then
  // the server closes.
  static void Answer(Socket& c) {
    for (;;) {
      const size_t headEnd = c.sent.find("\r\n\r\n");
      if (headEnd == std::string::npos) return;
      size_t length = 0;
      const size_t field = c.sent.find("Content-Length:");
      if (field != std::string::npos && field < headEnd) {
        length = std::strtoul(c.sent.c_str() + field + 15, nullptr, 10);
      }
      if (c.sent.size() < headEnd + 4 + length) return;
      const std::string body = c.sent.substr(headEnd + 4, length);
      c.sent.erase(0, headEnd + 4 + length);
      c.pending +=
          HttpOk(body.find("RequestProtocolInfo") != std::string::npos ? AcceptBody()
                                                                       : ServersBody({"one"}));
      c.closesAfter = true;
    }
  }
  static int32_t Receive(int32_t socket, void* buffer, int32_t size, int32_t flags,
                         int32_t reserved) {
    Socket* c = Find(socket);
    if (flags != 0 || reserved != 0) std::abort();
    if (c == nullptr || !c->connected) {
      S().lastError = 10057;
      return -1;
    }
    if (!c->pending.empty()) {
      const size_t n = std::min(c->pending.size(), static_cast<size_t>(size));
      std::memcpy(buffer, c->pending.data(), n);
      c->pending.erase(0, n);
      return static_cast<int32_t>(n);
    }
    if (c->closesAfter) return 0;
    S().lastError = SocketErrorWouldBlock;
    return -1;
  }
  static int32_t Close(int32_t socket) {
    // An unknown handle is one never made or one closed twice.
    auto& open = S().open;
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (it->handle == socket) {
        open.erase(it);
        return 0;
      }
    }
    std::abort();
  }
  static const char* AddressToName(const uint8_t*) { return nullptr; }
  static int32_t SystemSocket(int32_t socket) { return socket < 0 ? -1 : socket + 5000; }
  static int32_t Apply(void*, uint32_t*, const HostProc*, void*, int32_t) { return 0; }
  static int32_t LastError() { return S().lastError; }
  static int32_t PreEnumeration() { return 1; }
  static void* PreSelection() {
    static int token;
    return &token;
  }
  static int32_t Submit(const char*) { return 0; }
  static int32_t HostNameCheck() { return S().hostNameCheck; }
  [[noreturn]] static void Unexpected() { std::abort(); }

  template <typename F>
  static HostProc P(F f) {
    return reinterpret_cast<HostProc>(f);
  }
  static const HostProc* Table() {
    static HostProc table[SockSlotCount];
    static bool filled = false;
    if (!filled) {
      for (auto& slot : table) slot = P(&Unexpected);
      table[SockSlotProbeSocketType] = P(&Probe);
      table[SockSlotCreateSocket] = P(&Create);
      table[SockSlotConnectSocket] = P(&Connect);
      table[SockSlotSendSocket] = P(&Send);
      table[SockSlotReceiveSocket] = P(&Receive);
      table[SockSlotCloseSocket] = P(&Close);
      table[SockSlotAddressToName] = P(&AddressToName);
      table[SockSlotGetSystemSocket] = P(&SystemSocket);
      table[SockSlotApplyConnectionSettings] = P(&Apply);
      table[SockSlotGetLastSocketError] = P(&LastError);
      table[SockSlotPreEnumerationCheck] = P(&PreEnumeration);
      table[SockSlotPreSelectionCheck] = P(&PreSelection);
      table[SockSlotSubmitHostName] = P(&Submit);
      table[SockSlotHostNameCheck] = P(&HostNameCheck);
      filled = true;
    }
    return table;
  }

  LeanSockets() { current = this; }
  ~LeanSockets() { current = nullptr; }
  LeanSockets(const LeanSockets&) = delete;
  LeanSockets& operator=(const LeanSockets&) = delete;
};
LeanSockets* LeanSockets::current = nullptr;

// Made once and reset for each input.
struct Host {
  FakePlatform fake;
  Platform platform = fake.Get();
  LeanSockets sockets;
  CountingOs os;
  FakeHostServices binder;

  Host() {
    for (const char* name : {"QDXLOG", "QDXCLIB", "QDXMEM", "QDXPATH"}) {
      binder.tables[name] = TrapTable(name);
    }
    binder.tables["QDXOS"] = os.Table();
    binder.tables["QDXASOCK"] = LeanSockets::Table();
    // Built before the first run, as is the sockets' room: libFuzzer runs an input again,
    // looking for a leak, when its allocations outlive it.
    Names();
    Counted();
    platform.LookUpHost = LookUp;
    platform.SetNonBlocking = NonBlocking;
    sockets.open.reserve(8);
  }

  void Reset(uint8_t options, int failAt) {
    fake.starts = fake.stops = 0;
    fake.allocations = 0;
    fake.liveBlocks = 0;
    fake.failAllocationAt = failAt;
    os.pauses = 0;
    sockets.nextHandle = 100;
    sockets.lastError = 0;
    sockets.hostNameCheck = (options & 2) != 0 ? 0 : 1;
    sockets.accept = (options & 4) != 0;
  }

  // Frees what the run allocated in the fakes' records, for the same reason.
  void Forget() {
    std::vector<int32_t>().swap(os.pauseArguments);
    std::vector<std::string>().swap(binder.bound);
    std::vector<int32_t>().swap(binder.reserved);
    sockets.open.clear();
  }
};

Host* host = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlenum::fuzz::AbortOnFakeFailures();
  host = new Host;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const int failAt = data[1];
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  host->Reset(options, failAt);

  // Made afresh in place for each input: new blocks as large as these, fresh pages under
  // the sanitizer each time, cost more than the run.
  alignas(Driver) static unsigned char driverStorage[sizeof(Driver)];
  Driver* d = new (driverStorage) Driver();
  InitDriver(*d, host->platform);
  d->hostServices = host->binder.Table();
  static OpenParameters parameters;
  OpenParameters* params = &parameters;
  std::memset(params, 0, sizeof(OpenParameters));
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
    uint32_t opened = Open(*d, params, &openSize);
    if (opened != ResultOk) {
      if (opened != ResultOpenNoMemory || d->data.Opened != 0) std::abort();
      // A failed Open undoes nothing: the host may open again at once.
      opened = Open(*d, params, &openSize);
    }
    if (host->sockets.open.size() > 1) std::abort();
    if (opened == ResultOk) {
      EnumRequest r{};
      r.Kind = EnumKindServerOrApp;
      uint16_t enumSize = 0;
      if (Enumerate(*d, &r, &enumSize) == ResultOk) host->platform.Release(r.Result);
      if (host->sockets.open.size() > 1) std::abort();
    }
    Close(*d);
    if (host->fake.liveBlocks != 0) std::abort();
    if (!host->sockets.open.empty()) std::abort();
  }
  d->~Driver();
  host->Forget();
  return 0;
}

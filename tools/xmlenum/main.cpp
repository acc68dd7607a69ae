// xmlenum: loads the driver, lends it the host libraries over real sockets, runs
// one enumeration and prints the names.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "host_core.h"
#include "program_system.h"
#include "xmlenum/boundary.h"
#include "xmlenum/hostlib.h"
#include "xmlenum/result_codes.h"

#ifndef XMLENUM_VERSION
#define XMLENUM_VERSION "unknown"
#endif

namespace {

using namespace xmlenum;

std::vector<std::string> DriverCandidates(const std::string& asked) {
  if (!asked.empty()) return {asked};
  return host::sys::DefaultDriverPaths();
}

// --- The version of the requests sent ---
//
// The driver does not say which protocol version it settled on, but every request
// carries it in its TarvoProtocol element; the socket table is wrapped to read it.

struct SentVersion {
  char tail[64];  // the end of the bytes sent so far, for a tag cut between sends
  size_t tailSize;
  char version[16];
};
SentVersion g_sent;

const char kVersionMark[] = "<TarvoProtocol version=\"";

void ScanSent(const char* data, size_t size) {
  // Looks at the carried tail and the head of the new bytes together, then at the rest.
  char joined[sizeof(g_sent.tail) * 2];
  size_t head = size < sizeof(g_sent.tail) ? size : sizeof(g_sent.tail);
  std::memcpy(joined, g_sent.tail, g_sent.tailSize);
  std::memcpy(joined + g_sent.tailSize, data, head);
  auto scan = [](const char* p, size_t n) {
    const size_t mark = sizeof(kVersionMark) - 1;
    for (const char* at = p; n >= mark;) {
      const char* found = std::search(at, at + n, kVersionMark, kVersionMark + mark);
      if (found == at + n) return;
      const char* value = found + mark;
      const char* end =
          static_cast<const char*>(std::memchr(value, '"', n - static_cast<size_t>(value - at)));
      if (end == nullptr) return;
      size_t length = static_cast<size_t>(end - value);
      if (length < sizeof(g_sent.version)) {
        std::memcpy(g_sent.version, value, length);
        g_sent.version[length] = '\0';
      }
      n -= static_cast<size_t>(end - at);
      at = end;
    }
  };
  scan(joined, g_sent.tailSize + head);
  if (size > head) scan(data, size);
  // Keep the last bytes for the next send.
  if (size >= sizeof(g_sent.tail)) {
    std::memcpy(g_sent.tail, data + size - sizeof(g_sent.tail), sizeof(g_sent.tail));
    g_sent.tailSize = sizeof(g_sent.tail);
  } else {
    size_t keep = g_sent.tailSize + size;
    if (keep > sizeof(g_sent.tail)) keep = sizeof(g_sent.tail);
    std::memmove(g_sent.tail, joined + g_sent.tailSize + size - keep, keep);
    g_sent.tailSize = keep;
  }
}

SendSocketProc g_send = nullptr;

int32_t SendAndNote(int32_t socket, const void* data, int32_t length, int32_t flags) {
  int32_t sent = g_send(socket, data, length, flags);
  if (sent > 0) ScanSent(static_cast<const char*>(data), static_cast<size_t>(sent));
  return sent;
}

HostProc g_socketSlots[SockSlotCount];
BindLibraryProc g_bind = nullptr;

int32_t BindWrapped(const char* name, int32_t reserved, const HostProc** table) {
  int32_t result = g_bind(name, reserved, table);
  if (result == 0 && name != nullptr && std::strcmp(name, XMLENUM_LIB_ASOCK) == 0)
    *table = g_socketSlots;
  return result;
}

HostProc g_services[4];

const HostProc* WrappedServices() {
  const HostProc* services = xmlenum_host_services();
  const HostProc* sockets = xmlenum_host_socket_table();
  std::memcpy(g_socketSlots, sockets, sizeof(g_socketSlots));
  g_send = reinterpret_cast<SendSocketProc>(sockets[SockSlotSendSocket]);
  g_socketSlots[SockSlotSendSocket] = reinterpret_cast<HostProc>(&SendAndNote);
  std::memcpy(g_services, services, sizeof(g_services));
  g_bind = reinterpret_cast<BindLibraryProc>(services[HostSlotBindLibrary]);
  g_services[HostSlotBindLibrary] = reinterpret_cast<HostProc>(&BindWrapped);
  return g_services;
}

// --- The record of attempts ---

host::ServerAttempt FromRecord(const XmlenumHostAttempt& r) {
  host::ServerAttempt a;
  // The name the user gave, when the address has one, beside the address itself.
  a.peer = r.name[0] != '\0' ? std::string(r.name) + " (" + r.peer + ")" : std::string(r.peer);
  a.name = r.name;
  a.address = r.peer;
  a.bytesReceived = r.bytes_received;
  a.inAnswer = r.phase == XMLENUM_HOST_IN_ANSWER;
  a.statusLine = r.status_code != 200 && r.status_code != 100 ? r.status_line : "";
  a.errorElement = r.error_element;
  a.errorText = r.error_text;
  switch (r.outcome) {
    case XMLENUM_HOST_OPEN:
      break;
    case XMLENUM_HOST_REFUSED:
    case XMLENUM_HOST_UNREACHABLE:
    case XMLENUM_HOST_CONNECT_TIMEOUT:
      a.connectError = xmlenum_host_outcome_text(r.outcome);
      a.connectTimedOut = r.outcome == XMLENUM_HOST_CONNECT_TIMEOUT;
      break;
    case XMLENUM_HOST_CLOSED_BY_PEER:
      a.closed = true;
      break;
    case XMLENUM_HOST_RESET:
      a.otherError = "reset by the peer";
      break;
    case XMLENUM_HOST_STALLED:
      a.stall =
          r.phase == XMLENUM_HOST_IN_ANSWER ? host::Stall::InAnswer : host::Stall::BeforeAnswer;
      a.stallMs = r.wait_ms;
      break;
    case XMLENUM_HOST_MAX_TIME:
      a.stall = host::Stall::Deadline;
      a.stallMs = r.wait_ms;
      break;
    case XMLENUM_HOST_TLS_FAILED:
      a.otherError = std::string("failed in TLS (") + xmlenum_host_tls_text(r.tls) + ")";
      a.tlsText = r.failure[0] != '\0' ? std::string(r.failure) : a.peer + " " + a.otherError;
      switch (r.tls) {
        case XMLENUM_HOST_TLS_UNTRUSTED:
          a.tls = host::ServerAttempt::Tls::Untrusted;
          break;
        case XMLENUM_HOST_TLS_NAME_MISMATCH:
          a.tls = host::ServerAttempt::Tls::NameMismatch;
          break;
        case XMLENUM_HOST_TLS_EXPIRED:
          a.tls = host::ServerAttempt::Tls::Expired;
          break;
        case XMLENUM_HOST_TLS_REFUSED:
          a.tls = host::ServerAttempt::Tls::Refused;
          break;
        case XMLENUM_HOST_TLS_NOT_TLS:
          a.tls = host::ServerAttempt::Tls::NotTls;
          break;
        case XMLENUM_HOST_TLS_TIMEOUT:
          a.tls = host::ServerAttempt::Tls::Timeout;
          break;
        default:
          a.tls = host::ServerAttempt::Tls::Other;
          break;
      }
      break;
    case XMLENUM_HOST_FAILED:
      a.otherError = "failed (socket error " + std::to_string(r.error) + ")";
      break;
    case XMLENUM_HOST_PROXY_UNREACHABLE:
    case XMLENUM_HOST_PROXY_REFUSED:
      a.proxyExit = host::kExitProxy;
      a.proxyText = r.failure;
      break;
    case XMLENUM_HOST_PROXY_AUTH:
      a.proxyExit = host::kExitProxyAuth;
      a.proxyText = r.failure;
      break;
    case XMLENUM_HOST_PROXY_TIMEOUT:
      a.proxyExit = host::kExitTimeout;
      a.proxyText = r.failure;
      break;
  }
  return a;
}

std::vector<host::ServerAttempt> RecordedAttempts() {
  std::vector<host::ServerAttempt> attempts;
  size_t count = xmlenum_host_attempt_count();
  for (size_t i = 0; i < count; ++i) {
    XmlenumHostAttempt r;
    std::memset(&r, 0, sizeof(r));
    r.size = sizeof(r);
    if (xmlenum_host_attempt(i, &r) == 0) attempts.push_back(FromRecord(r));
  }
  return attempts;
}

// The peer whose answer was the list: the last connection that received bytes; its
// address, and its remembered name in *name.
std::string AnsweringPeer(std::string* name) {
  std::string peer;
  size_t count = xmlenum_host_attempt_count();
  for (size_t i = 0; i < count; ++i) {
    XmlenumHostAttempt r;
    std::memset(&r, 0, sizeof(r));
    r.size = sizeof(r);
    if (xmlenum_host_attempt(i, &r) == 0 && r.bytes_received > 0) {
      peer = r.peer;
      *name = r.name;
    }
  }
  return peer;
}

// A list-sized allocation after the driver freed its list: when it succeeds, a 1001
// on a long answer was the limit rather than memory.
bool ListSizedMemoryAvailable() {
  // volatile: a compiler may otherwise drop the pair and take the answer as yes.
  void* volatile probe = std::malloc(host::kListLimit);
  const bool available = probe != nullptr;
  std::free(probe);
  return available;
}

// --- Running ---

void XMLENUM_CALL TraceToStderr(void*, const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
}

struct Program {
  const host::Options& options;
  host::Output& out;
};

int Report(const Program& p, const host::Failure& failure) {
  std::fprintf(stderr, "xmlenum: %s\n", failure.message.c_str());
  if (p.options.json) {
    host::WriteJsonFailure(p.out, failure);
    p.out.Flush();
  }
  return failure.exitCode;
}

// Closes the library handle on every way out.
struct Library {
  void* handle = nullptr;
  ~Library() {
    if (handle != nullptr) host::sys::CloseLibrary(handle);
  }
};

// Closes and unloads the driver and closes the host's sockets on every way out.
struct DriverSession {
  const XmlenumProcedureTable* procedures = nullptr;
  DriverData* data = nullptr;
  LoadContext* context = nullptr;
  bool open = false;
  ~DriverSession() {
    if (procedures == nullptr) return;
    if (open) procedures->Close(data);
    procedures->Unload(data, context);
    xmlenum_host_close_all();
    xmlenum_host_set_trace(nullptr);
  }
};

int Run(const Program& p) {
  const host::Options& options = p.options;
  // Where the system has a code page of its own, the driver reads names in it.
  uint32_t codePage = host::sys::SystemCodePage();
  if (codePage == 0) {
    const char* acp = std::getenv("XMLENUM_ACP");
    bool codePageUsable = true;
    codePage = host::CodePageFrom(acp, &codePageUsable);
    std::fputs(host::CodePageWarning(acp).c_str(), stderr);
  }

  // The trace comes back through a callback (or a file the library opens), never a
  // FILE* of this program: the host library may be a DLL with a C runtime of its own.
  XmlenumHostOptions hostOptions = XMLENUM_HOST_OPTIONS_INIT;
  const bool tracing = options.verbose || !options.tracePath.empty();
  if (!options.tracePath.empty()) {
    hostOptions.trace_level = XMLENUM_HOST_TRACE_BYTES;
    if (options.tracePath == "-")
      hostOptions.trace_line = &TraceToStderr;
    else
      hostOptions.trace_path = options.tracePath.c_str();
    // A trace file that cannot be written is told before anything else is set up.
    if (xmlenum_host_setup(&hostOptions) != 0)
      return Report(p, host::HostFailure(host::kExitFailure, xmlenum_host_last_failure()));
  } else if (options.verbose) {
    hostOptions.trace_level = XMLENUM_HOST_TRACE_VERBOSE;
    hostOptions.trace_line = &TraceToStderr;
  }
  hostOptions.max_time_ms = options.maxTimeMs;
  hostOptions.connect_timeout_ms = options.connectTimeoutMs;
  // A TLS hello is awaited like any answer; a plain service would only time it out.
  hostOptions.handshake_timeout_ms = options.timeoutMs;
  hostOptions.tls = options.tls ? 1 : 0;
  hostOptions.ca_file = options.caFile.empty() ? nullptr : options.caFile.c_str();
  hostOptions.insecure = options.insecure ? 1 : 0;
  host::ProxyChoice proxy;
  std::string proxyError;
  if (!host::ChooseProxy(
          options, [](const char* name) -> const char* { return std::getenv(name); }, &proxy,
          &proxyError))
    return Report(p, host::HostFailure(host::kExitUsage, proxyError));
  hostOptions.proxy = proxy.url.empty() ? nullptr : proxy.url.c_str();
  hostOptions.no_proxy = proxy.noProxy.c_str();
  if (options.verbose && !proxy.url.empty())
    std::fprintf(stderr, "* proxy %s (from %s)%s%s\n", proxy.shown.c_str(), proxy.origin.c_str(),
                 proxy.noProxy.empty() ? "" : ", not for ", proxy.noProxy.c_str());
  if (options.tls && xmlenum_host_tls_available() == 0)
    return Report(p, host::HostFailure(host::kExitFailure,
                                       "TLS is not available: this xmlenum was built without it, "
                                       "or the system's TLS library could not be loaded"));
  if (xmlenum_host_setup(&hostOptions) != 0)
    return Report(p, host::HostFailure(options.tls ? host::kExitUsage : host::kExitFailure,
                                       xmlenum_host_last_failure()));

  // Names are resolved here first, so that one that does not resolve is reported as
  // such, and so that the Host header carries the name the user typed.
  std::vector<std::string> servers =
      options.servers.empty() ? std::vector<std::string>{host::kDefaultServer} : options.servers;
  host::FailureContext failure;
  failure.timeoutMs = options.timeoutMs;
  failure.maxTimeMs = options.maxTimeMs;
  failure.connectTimeoutMs = options.connectTimeoutMs;
  failure.servers = servers;
  failure.tls = options.tls;
  std::vector<std::string> inUse = host::EntriesInUse(servers);
  for (const std::string& entry : inUse) {
    std::string hostPart = entry.substr(0, entry.rfind(':'));
    if (xmlenum_host_remember_host(hostPart.c_str()) < 0) failure.unresolved.push_back(hostPart);
  }
  if (!inUse.empty() && failure.unresolved.size() == inUse.size()) {
    std::string names;
    for (const std::string& n : failure.unresolved) names += (names.empty() ? "" : ", ") + n;
    return Report(
        p, host::HostFailure(host::kExitResolve,
                             (failure.unresolved.size() == 1 ? names + " does not resolve"
                                                             : "none of " + names + " resolves") +
                                 ": check the name, or give an IPv4 address"));
  }
  for (const std::string& n : failure.unresolved)
    std::fprintf(stderr, "xmlenum: warning: %s does not resolve; trying the other servers\n",
                 n.c_str());

  Library library;
  std::string tried;
  for (const std::string& path : DriverCandidates(options.driverPath)) {
    std::string why;
    library.handle = host::sys::OpenLibrary(path, &why);
    if (library.handle != nullptr) break;
    if (!tried.empty()) tried += "; ";
    tried += why;
  }
  if (library.handle == nullptr)
    return Report(p, host::HostFailure(host::kExitFailure, "cannot load the driver: " + tried));
  auto load = reinterpret_cast<LoadProc>(host::sys::FindExport(library.handle, "Load"));
  if (load == nullptr)
    return Report(p, host::HostFailure(host::kExitFailure, "the driver has no Load procedure"));

  LoadContext context{};
  context.HostServicesPointer = WrappedServices();
  load(&context);
  DriverSession session;
  if (context.ProcedureTable == nullptr || context.DriverDataPointer == nullptr)
    return Report(p, host::HostFailure(host::kExitFailure,
                                       "the driver's Load handed back no procedure table"));
  session.procedures = context.ProcedureTable;
  session.data = context.DriverDataPointer;
  session.context = &context;

  auto configuration = std::make_unique<host::Configuration>();
  host::BuildConfiguration(options, configuration.get());
  uint16_t size = 0;
  uint32_t code = session.procedures->Open(session.data, &configuration->parameters, &size);
  if (tracing) xmlenum_host_trace_note(host::ResultLine("Open", code).c_str());
  if (code != ResultOk) {
    failure.socketFailure = xmlenum_host_last_failure();
    failure.attempts = RecordedAttempts();
    return Report(p, host::DescribeFailure(code, failure));
  }
  session.open = true;

  EnumRequest request;
  host::BuildRequest(options, &request);
  code = session.procedures->Enumerate(session.data, &request, &size);
  if (tracing) xmlenum_host_trace_note(host::ResultLine("Enumerate", code).c_str());
  if (code != ResultOk) {
    failure.socketFailure = xmlenum_host_last_failure();
    failure.attempts = RecordedAttempts();
    if (code == ResultNoMemory) failure.memoryAvailable = ListSizedMemoryAvailable();
    return Report(p, host::DescribeFailure(code, failure));
  }
  host::ListFacts facts;
  facts.kind = options.kind;
  std::string answeringName;
  facts.address = AnsweringPeer(&answeringName);
  if (!facts.address.empty())
    facts.server = host::ServerAsGiven(servers, options.tls, answeringName, facts.address);
  facts.protocol = g_sent.version;
  host::WriteNames(p.out, request.Result, request.ResultLength, facts, options.json, codePage);
  session.procedures->FreeResult(session.data, &request);
  if (!p.out.Flush()) {
    std::fprintf(stderr, "xmlenum: cannot write the names: %s\n", std::strerror(p.out.error()));
    return host::kExitFailure;
  }
  return host::kExitOk;
}

int Main(int argc, char** argv, host::Output& out) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  host::Options options;
  std::string error;
  if (!host::ParseArguments(arguments, std::getenv("XMLENUM_SERVER"), &options, &error)) {
    std::fprintf(stderr, "xmlenum: %s\nTry 'xmlenum --help' for more.\n", error.c_str());
    return host::kExitUsage;
  }
  if (options.help || options.version) {
    out.Append(options.help ? host::UsageText() : std::string("xmlenum ") + XMLENUM_VERSION + "\n");
    if (!out.Flush()) {
      std::fprintf(stderr, "xmlenum: cannot write to stdout: %s\n", std::strerror(out.error()));
      return host::kExitFailure;
    }
    return host::kExitOk;
  }
  return Run(Program{options, out});
}

// A closed stdout: the names have nowhere to go.
bool WriteToClosed(void*, const char*, size_t) {
  errno = EBADF;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Larger blocks come from the system and go back to it when freed: the name list
  // grows through ever larger blocks, and the heap would keep the pages of those it
  // outgrew for the rest of the run.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024);
#endif
  static int stdoutFd = 1;
  const bool stdoutOpen = xmlenum::host::sys::HoldStandardDescriptors();
  static xmlenum::host::Output out(stdoutOpen ? &xmlenum::host::WriteToDescriptor : &WriteToClosed,
                                   &stdoutFd);
  try {
    return Main(argc, argv, out);
  } catch (const std::bad_alloc&) {
    std::fputs("xmlenum: memory ran out\n", stderr);
    return xmlenum::host::kExitMemory;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xmlenum: internal error: %s\n", e.what());
    return xmlenum::host::kExitFailure;
  } catch (...) {
    std::fputs("xmlenum: internal error\n", stderr);
    return xmlenum::host::kExitFailure;
  }
}

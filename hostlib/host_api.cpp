// The host library's interface: xmlenum/hostlib.h for C hosts and the rest of
// bsd_host.h's C++ face. It keeps no state of its own: the socket table, the record
// of attempts and the TLS glue each hold theirs.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "hostlib/attempts.h"
#include "hostlib/bsd_host.h"
#include "hostlib/proxy.h"
#include "hostlib/socket_slots.h"
#include "hostlib/socket_system.h"
#include "hostlib/tls_glue.h"

namespace xmlenum::hostlib {
namespace {

constexpr uint32_t kDefaultConnectLimitMs = 10000;

void BeginRun() {
  record::Reset();
  slots::BeginRun();
}

}  // namespace

void SetTrace(std::FILE* stream) { record::SetTraceStream(stream); }

std::string LastFailureText() { return record::Failure(); }

std::vector<XmlenumHostAttempt> Attempts() {
  std::vector<XmlenumHostAttempt> list;
  for (size_t i = 0; i < record::Count(); ++i) list.push_back(record::Snapshot(i));
  return list;
}

}  // namespace xmlenum::hostlib

using namespace xmlenum::hostlib;

extern "C" {

int xmlenum_host_setup(const XmlenumHostOptions* options) {
  XmlenumHostOptions o{};
  o.size = sizeof(o);
  if (options != nullptr) {
    if (options->size == 0) return -1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(options);
    for (size_t i = sizeof(o); i < options->size; ++i)
      if (bytes[i] != 0) return -1;
    std::memcpy(&o, options, std::min(options->size, sizeof(o)));
    o.size = sizeof(o);
  }
  std::string error;
  if (!tls_glue::Setup(o.tls != 0, o.ca_file, o.insecure != 0, CloseAllSockets, &error)) {
    record::SetFailure(error);
    return -1;
  }
  if (o.trace_level < XMLENUM_HOST_TRACE_CALLS || o.trace_level > XMLENUM_HOST_TRACE_BYTES) {
    record::SetFailure("unknown trace level " + std::to_string(o.trace_level));
    return -1;
  }
  if (!record::SetTracePath(o.trace_path, &error)) {
    record::SetFailure(error);
    return -1;
  }
  if (tls_glue::On() && o.insecure != 0)
    std::fprintf(stderr,
                 "%s: warning: TLS certificates are not verified (insecure): anyone on the way "
                 "can read and change the answers\n",
                 sys::ProgramName());
  if (!proxy::Configure(o.proxy, o.no_proxy, &error)) {
    record::SetFailure(error);
    return -1;
  }
  record::SetTraceLevel(static_cast<XmlenumHostTraceLevel>(o.trace_level));
  record::SetTraceCallback(o.trace_line, o.trace_context);
  SetTrace(o.trace);
  slots::Limits limits;
  limits.connectMs = o.connect_timeout_ms != 0 ? o.connect_timeout_ms : kDefaultConnectLimitMs;
  limits.handshakeMs = o.handshake_timeout_ms != 0 ? o.handshake_timeout_ms : limits.connectMs;
  limits.maxTimeMs = o.max_time_ms;
  slots::SetLimits(limits);
  Policy policy;
  policy.applyConnectionSettings = o.connection_settings_result;
  policy.allowEnumeration = o.refuse_enumeration == 0;
  policy.allowSelection = o.refuse_selection == 0;
  policy.hostNameCheck = o.refuse_host_name == 0;
  SetPolicy(policy);
  BeginRun();
  return 0;
}

int xmlenum_host_tls_available(void) { return tls::Available() ? 1 : 0; }

const HostProc* xmlenum_host_services(void) { return HostServicesTable(); }
const HostProc* xmlenum_host_socket_table(void) { return SocketTable(); }
const HostProc* xmlenum_host_os_table(void) { return OsTable(); }

void xmlenum_host_begin_run(void) { BeginRun(); }

void xmlenum_host_set_max_time(uint32_t milliseconds) { SetMaxTime(milliseconds); }

void xmlenum_host_set_trace(FILE* stream) { SetTrace(stream); }

void xmlenum_host_trace_note(const char* line) {
  if (line != nullptr) record::TraceNote(line);
}

int xmlenum_host_remember_name(const uint8_t address[4], const char* name) {
  if (address == nullptr || name == nullptr || name[0] == '\0') return -1;
  RememberName(address, name);
  return 0;
}

int xmlenum_host_remember_host(const char* host) {
  if (host == nullptr || host[0] == '\0') return -1;
  if (!sys::Start()) return -1;
  in_addr dotted{};
  if (inet_pton(AF_INET, host, &dotted) == 1) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return -1;
  int found = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    sockaddr_in address;
    std::memcpy(&address, ai->ai_addr, sizeof(address));
    uint8_t bytes[4];
    std::memcpy(bytes, &address.sin_addr, 4);
    ++found;
    if (slots::NameOf(bytes) == nullptr) RememberName(bytes, host);
  }
  freeaddrinfo(list);
  return found;
}

void xmlenum_host_forget_names(void) { ForgetNames(); }

void xmlenum_host_close_all(void) { CloseAllSockets(); }

const char* xmlenum_host_last_failure(void) { return record::Failure().c_str(); }

const char* xmlenum_host_stalled_peer(void) { return slots::StalledPeerText().c_str(); }

size_t xmlenum_host_attempt_count(void) { return record::Count(); }

int xmlenum_host_attempt(size_t index, XmlenumHostAttempt* out) {
  constexpr size_t kLeast = offsetof(XmlenumHostAttempt, answers) + sizeof(uint32_t);
  if (out == nullptr || out->size < kLeast || index >= record::Count()) return -1;
  XmlenumHostAttempt full = record::Snapshot(index);
  size_t size = std::min(out->size, sizeof(full));
  full.size = out->size;
  std::memcpy(out, &full, size);
  return 0;
}

const char* xmlenum_host_tls_text(XmlenumHostTls result) { return tls_glue::Words(result); }

const char* xmlenum_host_outcome_text(XmlenumHostOutcome outcome) {
  switch (outcome) {
    case XMLENUM_HOST_OPEN:
      return "connected";
    case XMLENUM_HOST_REFUSED:
      return "refused";
    case XMLENUM_HOST_UNREACHABLE:
      return "unreachable";
    case XMLENUM_HOST_CONNECT_TIMEOUT:
      return "connect timed out";
    case XMLENUM_HOST_CLOSED_BY_PEER:
      return "closed by the peer";
    case XMLENUM_HOST_RESET:
      return "reset by the peer";
    case XMLENUM_HOST_STALLED:
      return "stalled";
    case XMLENUM_HOST_MAX_TIME:
      return "maximum time passed";
    case XMLENUM_HOST_TLS_FAILED:
      return "TLS failed";
    case XMLENUM_HOST_FAILED:
      return "failed";
    case XMLENUM_HOST_PROXY_UNREACHABLE:
      return "proxy unreachable";
    case XMLENUM_HOST_PROXY_REFUSED:
      return "proxy refused the tunnel";
    case XMLENUM_HOST_PROXY_AUTH:
      return "proxy wants credentials";
    case XMLENUM_HOST_PROXY_TIMEOUT:
      return "proxy timed out";
  }
  return "unknown";
}

}  // extern "C"

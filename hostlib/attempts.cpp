#include "hostlib/attempts.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>

#include "hostlib/socket_system.h"

namespace xmlenum::hostlib::record {
namespace {

using sys::Clock;

constexpr size_t kTextLimit = XMLENUM_HOST_TEXT_LIMIT - 1;

// One connection to one server, as the user will want it told.
struct Attempt {
  uint64_t id = 0;
  std::string peer;
  std::string name;
  XmlenumHostOutcome outcome = XMLENUM_HOST_OPEN;
  int32_t error = 0;
  XmlenumHostPhase phase = XMLENUM_HOST_NO_ANSWER;
  uint32_t waitMs = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint32_t answers = 0;
  // The current answer: its bytes so far and a bounded prefix of them.
  uint64_t answerBytes = 0;
  std::string capture;
  bool lastWasSend = false;
  // A wait is the run of would-blocks with no byte in between.
  bool waiting = false;
  Clock::time_point waitStart;
  Clock::time_point waitLast;
  // What the last answer with bytes said, once it is over.
  std::string statusLine;
  int32_t statusCode = 0;
  bool statusWhole = false;  // its line ended, or is longer than we keep
  std::string errorElement;
  std::string errorText;
  TlsAccount tls;
  std::string failureText;  // the account of the failure that ended it
  // The server a negotiation answer over it named by DNS name, once that answer is over.
  std::string givenName;
  uint16_t givenPort = 0;
};

struct Record {
  std::deque<Attempt> attempts;
  uint64_t nextAttempt = 1;
  std::string failure;
  std::FILE* trace = nullptr;
  int32_t pauseRun = 0;
};

Record& State() {
  static Record record;
  return record;
}

Attempt* Find(uint64_t id) {
  Record& r = State();
  if (id == 0 || r.attempts.empty() || id < r.attempts.front().id) return nullptr;
  const uint64_t index = id - r.attempts.front().id;
  if (index >= r.attempts.size()) return nullptr;
  return &r.attempts[static_cast<size_t>(index)];
}

uint32_t Milliseconds(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0u : static_cast<uint32_t>(std::min<long long>(ms, UINT32_MAX));
}

XmlenumHostPhase PhaseOf(const Attempt& a) {
  if (a.answers == 0) return XMLENUM_HOST_NO_ANSWER;
  return a.answerBytes == 0 ? XMLENUM_HOST_BEFORE_ANSWER : XMLENUM_HOST_IN_ANSWER;
}

void FlushPauses(Record& r) {
  if (r.pauseRun == 0) return;
  if (r.trace != nullptr) {
    if (r.pauseRun == 1)
      std::fprintf(r.trace, "pause 10 ms\n");
    else
      std::fprintf(r.trace, "paused %d x 10 ms\n", static_cast<int>(r.pauseRun));
  }
  r.pauseRun = 0;
}

// --- Reading a captured answer prefix ---

// The final status line of an answer (past interim 1xx heads), whether all of it is
// there, and where its body starts in the capture (npos while the head is not all there).
void ReadStatus(const std::string& capture, std::string* line, int32_t* code, bool* whole,
                size_t* body) {
  size_t at = 0;
  *body = std::string::npos;
  for (;;) {
    size_t end = capture.find('\n', at);
    std::string text = capture.substr(at, end == std::string::npos ? std::string::npos : end - at);
    *whole = end != std::string::npos || text.size() >= kTextLimit;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() > kTextLimit) text.resize(kTextLimit);
    *line = text;
    *code = 0;
    if (text.size() >= 12 && text.compare(0, 5, "HTTP/") == 0) {
      size_t space = text.find(' ');
      if (space != std::string::npos) {
        int32_t value = 0;
        size_t i = space + 1;
        for (int digits = 0; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '9';
             ++digits, ++i)
          value = value * 10 + (text[i] - '0');
        *code = value;
      }
    }
    size_t headEnd = capture.find("\r\n\r\n", at);
    size_t bareEnd = capture.find("\n\n", at);
    size_t stop = std::string::npos;
    if (headEnd != std::string::npos) stop = headEnd + 4;
    if (bareEnd != std::string::npos && (stop == std::string::npos || bareEnd + 2 < stop))
      stop = bareEnd + 2;
    if (stop == std::string::npos) return;
    if (*code >= 100 && *code < 200 && stop < capture.size()) {
      at = stop;
      continue;
    }
    *body = stop;
    return;
  }
}

// The text of the service's error element as the driver finds it: BrowserError
// before ErrorId, from the first ">" after its first mention to the "</" before
// its second, trailing white space dropped.
void ReadServiceError(const std::string& capture, size_t body, std::string* element,
                      std::string* text) {
  element->clear();
  text->clear();
  if (body == std::string::npos) return;
  for (const char* name : {"BrowserError", "ErrorId"}) {
    size_t first = capture.find(name, body);
    if (first == std::string::npos) continue;
    size_t second = capture.find(name, first + 1);
    size_t open = capture.find('>', first);
    if (second == std::string::npos || open == std::string::npos || second < 2) return;
    size_t from = open + 1;
    size_t to = second - 2;
    while (to > from && std::isspace(static_cast<unsigned char>(capture[to - 1])) != 0) --to;
    *element = name;
    if (to > from) *text = capture.substr(from, std::min(to - from, kTextLimit));
    return;
  }
}

bool StartsWithNoCase(const std::string& text, size_t at, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i, ++at)
    if (at >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[at])) != static_cast<unsigned char>(prefix[i]))
      return false;
  return true;
}

// The server a negotiation answer names by DNS name, read as the driver reads it: the
// first ServerAddress after "ResponseProtocol", its addresstype beginning with "dns",
// the host up to white space or "<" and a port after the first ":" (80 when there
// is none, or it is 0). False for any other answer, and for a host that reads as
// dotted, which the driver takes as an address.
bool ReadGivenName(const std::string& capture, size_t body, std::string* name, uint16_t* port) {
  if (body == std::string::npos) return false;
  size_t at = capture.find("ResponseProtocol", body);
  if (at == std::string::npos) return false;
  at = capture.find("ServerAddress", at + 16);
  if (at == std::string::npos) return false;
  at = capture.find("addresstype=\"", at);
  if (at == std::string::npos) return false;
  at += 13;
  if (StartsWithNoCase(capture, at, "no-change") || StartsWithNoCase(capture, at, "dot") ||
      !StartsWithNoCase(capture, at, "dns"))
    return false;
  at = capture.find('>', at);
  if (at == std::string::npos) return false;
  ++at;
  while (at < capture.size() && std::isspace(static_cast<unsigned char>(capture[at])) != 0) ++at;
  size_t end = at;
  while (end < capture.size() && capture[end] != '<' &&
         std::isspace(static_cast<unsigned char>(capture[end])) == 0)
    ++end;
  if (end == capture.size() || end == at) return false;
  const std::string text = capture.substr(at, end - at);
  const size_t colon = text.find(':');
  std::string host = text.substr(0, colon);
  uint32_t value = 0;
  if (colon != std::string::npos) {
    // The standard conversion's rules: a sign, then digits; only the low 16 bits count.
    size_t i = colon + 1;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    if (negative) value = 0u - value;
  }
  *port = static_cast<uint16_t>(value & 0xFFFFu);
  if (*port == 0) *port = 80;
  const size_t dot = host.rfind('.');
  if (host.empty() || host.size() > kTextLimit ||
      (dot != std::string::npos && dot + 1 < host.size() && host[dot + 1] >= '0' &&
       host[dot + 1] <= '9'))
    return false;
  *name = host;
  return true;
}

// Takes what the current answer said into the attempt, when it brought any bytes.
void SettleAnswer(Attempt& a) {
  if (a.answerBytes == 0) return;
  size_t body;
  ReadStatus(a.capture, &a.statusLine, &a.statusCode, &a.statusWhole, &body);
  ReadServiceError(a.capture, body, &a.errorElement, &a.errorText);
  std::string name;
  uint16_t port = 0;
  if (ReadGivenName(a.capture, body, &name, &port)) {
    a.givenName = name;
    a.givenPort = port;
  }
}

// Ends an attempt with the outcome of its failure (the first one stays).
void EndAttempt(Attempt& a, XmlenumHostOutcome outcome, int32_t error) {
  if (a.outcome != XMLENUM_HOST_OPEN) return;
  a.outcome = outcome;
  a.error = error;
  a.phase = PhaseOf(a);
  if (a.waiting) a.waitMs = Milliseconds(a.waitLast - a.waitStart);
}

// Keeps the words of the failure just put on record with the attempt it ended.
void NoteFailureText(Attempt& a) {
  if (a.outcome != XMLENUM_HOST_OPEN && a.failureText.empty()) a.failureText = State().failure;
}

// The driver stops reading a status line at a version it does not speak: the rest
// of the line, from what has arrived, so that the user sees the reason phrase too.
void CompleteStatusLine(Attempt& a, bool tls, const std::function<size_t(char*, size_t)>& peek) {
  if (tls || a.answerBytes == 0 || a.answerBytes != a.capture.size() ||
      a.capture.size() >= kTextLimit || a.capture.compare(0, 5, "HTTP/") != 0 ||
      a.capture.find('\n') != std::string::npos)
    return;
  char rest[XMLENUM_HOST_TEXT_LIMIT];
  const size_t got = peek(rest, kTextLimit - a.capture.size() + 1);
  if (got == 0) return;
  const void* end = std::memchr(rest, '\n', got);
  a.capture.append(
      rest, end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - rest) + 1 : got);
}

void CopyText(char* to, size_t room, const std::string& from) {
  size_t n = std::min(from.size(), room - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

}  // namespace

// --- Tracing ---

void SetTraceStream(std::FILE* stream) {
  Record& r = State();
  FlushPauses(r);
  if (r.trace != nullptr) std::fflush(r.trace);
  r.trace = stream;
}

bool Tracing() { return State().trace != nullptr; }

void TraceLine(const char* format, ...) {
  Record& r = State();
  FlushPauses(r);
  if (r.trace == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(r.trace, format, args);
  va_end(args);
  std::fputc('\n', r.trace);
  std::fflush(r.trace);
}

void TracePause(int32_t milliseconds) {
  if (milliseconds == 10)
    ++State().pauseRun;
  else
    TraceLine("pause %d ms", static_cast<int>(milliseconds));
}

bool PausesPending() { return State().pauseRun != 0; }

// --- The last failure ---

const std::string& Failure() { return State().failure; }
void SetFailure(std::string text) { State().failure = std::move(text); }
void ClearFailure() { State().failure.clear(); }

// --- Attempts ---

uint64_t Start(const std::string& peer, const std::string& name) {
  Record& r = State();
  while (r.attempts.size() >= XMLENUM_HOST_ATTEMPT_LIMIT) r.attempts.pop_front();
  r.attempts.emplace_back();
  Attempt& a = r.attempts.back();
  a.id = r.nextAttempt++;
  a.peer = peer;
  a.name = name;
  return a.id;
}

void Sent(uint64_t id, size_t bytes) {
  Attempt* a = Find(id);
  if (a == nullptr) return;
  if (!a->lastWasSend) {
    // A new request: the answer before it is over.
    SettleAnswer(*a);
    ++a->answers;
    a->answerBytes = 0;
    a->capture.clear();
    a->lastWasSend = true;
  }
  a->waiting = false;
  a->sent += bytes;
}

void Received(uint64_t id, const void* bytes, size_t size) {
  Attempt* a = Find(id);
  if (a == nullptr) return;
  a->lastWasSend = false;
  a->waiting = false;
  a->received += size;
  a->answerBytes += size;
  size_t room =
      XMLENUM_HOST_CAPTURE_LIMIT - std::min<size_t>(a->capture.size(), XMLENUM_HOST_CAPTURE_LIMIT);
  if (room > 0) a->capture.append(static_cast<const char*>(bytes), std::min(room, size));
}

void WouldBlock(uint64_t id) {
  Attempt* a = Find(id);
  if (a == nullptr) return;
  const Clock::time_point now = Clock::now();
  if (!a->waiting) a->waitStart = now;
  a->waiting = true;
  a->waitLast = now;
}

void End(uint64_t id, XmlenumHostOutcome outcome, int32_t error, std::string failure) {
  SetFailure(std::move(failure));
  if (Attempt* a = Find(id)) {
    EndAttempt(*a, outcome, error);
    NoteFailureText(*a);
  }
}

void EndAtMaxTime(uint64_t id, int32_t error, std::string failure) {
  if (Attempt* a = Find(id); a != nullptr && a->waiting) a->waitLast = Clock::now();
  End(id, XMLENUM_HOST_MAX_TIME, error, std::move(failure));
}

void PeerClosed(uint64_t id, std::string failure) {
  if (Attempt* a = Find(id)) a->waiting = false;
  End(id, XMLENUM_HOST_CLOSED_BY_PEER, 0, std::move(failure));
}

void NoteTls(uint64_t id, const TlsAccount& account) {
  if (Attempt* a = Find(id)) a->tls = account;
}

void NoteTlsDetail(uint64_t id, const std::string& detail) {
  if (Attempt* a = Find(id)) a->tls.detail = detail;
}

void NotePlainAnswer(uint64_t id, const std::string& head) {
  Attempt* a = Find(id);
  if (a == nullptr || head.empty()) return;
  // What a plain server said, as for any answer.
  a->answerBytes = head.size();
  a->capture = head;
  SettleAnswer(*a);
  a->answerBytes = 0;
  a->capture.clear();
}

std::string TlsFailureText(uint64_t id, XmlenumHostTls result, const std::string& plainHead) {
  const Attempt* found = Find(id);
  if (found == nullptr) return {};
  const Attempt& a = *found;
  const std::string peer = a.name.empty() ? a.peer : a.name + " (" + a.peer + ")";
  // Without a name the certificate was checked against the address: say so.
  const std::string against = a.name.empty() && !a.tls.checkedAs.empty()
                                  ? " (checked against the address: no name is known for it)"
                                  : "";
  switch (result) {
    case XMLENUM_HOST_TLS_UNTRUSTED:
      return "certificate of " + peer + " is not trusted: " + a.tls.detail + against;
    case XMLENUM_HOST_TLS_NAME_MISMATCH:
      if (a.name.empty())
        return "certificate of " + peer + " does not match the address " + a.tls.checkedAs +
               " (no name is known for it)";
      return "certificate of " + peer + " does not match the name " + a.tls.checkedAs;
    case XMLENUM_HOST_TLS_EXPIRED:
      return "certificate of " + peer +
             (a.tls.detail.find("not yet") != std::string::npos ? " is not valid yet"
                                                                : " has expired") +
             against;
    case XMLENUM_HOST_TLS_REFUSED:
      return "TLS handshake with " + peer + " refused: " + a.tls.detail;
    case XMLENUM_HOST_TLS_NOT_TLS: {
      if (plainHead.compare(0, 5, "HTTP/") == 0)
        return peer + " answered in plain HTTP, not TLS (" + a.statusLine + ")";
      return peer + " did not answer in TLS";
    }
    case XMLENUM_HOST_TLS_TIMEOUT:
      return "TLS handshake with " + peer + " timed out: " + a.tls.detail;
    default:
      return "TLS handshake with " + peer + " failed: " + a.tls.detail;
  }
}

void Closed(uint64_t id, bool tls, const std::function<size_t(char*, size_t)>& peek) {
  Attempt* a = Find(id);
  if (a == nullptr) return;
  if (a->waiting) EndAttempt(*a, XMLENUM_HOST_STALLED, 0);
  a->waiting = false;
  CompleteStatusLine(*a, tls, peek);
  SettleAnswer(*a);
  a->capture.clear();
  a->capture.shrink_to_fit();
}

std::vector<std::string> NamesGivenFor(uint16_t port) {
  std::vector<std::string> names;
  const Record& r = State();
  for (auto it = r.attempts.rbegin(); it != r.attempts.rend(); ++it) {
    const Attempt& a = *it;
    // The answer under way counts as soon as it holds the element.
    std::string name;
    uint16_t given = 0;
    if (a.answerBytes != 0 && !a.capture.empty()) {
      std::string line;
      int32_t code;
      bool whole;
      size_t body;
      ReadStatus(a.capture, &line, &code, &whole, &body);
      if (ReadGivenName(a.capture, body, &name, &given) && given == port) names.push_back(name);
    }
    if (!a.givenName.empty() && a.givenPort == port) names.push_back(a.givenName);
  }
  return names;
}

void Reset() {
  State().attempts.clear();
  ClearFailure();
}

size_t Count() { return State().attempts.size(); }

// The attempt as the host sees it now: a wait that is still the last event counts
// as a stall, and the current answer counts once it has bytes.
XmlenumHostAttempt Snapshot(size_t index) {
  const Attempt& a = State().attempts.at(index);
  XmlenumHostAttempt out{};
  out.size = sizeof(out);
  CopyText(out.peer, sizeof(out.peer), a.peer);
  CopyText(out.name, sizeof(out.name), a.name);
  out.outcome = a.outcome;
  out.error = a.error;
  out.phase = a.phase;
  out.wait_ms = a.waitMs;
  if (a.outcome == XMLENUM_HOST_OPEN && a.waiting) {
    out.outcome = XMLENUM_HOST_STALLED;
    out.phase = PhaseOf(a);
    out.wait_ms = Milliseconds(a.waitLast - a.waitStart);
  } else if (a.outcome == XMLENUM_HOST_OPEN) {
    out.phase = PhaseOf(a);
  }
  out.bytes_sent = a.sent;
  out.bytes_received = a.received;
  out.answers = a.answers;
  std::string line = a.statusLine, element = a.errorElement, text = a.errorText;
  int32_t code = a.statusCode;
  bool whole = a.statusWhole;
  if (a.answerBytes != 0 && !a.capture.empty()) {
    size_t body;
    ReadStatus(a.capture, &line, &code, &whole, &body);
    ReadServiceError(a.capture, body, &element, &text);
  }
  // A wait that ran out inside the status line leaves no status: what came is no
  // answer of the server's, only the start of one.
  if ((out.outcome == XMLENUM_HOST_STALLED || out.outcome == XMLENUM_HOST_MAX_TIME) && !whole) {
    line.clear();
    code = 0;
  }
  CopyText(out.status_line, sizeof(out.status_line), line);
  out.status_code = code;
  CopyText(out.error_element, sizeof(out.error_element), element);
  CopyText(out.error_text, sizeof(out.error_text), text);
  out.tls = a.tls.result;
  CopyText(out.tls_protocol, sizeof(out.tls_protocol), a.tls.protocol);
  CopyText(out.tls_cipher, sizeof(out.tls_cipher), a.tls.cipher);
  CopyText(out.tls_subject, sizeof(out.tls_subject), a.tls.subject);
  CopyText(out.tls_checked_as, sizeof(out.tls_checked_as), a.tls.checkedAs);
  CopyText(out.tls_detail, sizeof(out.tls_detail), a.tls.detail);
  CopyText(out.failure, sizeof(out.failure), a.failureText);
  return out;
}

}  // namespace xmlenum::hostlib::record

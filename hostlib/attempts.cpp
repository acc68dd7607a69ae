#include "hostlib/attempts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>

#include "hostlib/socket_system.h"
#include "platform/text.h"

namespace xmlenum::hostlib::record {
namespace {

using sys::Clock;

constexpr size_t kTextLimit = XMLENUM_HOST_TEXT_LIMIT - 1;

// The bytes of an HTTP head that come in pieces, up to its blank line: what of each
// piece is head, and the head itself for a verbose trace (bounded).
class HeadReader {
 public:
  static constexpr size_t kLimit = 16384;
  enum class Step { More, Ended, TooLong, NotHead };

  explicit HeadReader(bool answer) : answer_(answer) {}
  void Restart() {
    inHead_ = true;
    lineEmpty_ = true;
    text_.clear();
  }
  // Once it was told: its bytes are not kept for the life of the attempt.
  void Forget() { std::string().swap(text_); }
  bool InHead() const { return inHead_; }
  const std::string& Text() const { return text_; }
  // Of the `size` bytes at `p`, how many belong to the head (with *step how it went):
  // all of them while it goes on, up to its blank line once it ends. An answer that
  // does not start as "HTTP/" has no head: its bytes so far are in Text().
  size_t Take(const char* p, size_t size, Step* step) {
    *step = Step::More;
    for (size_t i = 0; i < size && inHead_; ++i) {
      const char c = p[i];
      if (answer_ && text_.size() < 5 && c != "HTTP/"[text_.size()]) {
        inHead_ = false;
        *step = Step::NotHead;
        return i;
      }
      text_.push_back(c);
      if (c == '\n' && lineEmpty_) {
        inHead_ = false;
        *step = Step::Ended;
      } else if (text_.size() >= kLimit) {
        inHead_ = false;
        *step = Step::TooLong;
      } else if (c == '\n') {
        lineEmpty_ = true;
      } else if (c != '\r') {
        lineEmpty_ = false;
      }
      if (!inHead_) return i + 1;
    }
    return inHead_ ? size : 0;
  }

 private:
  bool answer_;
  bool inHead_ = true;
  bool lineEmpty_ = true;
  std::string text_;
};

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
  // For the trace: where the current request and its answer are.
  HeadReader requestHead{false};
  HeadReader answerHead{true};
  // The server a negotiation answer over it named by DNS name, once that answer is over.
  std::string givenName;
  uint16_t givenPort = 0;
};

struct Record {
  std::deque<Attempt> attempts;
  uint64_t nextAttempt = 1;
  std::string failure;
  // Where trace lines go, each one that is set.
  std::FILE* trace = nullptr;
  TraceLineProc traceLine = nullptr;
  void* traceContext = nullptr;
  std::FILE* traceFile = nullptr;
  std::string tracePath;
  XmlenumHostTraceLevel level = XMLENUM_HOST_TRACE_CALLS;
  // A run of pauses not yet told.
  int32_t pauseRun = 0;
  int64_t pauseMs = 0;
  bool pausesOfTen = true;
  // When verbose, a run of body bytes not yet told.
  uint64_t dataAttempt = 0;
  bool dataSent = false;
  uint64_t dataBytes = 0;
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

// --- Trace lines ---

bool HasSinks(const Record& r) {
  return r.trace != nullptr || r.traceFile != nullptr || r.traceLine != nullptr;
}

void Write(Record& r, const std::string& line) {
  for (std::FILE* f : {r.trace, r.traceFile}) {
    if (f == nullptr) continue;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
  }
  if (r.traceLine != nullptr) r.traceLine(r.traceContext, line.c_str());
}

std::string EventText(const Record& r, const std::string& text) {
  switch (r.level) {
    case XMLENUM_HOST_TRACE_VERBOSE:
      return "* " + text;
    case XMLENUM_HOST_TRACE_BYTES:
      return "== Info: " + text;
    default:
      return text;
  }
}

void FlushPauses(Record& r) {
  if (r.pauseRun == 0) return;
  std::string text;
  if (r.pausesOfTen)
    text = r.pauseRun == 1 ? "pause 10 ms" : "paused " + std::to_string(r.pauseRun) + " x 10 ms";
  else if (r.pauseRun == 1)
    text = "pause " + std::to_string(r.pauseMs) + " ms";
  else
    text = "paused " + std::to_string(r.pauseRun) + " times, " + std::to_string(r.pauseMs) +
           " ms in all";
  r.pauseRun = 0;
  r.pauseMs = 0;
  r.pausesOfTen = true;
  if (HasSinks(r)) Write(r, EventText(r, text));
}

void FlushData(Record& r) {
  if (r.dataBytes == 0) return;
  const std::string text =
      std::string(r.dataSent ? "} [" : "{ [") + std::to_string(r.dataBytes) + " bytes data]";
  r.dataBytes = 0;
  if (HasSinks(r)) Write(r, text);
}

// What is pending goes first: at most one of a run of pauses and a run of body bytes.
void FlushPending(Record& r) {
  FlushPauses(r);
  FlushData(r);
}

void Tell(Record& r, const std::string& line) {
  FlushPending(r);
  if (HasSinks(r)) Write(r, line);
}

void TellEvent(Record& r, const std::string& text) { Tell(r, EventText(r, text)); }

std::string Format(const char* format, va_list args) {
  char small[256];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// --- Heads and bytes in the trace ---

void AppendHex(std::string* to, uint64_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  char text[17];
  int n = 0;
  do {
    text[n++] = kDigits[value & 15];
    value >>= 4;
  } while (value != 0 && n < 16);
  for (int i = n; i < digits; ++i) to->push_back('0');
  while (n > 0) to->push_back(text[--n]);
}

// One block of a byte trace: its title, then 16 bytes a line in hex and as text.
void Dump(Record& r, const char* title, const char* p, size_t size) {
  if (size == 0) return;
  std::string line = title;
  line += ", " + std::to_string(size) + " bytes (0x";
  AppendHex(&line, size, 1);
  line += ")";
  Tell(r, line);
  for (size_t at = 0; at < size; at += 16) {
    line.clear();
    AppendHex(&line, at, 4);
    line += ": ";
    for (size_t i = at; i < at + 16; ++i) {
      if (i < size) {
        AppendHex(&line, static_cast<unsigned char>(p[i]), 2);
        line += ' ';
      } else {
        line += "   ";
      }
    }
    for (size_t i = at; i < at + 16 && i < size; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      line += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    Write(r, line);
  }
}

// A head's lines, as "> ..." or "< ...", control and 8-bit bytes as \xNN.
void TellHeadLines(Record& r, char mark, const std::string& head) {
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line(1, mark);
    size_t stop = end;
    if (stop > at && head[stop - 1] == '\r') --stop;
    if (stop > at) line += ' ';
    for (size_t i = at; i < stop; ++i) {
      const auto c = static_cast<unsigned char>(head[i]);
      if ((c < 0x20 && c != '\t') || c >= 0x7f) {
        line += "\\x";
        AppendHex(&line, c, 2);
      } else {
        line += static_cast<char>(c);
      }
    }
    Tell(r, line);
    at = end + 1;
  }
}

void AddData(Record& r, uint64_t attempt, bool sent, size_t size) {
  if (size == 0) return;
  FlushPauses(r);
  if (r.dataBytes != 0 && (r.dataAttempt != attempt || r.dataSent != sent)) FlushData(r);
  r.dataAttempt = attempt;
  r.dataSent = sent;
  r.dataBytes += size;
}

// The status code of a head's first line, 0 when it has none.
int StatusCodeOf(const std::string& head) {
  const size_t space = head.find(' ');
  if (space == std::string::npos || space + 4 > head.size()) return 0;
  int code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

// The driver's bytes in one direction, as the trace's level tells them.
void TraceBytes(Record& r, Attempt& a, bool sent, const char* p, size_t size) {
  if (!HasSinks(r) || r.level == XMLENUM_HOST_TRACE_CALLS) return;
  HeadReader& head = sent ? a.requestHead : a.answerHead;
  const char mark = sent ? '>' : '<';
  while (size > 0) {
    size_t taken = 0;
    HeadReader::Step step = HeadReader::Step::More;
    if (head.InHead()) taken = head.Take(p, size, &step);
    if (step == HeadReader::Step::NotHead) {
      // No head after all: what came of it before this piece is data too.
      if (r.level == XMLENUM_HOST_TRACE_VERBOSE) AddData(r, a.id, sent, head.Text().size() - taken);
      taken = 0;
    }
    if (r.level == XMLENUM_HOST_TRACE_BYTES) {
      Dump(r, sent ? "=> Send header" : "<= Recv header", p, taken);
    } else if (step == HeadReader::Step::Ended || step == HeadReader::Step::TooLong) {
      TellHeadLines(r, mark, head.Text());
      if (step == HeadReader::Step::TooLong)
        TellEvent(r, std::string(sent ? "request" : "answer") + " head longer than " +
                         std::to_string(HeadReader::kLimit) + " bytes: the rest told as data");
    }
    p += taken;
    size -= taken;
    // Interim answers (100 Continue) come before the final one.
    if (!sent && step == HeadReader::Step::Ended) {
      const int code = StatusCodeOf(head.Text());
      if (code >= 100 && code < 200) {
        head.Restart();
        continue;
      }
    }
    if (head.InHead()) return;
    head.Forget();
    if (r.level == XMLENUM_HOST_TRACE_BYTES)
      Dump(r, sent ? "=> Send data" : "<= Recv data", p, size);
    else
      AddData(r, a.id, sent, size);
    return;
  }
}

// A head cut short by the end of the connection is told as far as it came.
void SettleTrace(Record& r, Attempt& a) {
  const bool tell = HasSinks(r) && r.level == XMLENUM_HOST_TRACE_VERBOSE;
  for (HeadReader* head : {&a.requestHead, &a.answerHead}) {
    if (tell && head->InHead() && !head->Text().empty()) {
      const bool answer = head == &a.answerHead;
      TellHeadLines(r, answer ? '<' : '>', head->Text());
      TellEvent(r, std::string(answer ? "the answer" : "the request") + " ended inside its head");
    }
    head->Restart();
    head->Forget();
  }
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
  return at <= text.size() && xmlenum::StartsWithNoCase(text.data() + at, text.size() - at, prefix);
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
  while (at < capture.size() && IsSpace(capture[at])) ++at;
  size_t end = at;
  while (end < capture.size() && capture[end] != '<' && !IsSpace(capture[end])) ++end;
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
  FlushPending(r);
  if (r.trace != nullptr) std::fflush(r.trace);
  r.trace = stream;
}

void SetTraceCallback(TraceLineProc line, void* context) {
  Record& r = State();
  FlushPending(r);
  r.traceLine = line;
  r.traceContext = line != nullptr ? context : nullptr;
}

bool SetTracePath(const char* path, std::string* error) {
  Record& r = State();
  FlushPending(r);
  if (path != nullptr && path[0] != '\0' && r.traceFile != nullptr && r.tracePath == path)
    return true;
  if (r.traceFile != nullptr) std::fclose(r.traceFile);
  r.traceFile = nullptr;
  r.tracePath.clear();
  if (path == nullptr || path[0] == '\0') return true;
  r.traceFile = std::fopen(path, "w");
  if (r.traceFile == nullptr) {
    *error = std::string("cannot open the trace file ") + path + ": " + std::strerror(errno);
    return false;
  }
  r.tracePath = path;
  return true;
}

void SetTraceLevel(XmlenumHostTraceLevel level) {
  Record& r = State();
  FlushPending(r);
  r.level = level;
}

bool Tracing() { return HasSinks(State()); }

void TraceLine(const char* format, ...) {
  Record& r = State();
  if (!HasSinks(r)) {
    FlushPending(r);
    return;
  }
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  TellEvent(r, text);
}

void TraceHeadLine(const std::string& line) {
  Record& r = State();
  if (!HasSinks(r)) {
    FlushPending(r);
    return;
  }
  Tell(r, r.level == XMLENUM_HOST_TRACE_VERBOSE ? line : EventText(r, line));
}

void TraceDetail(const char* format, ...) {
  Record& r = State();
  if (r.level != XMLENUM_HOST_TRACE_CALLS) return;
  if (!HasSinks(r)) {
    FlushPending(r);
    return;
  }
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  Tell(r, text);
}

void TraceNote(const std::string& line) { TellEvent(State(), line); }

void TracePause(int32_t milliseconds) {
  Record& r = State();
  if (r.level == XMLENUM_HOST_TRACE_CALLS && milliseconds != 10) {
    TraceLine("pause %d ms", static_cast<int>(milliseconds));
    return;
  }
  FlushData(r);
  ++r.pauseRun;
  r.pauseMs += milliseconds;
  if (milliseconds != 10) r.pausesOfTen = false;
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

void Sent(uint64_t id, const void* bytes, size_t size) {
  Attempt* a = Find(id);
  if (a == nullptr) return;
  if (!a->lastWasSend) {
    // A new request: the answer before it is over.
    SettleAnswer(*a);
    ++a->answers;
    a->answerBytes = 0;
    a->capture.clear();
    a->lastWasSend = true;
    SettleTrace(State(), *a);
    a->requestHead.Restart();
    a->answerHead.Restart();
  }
  a->waiting = false;
  a->sent += size;
  TraceBytes(State(), *a, true, static_cast<const char*>(bytes), size);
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
  TraceBytes(State(), *a, false, static_cast<const char*>(bytes), size);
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
  if (Attempt* a = Find(id)) {
    a->waiting = false;
    Record& r = State();
    SettleTrace(r, *a);
    if (r.level != XMLENUM_HOST_TRACE_CALLS) TellEvent(r, a->peer + " closed the connection");
  }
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
  Record& r = State();
  SettleTrace(r, *a);
  if (r.level != XMLENUM_HOST_TRACE_CALLS) TellEvent(r, "closing the connection to " + a->peer);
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

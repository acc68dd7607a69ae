// The host's libraries over BSD sockets: socket table, pause, empty tables, binder,
// with tracing, an overall time bound, and the record of what each server did.
#include "hostlib/bsd_host.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "hostlib/receive_buffer.h"
#include "hostlib/socket_system.h"
#include "hostlib/tls.h"

namespace xmlenum::hostlib {
namespace {

using sys::Clock;

// A connect that the network never answers must not hang the host for minutes.
constexpr uint32_t kDefaultConnectLimitMs = 10000;
// Leaves room for the terminating NUL, so text cut to this length still fits a field of
// XMLENUM_HOST_TEXT_LIMIT characters.
constexpr size_t kNameLimit = XMLENUM_HOST_TEXT_LIMIT - 1;

// One connection to one server, as the user will want it told.
struct Attempt {
  // Ids are handed out in steps of one and an attempt keeps its own for life. AttemptById depends
  // on that to turn an id into an index.
  uint64_t id = 0;
  std::string peer;
  std::string name;
  // Stays XMLENUM_HOST_OPEN until EndAttempt sets the first failure. Snapshot may still report an
  // open attempt as stalled without changing this field.
  XmlenumHostOutcome outcome = XMLENUM_HOST_OPEN;
  int32_t error = 0;
  // Frozen by EndAttempt. While the attempt is open this value is stale, and Snapshot works the
  // phase out afresh with PhaseOf.
  XmlenumHostPhase phase = XMLENUM_HOST_NO_ANSWER;
  uint32_t waitMs = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  // Goes up when a send follows a receive, or at the first send, so it counts requests begun; a
  // request sent in three pieces adds one.
  uint32_t answers = 0;
  // The current answer: its bytes so far and a bounded prefix of them.
  uint64_t answerBytes = 0;
  std::string capture;
  // Marks that the last transfer was a send. SendSocket uses it to tell the first piece of a new
  // request from a further piece of the same one.
  bool lastWasSend = false;
  // A wait is the run of would-blocks with no byte in between.
  bool waiting = false;
  // Time of the first and of the latest would-block in the current wait; their difference becomes
  // the reported wait.
  Clock::time_point waitStart;
  Clock::time_point waitLast;
  // What the last answer with bytes said, once it is over.
  std::string statusLine;
  int32_t statusCode = 0;
  std::string errorElement;
  std::string errorText;
  // TLS, when it is on.
  XmlenumHostTls tls = XMLENUM_HOST_TLS_OFF;
  std::string tlsProtocol;
  std::string tlsCipher;
  std::string tlsSubject;
  std::string tlsCheckedAs;
  std::string tlsDetail;
  std::string failureText;  // the account of the failure that ended it
};

struct Socket {
  std::string peer;                 // "a.b.c.d:port" once a connect was asked
  // An id and not a pointer, because attempts can be dropped from the front of the list or cleared
  // by Reset while the socket lives on. AttemptById then finds nothing and the record-keeping is
  // skipped.
  uint64_t attempt = 0;             // id of its attempt, 0 before any connect
  // Kept apart from the session pointer so that a connection whose handshake failed is still known
  // as a TLS one: sends and receives on it then fail with "not connected" and do not fall back to
  // plain text.
  bool wantsTls = false;            // connected while TLS was on
  tls::Session* session = nullptr;  // once its TLS handshake succeeded
  // A plain connection's received bytes, made once it is first received from.
  std::unique_ptr<ReceiveBuffer> received;
};

struct HostState {
  // Keyed by the descriptor itself, which is also the socket number the driver holds. The map
  // matters for the cache below: its nodes do not move when other sockets are added or erased.
  std::map<int32_t, Socket> sockets;
  // The record of the socket last looked up: the driver makes call after call on one.
  int32_t foundSocket = -1;
  // Must be cleared when its record is erased, as CloseSocket does; foundSocket alone is not
  // enough, since the system can hand out the same descriptor number again.
  Socket* found = nullptr;
  std::map<uint32_t, std::string> names;  // address (network order bytes) -> name
  Policy policy;
  uint32_t connectLimitMs = kDefaultConnectLimitMs;
  uint32_t handshakeLimitMs = kDefaultConnectLimitMs;
  uint32_t maxTimeMs = 0;
  // Means something only while maxTimeMs is not 0; read it through Bounded, RemainingMs or
  // PastDeadline.
  Clock::time_point deadline;
  int32_t lastError = 0;
  std::FILE* trace = nullptr;
  // Number of 10 ms pauses not yet written to the trace. ReceiveSocket also reads it to see
  // whether a would-block continues a wait already traced.
  int32_t pauseRun = 0;
  std::string lastFailure;
  int32_t waitingSocket = -1;  // socket whose last receive would block
  std::string stalledPeer;     // its peer; outlives the socket, for the user's message
  // Oldest first, with consecutive ids. Entries leave only from the front or all together, so
  // there are no gaps.
  std::deque<Attempt> attempts;
  // Not set back by Reset, so an id from an earlier run, still held by an open socket, can't match
  // an attempt of the new run. Starts at 1 because 0 means "no attempt".
  uint64_t nextAttempt = 1;
  bool tls = false;
  tls::Context* tlsContext = nullptr;
};

// The single state behind both the driver's procedures and the C interface, made on first use.
// Nothing here locks it, so callers must not enter from two threads at once.
HostState& State() {
  static HostState state;
  return state;
}

// Copies the four bytes as they lie in memory. The number differs between little- and big-endian
// machines, which does no harm because keys are only compared with keys made here.
uint32_t AddressKey(const uint8_t address[4]) {
  uint32_t key;
  std::memcpy(&key, address, 4);
  return key;
}

// errno to Windows Sockets numbers, here and nowhere else.
int32_t MapErrno(int error) {
  switch (error) {
    case EWOULDBLOCK:
      return 10035;
#if EAGAIN != EWOULDBLOCK
    // Where the two names share one value, a second case label for it would not compile, hence the
    // condition.
    case EAGAIN:
      return 10035;
#endif
    case EINTR:
      return 10004;
    case EBADF:
      return 10038;
    case ENOTSOCK:
      return 10038;
    case EACCES:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
      return 10024;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case EMSGSIZE:
      return 10040;
    case EPROTONOSUPPORT:
      return 10043;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    case ENOBUFS:
      return 10055;
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case EPIPE:
      return 10058;
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    // Anything else reads as "invalid argument": never as would-block, whatever errno is.
    default:
      return 10022;
  }
}

// Writes the collected pauses as one line, so 25 pauses in a row give "paused 25 x 10 ms". The
// count goes back to 0 even with no trace set, since ReceiveSocket reads it too.
void FlushPauses(HostState& s) {
  if (s.pauseRun == 0) return;
  if (s.trace != nullptr) {
    if (s.pauseRun == 1)
      std::fprintf(s.trace, "pause 10 ms\n");
    else
      std::fprintf(s.trace, "paused %d x 10 ms\n", static_cast<int>(s.pauseRun));
  }
  s.pauseRun = 0;
}

template <typename... Args>
void Trace(HostState& s, const char* format, Args... args) {
  // Comes before the check for a stream so that pauses are written ahead of the event that ended
  // them, and so that the run ends with or without tracing.
  FlushPauses(s);
  if (s.trace == nullptr) return;
  std::fprintf(s.trace, format, args...);
  std::fputc('\n', s.trace);
  // Flushed line by line, so the trace is complete up to the last event even if the process then
  // hangs or dies.
  std::fflush(s.trace);
}

// Clamps to the range of the result: a negative or sub-millisecond duration gives 0 and a huge one
// gives UINT32_MAX, with no wrap-around.
uint32_t Milliseconds(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0u : static_cast<uint32_t>(std::min<long long>(ms, UINT32_MAX));
}

Socket* FindSocket(HostState& s, int32_t socket) {
  // A miss in the map leaves the cache as it was, so asking for an unknown socket does not push
  // out the one in use.
  if (s.found != nullptr && socket == s.foundSocket) return s.found;
  auto it = s.sockets.find(socket);
  if (it == s.sockets.end()) return nullptr;
  s.foundSocket = socket;
  s.found = &it->second;
  return s.found;
}

// The pointer for a known peer lies inside the socket's record and dies with it; copy the text if
// it must outlive a close. A socket never connected, or not in the table, gets the general words.
const char* PeerOf(const HostState& s, int32_t socket) {
  auto it = s.sockets.find(socket);
  if (it == s.sockets.end() || it->second.peer.empty()) return "the service";
  return it->second.peer.c_str();
}

Attempt* AttemptById(HostState& s, uint64_t id) {
  // Covers id 0, an empty list, and an id older than the oldest entry kept. That last test must
  // come before the subtraction, which is unsigned and would wrap.
  if (id == 0 || s.attempts.empty() || id < s.attempts.front().id) return nullptr;
  // With ids 5, 6 and 7 in the list, id 7 gives index 2. Id 8 gives index 3, which is past the end
  // and finds nothing.
  uint64_t index = id - s.attempts.front().id;
  if (index >= s.attempts.size()) return nullptr;
  return &s.attempts[static_cast<size_t>(index)];
}

Attempt* AttemptOf(HostState& s, int32_t socket) {
  Socket* record = FindSocket(s, socket);
  return record == nullptr ? nullptr : AttemptById(s, record->attempt);
}

// Despite its name, the first phase means that no request has gone out yet. Once one has, the
// bytes of the current answer decide: none yet is "before the answer", one or more is "in the
// answer".
XmlenumHostPhase PhaseOf(const Attempt& a) {
  if (a.answers == 0) return XMLENUM_HOST_NO_ANSWER;
  return a.answerBytes == 0 ? XMLENUM_HOST_BEFORE_ANSWER : XMLENUM_HOST_IN_ANSWER;
}

// --- Reading a captured answer prefix ---

// The final status line of an answer (past interim 1xx heads) and where its body
// starts in the capture (npos while the head is not all there).
void ReadStatus(const std::string& capture, std::string* line, int32_t* code, size_t* body) {
  size_t at = 0;
  *body = std::string::npos;
  for (;;) {
    // Without a line end the rest of the capture is taken as the line, so a status line cut short
    // is still reported as far as it came.
    size_t end = capture.find('\n', at);
    std::string text = capture.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() > kNameLimit) text.resize(kNameLimit);
    *line = text;
    *code = 0;
    // Twelve characters is the shortest line with a full code: in "HTTP/1.1 200" the space is at 8
    // and the digits at 9 to 11. A shorter or different line leaves the code at 0.
    if (text.size() >= 12 && text.compare(0, 5, "HTTP/") == 0) {
      size_t space = text.find(' ');
      if (space != std::string::npos) {
        int32_t value = 0;
        size_t i = space + 1;
        // Stops at the third digit, the first non-digit or the end of the line, so the value stays
        // between 0 and 999.
        for (int digits = 0; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '9';
             ++digits, ++i)
          value = value * 10 + (text[i] - '0');
        *code = value;
      }
    }
    // The head ends at whichever blank line comes first, in CRLF or bare LF form. The body starts
    // 4 or 2 bytes after the start of that match.
    size_t headEnd = capture.find("\r\n\r\n", at);
    size_t bareEnd = capture.find("\n\n", at);
    size_t stop = std::string::npos;
    if (headEnd != std::string::npos) stop = headEnd + 4;
    if (bareEnd != std::string::npos && (stop == std::string::npos || bareEnd + 2 < stop))
      stop = bareEnd + 2;
    if (stop == std::string::npos) return;
    // An interim head is skipped only when something follows it. With "HTTP/1.1 100 Continue" and
    // its blank line, 25 bytes in all, the next head is read from offset 25; if the capture ends
    // there, the 100 itself is reported.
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
    // Searching from the body on keeps a header that happens to contain the name from being taken
    // for the element.
    size_t first = capture.find(name, body);
    if (first == std::string::npos) continue;
    size_t second = capture.find(name, first + 1);
    size_t open = capture.find('>', first);
    // Once a name is present the search ends with it, even when its element is incomplete: a
    // BrowserError cut off in the capture gives no text, and ErrorId is not tried instead.
    if (second == std::string::npos || open == std::string::npos || second < 2) return;
    // For a body of "<ErrorId>X12</ErrorId>" the first mention is at 1, the ">" at 8 and the
    // second mention at 14. The text then runs from 9 up to but not including 12, the start of the
    // "</", and is "X12".
    size_t from = open + 1;
    size_t to = second - 2;
    while (to > from && std::isspace(static_cast<unsigned char>(capture[to - 1])) != 0) --to;
    *element = name;
    if (to > from) *text = capture.substr(from, std::min(to - from, kNameLimit));
    return;
  }
}

// Takes what the current answer said into the attempt, when it brought any bytes.
void SettleAnswer(Attempt& a) {
  // An answer that never brought a byte leaves the earlier status and error in place, so a stall
  // after a good answer still shows what that answer said. Must run before the capture is cleared.
  if (a.answerBytes == 0) return;
  size_t body;
  ReadStatus(a.capture, &a.statusLine, &a.statusCode, &body);
  ReadServiceError(a.capture, body, &a.errorElement, &a.errorText);
}

// Ends an attempt with the outcome of its failure (the first one stays).
void EndAttempt(Attempt& a, XmlenumHostOutcome outcome, int32_t error) {
  // Later trouble is often a consequence of the first failure, such as closing after a time-out,
  // so callers may call this freely without losing the original cause.
  if (a.outcome != XMLENUM_HOST_OPEN) return;
  a.outcome = outcome;
  a.error = error;
  // Taken now, since a later send would start a new answer and change what PhaseOf sees.
  a.phase = PhaseOf(a);
  // Uses the last would-block and not the present time. A caller that wants the wait to run up to
  // now must move waitLast first, as DeadlineFailure does.
  if (a.waiting) a.waitMs = Milliseconds(a.waitLast - a.waitStart);
}

// Keeps the words of the failure just put on record with the attempt it ended.
void NoteFailureText(HostState& s, Attempt* a) {
  // Call after both EndAttempt and the change to lastFailure. The test for empty text keeps the
  // words of the first failure, matching the outcome that EndAttempt kept.
  if (a != nullptr && a->outcome != XMLENUM_HOST_OPEN && a->failureText.empty())
    a->failureText = s.lastFailure;
}

XmlenumHostOutcome OutcomeOf(int error) {
  switch (error) {
    case ECONNREFUSED:
      return XMLENUM_HOST_REFUSED;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return XMLENUM_HOST_UNREACHABLE;
    case ETIMEDOUT:
      return XMLENUM_HOST_CONNECT_TIMEOUT;
    case ECONNRESET:
      return XMLENUM_HOST_RESET;
    case EPIPE:
    case ESHUTDOWN:
      return XMLENUM_HOST_CLOSED_BY_PEER;
    default:
      return XMLENUM_HOST_FAILED;
  }
}

// Puts a failure in three places: the number the driver asks for, the sentence for the user, and
// the attempt if the socket has one. Socket -1 is accepted and touches only the first two. Takes
// an errno value, not a Windows Sockets number.
void RecordFailure(HostState& s, int32_t socket, int error) {
  s.lastError = MapErrno(error);
  const char* peer = PeerOf(s, socket);
  switch (error) {
    case ECONNREFUSED:
      s.lastFailure = std::string("connection to ") + peer + " refused";
      break;
    case ECONNRESET:
      s.lastFailure = std::string("connection to ") + peer + " reset by peer";
      break;
    case ETIMEDOUT:
      s.lastFailure = std::string("connection to ") + peer + " timed out";
      break;
    case EPIPE:
    case ESHUTDOWN:
      s.lastFailure = std::string("connection to ") + peer + " closed by peer";
      break;
    case EHOSTUNREACH:
      s.lastFailure = std::string("host of ") + peer + " unreachable";
      break;
    case ENETUNREACH:
      s.lastFailure = std::string("network of ") + peer + " unreachable";
      break;
    default:
      s.lastFailure = std::string("connection to ") + peer + " failed: " + std::strerror(error);
      break;
  }
  if (Attempt* a = AttemptOf(s, socket)) {
    EndAttempt(*a, OutcomeOf(error), s.lastError);
    NoteFailureText(s, a);
  }
}

const char* ConnectOutcome(int error) {
  switch (error) {
    case 0:
      return "ok";
    case ECONNREFUSED:
      return "refused";
    case ETIMEDOUT:
      return "timed out";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "unreachable";
    default:
      return std::strerror(error);
  }
}

// --- The overall bound ---

bool Bounded(const HostState& s) { return s.maxTimeMs != 0; }

// With no bound the largest int comes back, so callers can take the minimum with their own limit
// without a special case. A remainder below one millisecond is rounded down to 0.
int RemainingMs(const HostState& s) {
  if (!Bounded(s)) return INT32_MAX;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
}

bool PastDeadline(const HostState& s) { return Bounded(s) && Clock::now() >= s.deadline; }

// Fails the call with the time-out number and tells the user which bound ran out.
int32_t DeadlineFailure(HostState& s, int32_t socket, const char* call) {
  s.lastError = MapErrno(ETIMEDOUT);
  Attempt* a = AttemptOf(s, socket);
  // The wait lasted until this moment, not just until the last would-block, so it is extended
  // before EndAttempt measures it.
  if (a != nullptr && a->waiting) a->waitLast = Clock::now();
  // Copied because the text goes into both the failure sentence and the trace line below.
  std::string peer = PeerOf(s, socket);
  s.lastFailure = "no complete answer from " + peer + " within the maximum time of " +
                  std::to_string(s.maxTimeMs) + " ms";
  if (a != nullptr) EndAttempt(*a, XMLENUM_HOST_MAX_TIME, s.lastError);
  NoteFailureText(s, a);
  Trace(s, "%s %s -> maximum time of %u ms passed", call, peer.c_str(),
        static_cast<unsigned>(s.maxTimeMs));
  return -1;
}

// Blocking from the driver's view, but bounded: non-blocking connect, then poll.
int ConnectBounded(int fd, const sockaddr_in& to, int limitMs) {
  // Without this the connect would block for as long as the system likes and limitMs would have no
  // effect.
  if (!sys::SetNonBlocking(fd, true)) return errno;
  int error = 0;
  if (sys::Connect(fd, to) != 0) {
    error = errno;
    // Both mean that the connect goes on in the background. After an interruption it must be
    // waited for, not called again.
    if (error == EINPROGRESS || error == EINTR) {
      int ready;
      do {
        ready = sys::WaitFor(fd, POLLOUT, limitMs);
      } while (ready == -1 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        // A socket reported as ready only tells that the connect is over, not that it worked. The
        // pending error tells which; 0 means connected.
        error = sys::PendingError(fd);
      }
    }
  }
  // Back to blocking for the later calls. The result is already in a local variable, so whatever
  // this does to errno can't disturb it.
  sys::SetNonBlocking(fd, false);
  return error;
}

// --- TLS ---

std::string TlsFailureText(const Attempt& a, XmlenumHostTls result, const std::string& plainHead) {
  // Gives "name (a.b.c.d:port)" when a name was remembered for the address, otherwise just the
  // address and port.
  std::string peer = a.name.empty() ? a.peer : a.name + " (" + a.peer + ")";
  // Without a name the certificate was checked against the address: say so.
  std::string against = a.name.empty() && !a.tlsCheckedAs.empty()
                            ? " (checked against the address: no name is known for it)"
                            : "";
  switch (result) {
    case XMLENUM_HOST_TLS_UNTRUSTED:
      return "certificate of " + peer + " is not trusted: " + a.tlsDetail + against;
    case XMLENUM_HOST_TLS_NAME_MISMATCH:
      if (a.name.empty())
        return "certificate of " + peer + " does not match the address " + a.tlsCheckedAs +
               " (no name is known for it)";
      return "certificate of " + peer + " does not match the name " + a.tlsCheckedAs;
    case XMLENUM_HOST_TLS_EXPIRED:
      return "certificate of " + peer +
             (a.tlsDetail.find("not yet") != std::string::npos ? " is not valid yet"
                                                               : " has expired") +
             against;
    case XMLENUM_HOST_TLS_REFUSED:
      return "TLS handshake with " + peer + " refused: " + a.tlsDetail;
    case XMLENUM_HOST_TLS_NOT_TLS: {
      // Uses a.statusLine, so StartTls must have settled the plain answer into the attempt before
      // asking for this text.
      if (plainHead.compare(0, 5, "HTTP/") == 0)
        return peer + " answered in plain HTTP, not TLS (" + a.statusLine + ")";
      return peer + " did not answer in TLS";
    }
    case XMLENUM_HOST_TLS_TIMEOUT:
      return "TLS handshake with " + peer + " timed out: " + a.tlsDetail;
    default:
      return "TLS with " + peer + " failed: " + a.tlsDetail;
  }
}

const char* TlsWords(XmlenumHostTls result) {
  switch (result) {
    case XMLENUM_HOST_TLS_OFF:
      return "off";
    case XMLENUM_HOST_TLS_ESTABLISHED:
      return "established";
    case XMLENUM_HOST_TLS_UNTRUSTED:
      return "untrusted certificate";
    case XMLENUM_HOST_TLS_NAME_MISMATCH:
      return "name mismatch";
    case XMLENUM_HOST_TLS_EXPIRED:
      return "expired certificate";
    case XMLENUM_HOST_TLS_REFUSED:
      return "handshake refused";
    case XMLENUM_HOST_TLS_NOT_TLS:
      return "not TLS";
    case XMLENUM_HOST_TLS_TIMEOUT:
      return "handshake timed out";
    case XMLENUM_HOST_TLS_ERROR:
      return "TLS error";
  }
  return "unknown";
}

// The handshake on a socket whose TCP connect succeeded; 0, or -1 with the
// failure on record and the socket left for the driver to close.
int32_t StartTls(HostState& s, int32_t socket, Socket& sock, const uint8_t address[4]) {
  Attempt* a = AttemptById(s, sock.attempt);
  int limit = static_cast<int>(std::min<uint32_t>(s.handshakeLimitMs, INT32_MAX));
  // Remembers which limit was the shorter. With a handshake limit of 10000 ms and 3000 ms left
  // overall, the wait is cut to 3000 ms, and a time-out is then blamed on the maximum time and not
  // on the handshake.
  bool cutByDeadline = Bounded(s) && RemainingMs(s) < limit;
  if (cutByDeadline) limit = RemainingMs(s);
  auto name = s.names.find(AddressKey(address));
  tls::Handshake h;
  // The remembered name goes along for the handshake; null means that none is known for this
  // address. A null session is the sign of failure, with the reason in h.
  sock.session = tls::Connect(s.tlsContext, socket, address,
                              name != s.names.end() ? name->second.c_str() : nullptr, limit, &h);
  // Copied before the result is looked at, so that the certificate and detail of a failed
  // handshake are on record too.
  if (a != nullptr) {
    a->tls = h.result;
    a->tlsProtocol = h.protocol;
    a->tlsCipher = h.cipher;
    a->tlsSubject = h.subject;
    a->tlsCheckedAs = h.checkedAs;
    a->tlsDetail = h.detail;
  }
  if (sock.session != nullptr) {
    std::string verified =
        h.checkedAs.empty() ? std::string("NOT verified (insecure)") : "verified as " + h.checkedAs;
    Trace(s, "tls %s -> %s %s, certificate %s, %s", sock.peer.c_str(), h.protocol.c_str(),
          h.cipher.c_str(), h.subject.c_str(), verified.c_str());
    return 0;
  }
  if (h.result == XMLENUM_HOST_TLS_TIMEOUT && cutByDeadline)
    return DeadlineFailure(s, socket, "tls handshake with");
  // The network failed, not TLS itself. RecordFailure picks the words and the number; the outcome
  // is then overwritten so that the attempt still tells that it ended during the handshake.
  if (h.sysError != 0) {
    RecordFailure(s, socket, h.sysError);
    if (a != nullptr) a->outcome = XMLENUM_HOST_TLS_FAILED;
  } else {
    s.lastError =
        h.result == XMLENUM_HOST_TLS_TIMEOUT ? MapErrno(ETIMEDOUT) : MapErrno(ECONNABORTED);
    if (a != nullptr) {
      if (!h.plainHead.empty()) {
        // What a plain server said, as for any answer.
        a->answerBytes = h.plainHead.size();
        a->capture = h.plainHead;
        // SettleAnswer works only on an attempt with bytes and a capture, so both are lent to it
        // for this call. They are cleared again before EndAttempt, or PhaseOf would take the plain
        // reply for part of an answer to a request.
        SettleAnswer(*a);
        a->answerBytes = 0;
        a->capture.clear();
      }
      EndAttempt(*a, XMLENUM_HOST_TLS_FAILED, s.lastError);
      // Follows EndAttempt but precedes NoteFailureText, which copies this sentence into the
      // attempt.
      s.lastFailure = TlsFailureText(*a, h.result, h.plainHead);
      NoteFailureText(s, a);
    } else {
      s.lastFailure = "TLS with " + sock.peer + " failed: " + h.detail;
    }
  }
  if (h.subject.empty())
    Trace(s, "tls %s -> %s: %s", sock.peer.c_str(), TlsWords(h.result), h.detail.c_str());
  else
    Trace(s, "tls %s -> %s: %s (certificate %s)", sock.peer.c_str(), TlsWords(h.result),
          h.detail.c_str(), h.subject.c_str());
  return -1;
}

// A TLS failure inside an established session.
void RecordSessionFailure(HostState& s, int32_t socket, const std::string& detail) {
  s.lastError = MapErrno(ECONNABORTED);
  std::string peer = PeerOf(s, socket);
  s.lastFailure = "TLS with " + peer + " failed: " + detail;
  if (Attempt* a = AttemptOf(s, socket)) {
    a->tlsDetail = detail;
    EndAttempt(*a, XMLENUM_HOST_TLS_FAILED, s.lastError);
    NoteFailureText(s, a);
  }
}

// --- QDXASOCK ---

int32_t ProbeSocketType(int32_t family, int32_t type, int32_t protocol) {
  // The numbers are those of Windows Sockets: family 2 is IPv4, type 1 a stream and type 2 a
  // datagram socket. They are translated because the system's own constants may differ.
  if (family != 2) return 0;
  int kind = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
  if (kind == -1) return 0;
  // Support is found out by really opening such a socket and closing it at once; it never enters
  // the socket table.
  int fd = sys::Open(kind, protocol);
  if (fd == -1) return 0;
  sys::Close(fd);
  return 1;
}

int32_t CreateSocket(int32_t family, int32_t type, int32_t protocol) {
  HostState& s = State();
  if (family != 2 || type != 1) {
    s.lastError = MapErrno(EAFNOSUPPORT);
    return -1;
  }
  int fd = sys::Open(SOCK_STREAM, protocol);
  if (fd == -1) {
    // No socket exists yet, so -1 is passed: the sentence speaks of "the service" and no attempt
    // is touched.
    RecordFailure(s, -1, errno);
    Trace(s, "create socket -> failed");
    return -1;
  }
  // A fresh record replaces whatever was stored under this number. It has no attempt until
  // ConnectSocket starts one.
  s.sockets[fd] = Socket();
  return fd;
}

Attempt& StartAttempt(HostState& s, Socket& socket, const uint8_t address[4]) {
  while (s.attempts.size() >= XMLENUM_HOST_ATTEMPT_LIMIT) s.attempts.pop_front();
  // Room is made at the front before the new entry is added, so the list never grows past its
  // limit and the new attempt is never the one dropped.
  s.attempts.emplace_back();
  Attempt& a = s.attempts.back();
  a.id = s.nextAttempt++;
  a.peer = socket.peer;
  auto name = s.names.find(AddressKey(address));
  // The name is copied, so forgetting or changing names later does not alter the record.
  if (name != s.names.end()) a.name = name->second;
  socket.attempt = a.id;
  return a;
}

// Order matters: the peer is set first, since the attempt copies it, and the attempt is started
// before the first thing that can fail on the way to the server. That way even a connect refused
// by the deadline shows up in the record.
int32_t ConnectSocket(int32_t socket, const void* address, int32_t length) {
  HostState& s = State();
  auto it = s.sockets.find(socket);
  if (it == s.sockets.end() || address == nullptr || length < 16) {
    // A bad address is reported ahead of an unknown socket, so 10014 wins when both are wrong.
    // Neither case starts an attempt.
    s.lastError = MapErrno(address == nullptr || length < 16 ? EFAULT : ENOTSOCK);
    return -1;
  }
  // Windows Sockets layout: 16-bit family (little-endian), port and address in network order.
  const auto* bytes = static_cast<const uint8_t*>(address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Port and address are already in network order on both sides, so they are copied and not
  // converted. The family bytes are not read; AF_INET is assumed.
  std::memcpy(&to.sin_port, bytes + 2, 2);
  std::memcpy(&to.sin_addr, bytes + 4, 4);
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof dotted);
  it->second.peer = std::string(dotted) + ":" + std::to_string(ntohs(to.sin_port));
  StartAttempt(s, it->second, bytes + 4);
  // A wait noted earlier under this number must not make SleepMilliseconds watch the socket.
  s.waitingSocket = -1;
  if (PastDeadline(s)) return DeadlineFailure(s, socket, "connect");
  int limit = static_cast<int>(std::min<uint32_t>(s.connectLimitMs, INT32_MAX));
  bool cutByDeadline = Bounded(s) && RemainingMs(s) < limit;
  if (cutByDeadline) limit = RemainingMs(s);
  int error = ConnectBounded(socket, to, limit);
  // Only a time-out that came from the shortened limit counts as the maximum time. If the connect
  // limit was the shorter one, it is recorded as an ordinary connect time-out.
  if (error == ETIMEDOUT && cutByDeadline) return DeadlineFailure(s, socket, "connect");
  Trace(s, "connect %s -> %s", it->second.peer.c_str(), ConnectOutcome(error));
  if (error != 0) {
    RecordFailure(s, socket, error);
    return -1;
  }
  // Set before the handshake, so that a failed one leaves the socket marked as TLS with no session
  // and SendSocket refuses it.
  it->second.wantsTls = s.tls;
  if (s.tls && StartTls(s, socket, it->second, bytes + 4) != 0) return -1;
  // A connection that works makes the earlier failure and stall out of date for the user; the
  // attempts keep their own copies.
  s.lastFailure.clear();
  s.stalledPeer.clear();
  return 0;
}

int32_t SendSocket(int32_t socket, const void* data, int32_t length, int32_t /*flags*/) {
  HostState& s = State();
  if (length < 0) {
    s.lastError = MapErrno(EINVAL);
    return -1;
  }
  // Checked at each send, receive and connect, so a driver that keeps calling is stopped at its
  // next call once the time is up.
  if (PastDeadline(s)) return DeadlineFailure(s, socket, "send to");
  Socket* record = FindSocket(s, socket);
  ssize_t sent;
  int error = 0;
  if (record != nullptr && record->wantsTls) {
    // Nothing goes out in the clear on a connection meant for TLS.
    if (record->session == nullptr) {
      s.lastError = MapErrno(ENOTCONN);
      return -1;
    }
    size_t written = 0;
    std::string detail;
    // The shorter of the connect limit and the time left overall; the connect limit serves here as
    // the limit for one TLS write.
    int limit =
        std::min(static_cast<int>(std::min<uint32_t>(s.connectLimitMs, INT32_MAX)), RemainingMs(s));
    tls::Io io = tls::Write(record->session, data, static_cast<size_t>(length), limit, &written,
                            &error, &detail);
    if (io == tls::Io::kTlsError) {
      RecordSessionFailure(s, socket, detail);
      Trace(s, "send to %s -> %s", PeerOf(s, socket), detail.c_str());
      return -1;
    }
    // The write may have run out of either limit. Only when the overall deadline has really passed
    // is it told as such; otherwise it goes on below as a plain time-out.
    if (io == tls::Io::kSysError && error == ETIMEDOUT && PastDeadline(s))
      return DeadlineFailure(s, socket, "send to");
    sent = io == tls::Io::kOk ? static_cast<ssize_t>(written) : -1;
  } else {
    do {
      sent = sys::Send(socket, data, static_cast<size_t>(length));
    } while (sent == -1 && errno == EINTR);
    if (sent == -1) error = errno;
  }
  if (sent == -1) {
    s.lastError = MapErrno(error);
    // A would-block is a normal state that the driver may retry, so it sets the number but neither
    // ends the attempt nor replaces the failure text.
    if (s.lastError != SocketErrorWouldBlock) RecordFailure(s, socket, error);
    Trace(s, "send to %s -> %s", PeerOf(s, socket), std::strerror(error));
    return -1;
  }
  if (Attempt* a = AttemptOf(s, socket)) {
    // Send, send, receive, send makes two requests: the first and the last send enter here, the
    // second does not. The old answer is settled before its bytes are dropped, or its status would
    // be lost.
    if (!a->lastWasSend) {
      // A new request: the answer before it is over.
      SettleAnswer(*a);
      ++a->answers;
      a->answerBytes = 0;
      a->capture.clear();
      a->lastWasSend = true;
    }
    a->waiting = false;
    a->sent += static_cast<uint64_t>(sent);
  }
  if (s.waitingSocket == socket) s.waitingSocket = -1;
  Trace(s, "send %d bytes", static_cast<int>(sent));
  return static_cast<int32_t>(sent);
}

// Bytes end a wait and belong to the current answer. The two counters keep growing after the
// capture is full, so answerBytes greater than the capture's size means that the prefix was cut.
void NoteReceived(Attempt& a, const void* buffer, size_t got) {
  a.lastWasSend = false;
  a.waiting = false;
  a.received += got;
  a.answerBytes += got;
  size_t room =
      XMLENUM_HOST_CAPTURE_LIMIT - std::min<size_t>(a.capture.size(), XMLENUM_HOST_CAPTURE_LIMIT);
  if (room > 0) a.capture.append(static_cast<const char*>(buffer), std::min(room, got));
}

// One receive on the socket or through its TLS session: bytes, 0 when the peer
// closed, or -1 with errno-style *error; a TLS failure is put on record at once.
ssize_t ReceiveBytes(HostState& s, int32_t socket, void* buffer, size_t size, int* error,
                     bool* tlsFailed) {
  Socket* record = FindSocket(s, socket);
  if (record == nullptr || !record->wantsTls) {
    // A socket that is not in the table is still read from, directly, since there is no record to
    // hold a buffer for it.
    if (record == nullptr) {
      ssize_t got;
      do {
        got = sys::Receive(socket, buffer, size);
      } while (got == -1 && errno == EINTR);
      if (got == -1) *error = errno;
      return got;
    }
    // From here on this buffer may hold bytes already taken from the socket. Later reads must go
    // through it to keep their order, and SleepMilliseconds must ask it before waiting on the
    // socket.
    if (record->received == nullptr) record->received = std::make_unique<ReceiveBuffer>(socket);
    return record->received->Receive(buffer, size, error);
  }
  if (record->session == nullptr) {
    *error = ENOTCONN;
    return -1;
  }
  size_t got = 0;
  std::string detail;
  switch (tls::Read(record->session, buffer, size, &got, error, &detail)) {
    case tls::Io::kOk:
      return static_cast<ssize_t>(got);
    case tls::Io::kClosed:
      return 0;
    case tls::Io::kWouldBlock:
      *error = EWOULDBLOCK;
      return -1;
    case tls::Io::kSysError:
      // The error number was handed to tls::Read by pointer, so there is nothing to set here.
      return -1;
    case tls::Io::kTlsError:
      RecordSessionFailure(s, socket, detail);
      Trace(s, "receive from %s -> %s", PeerOf(s, socket), detail.c_str());
      *tlsFailed = true;
      return -1;
  }
  return -1;
}

int32_t ReceiveSocket(int32_t socket, void* buffer, int32_t size, int32_t /*flags*/,
                      int32_t /*reserved*/) {
  HostState& s = State();
  if (size < 0) {
    s.lastError = MapErrno(EINVAL);
    return -1;
  }
  if (PastDeadline(s)) return DeadlineFailure(s, socket, "receive from");
  int error = 0;
  bool tlsFailed = false;
  ssize_t got = ReceiveBytes(s, socket, buffer, static_cast<size_t>(size), &error, &tlsFailed);
  // The failure is already recorded and traced; going on would treat it as a socket error and
  // replace its text with that of an errno.
  if (tlsFailed) {
    s.waitingSocket = -1;
    return -1;
  }
  Attempt* a = AttemptOf(s, socket);
  if (got == -1) {
    s.lastError = MapErrno(error);
    if (s.lastError == SocketErrorWouldBlock) {
      // A wait is one event: the first would-block and the pauses after it.
      if (s.waitingSocket != socket || s.pauseRun == 0) Trace(s, "would block");
      s.waitingSocket = socket;
      // Kept by text because the driver may close the socket before the user asks who was
      // stalling. Received bytes or an orderly close clear it again.
      s.stalledPeer = PeerOf(s, socket);
      if (a != nullptr) {
        Clock::time_point now = Clock::now();
        // Only the first would-block of a run sets the start. Three of them at 0, 10 and 20 ms
        // give a wait of 20 ms.
        if (!a->waiting) a->waitStart = now;
        a->waiting = true;
        a->waitLast = now;
      }
      return -1;
    }
    s.waitingSocket = -1;
    RecordFailure(s, socket, error);
    Trace(s, "receive from %s -> %s", PeerOf(s, socket), std::strerror(error));
    return -1;
  }
  s.waitingSocket = -1;
  s.stalledPeer.clear();
  if (got == 0) {
    // An orderly close returns 0 and leaves lastError alone, since it is not an error to the
    // driver. It still ends the attempt, with error 0.
    s.lastFailure = std::string("connection to ") + PeerOf(s, socket) + " closed by peer";
    if (a != nullptr) {
      // Cleared before EndAttempt, so no wait time is reported: the server did react in the end.
      a->waiting = false;
      EndAttempt(*a, XMLENUM_HOST_CLOSED_BY_PEER, 0);
      NoteFailureText(s, a);
    }
    Trace(s, "closed");
    return 0;
  }
  if (a != nullptr) NoteReceived(*a, buffer, static_cast<size_t>(got));
  Trace(s, "receive %d bytes", static_cast<int>(got));
  return static_cast<int32_t>(got);
}

// The driver stops reading a status line at a version it does not speak: the rest
// of the line, from what has arrived, so that the user sees the reason phrase too.
void CompleteStatusLine(int32_t socket, const Socket& sock, Attempt& a) {
  // Goes on only for a plain connection whose current answer is captured whole, begins like an
  // HTTP status line and has no line end yet. An answer longer than its capture is left out
  // because new bytes would not join on to it.
  if (sock.wantsTls || a.answerBytes == 0 || a.answerBytes != a.capture.size() ||
      a.capture.size() >= kNameLimit || a.capture.compare(0, 5, "HTTP/") != 0 ||
      a.capture.find('\n') != std::string::npos)
    return;
  char rest[XMLENUM_HOST_TEXT_LIMIT];
  // The capture holds at least the five characters of "HTTP/" here, so room is at least five below
  // the size of rest. With 12 bytes captured it is XMLENUM_HOST_TEXT_LIMIT less 12.
  const size_t room = kNameLimit - a.capture.size() + 1;
  // What was received comes first; only past it is the socket looked into.
  size_t got = sock.received != nullptr ? sock.received->Copy(rest, room) : 0;
  if (got < room && std::memchr(rest, '\n', got) == nullptr) {
    // Looks without taking, and only when the bytes copied so far neither fill the room nor
    // contain the line end. An error or a closed peer adds nothing.
    const long more = sys::Peek(socket, rest + got, room - got);
    if (more > 0) got += static_cast<size_t>(more);
  }
  if (got == 0) return;
  // Only the part up to and including the line end is added. The received and answer counters stay
  // as they are, since the driver never took these bytes.
  const void* end = std::memchr(rest, '\n', got);
  a.capture.append(
      rest, end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - rest) + 1 : got);
}

// The attempt is finished first, while the socket and its buffer still exist for
// CompleteStatusLine to read. Then the session is closed ahead of the descriptor it runs over, and
// the record goes last but for the descriptor. An unknown socket gives -1 and changes nothing.
int32_t CloseSocket(int32_t socket) {
  HostState& s = State();
  auto it = s.sockets.find(socket);
  if (it == s.sockets.end()) return -1;
  if (Attempt* a = AttemptById(s, it->second.attempt)) {
    // Closing in the middle of a wait is what makes a stall final. If a failure already ended the
    // attempt, EndAttempt leaves it as it is.
    if (a->waiting) EndAttempt(*a, XMLENUM_HOST_STALLED, 0);
    a->waiting = false;
    CompleteStatusLine(socket, it->second, *a);
    SettleAnswer(*a);
    // The settled fields now hold what matters. Snapshot sees the empty capture and uses them,
    // although answerBytes is still set.
    a->capture.clear();
    a->capture.shrink_to_fit();
  }
  tls::Close(it->second.session);
  // Must come before the erase, which destroys the record that the cache points to.
  if (s.found == &it->second) s.found = nullptr;
  s.sockets.erase(it);
  if (s.waitingSocket == socket) s.waitingSocket = -1;
  sys::Close(socket);
  Trace(s, "close socket %d", static_cast<int>(socket));
  return 0;
}

// The text belongs to the name table and lasts until the name is replaced or forgotten. Null is
// returned for an address with no name as well as for a null address.
const char* AddressToName(const uint8_t* address4) {
  if (address4 == nullptr) return nullptr;
  HostState& s = State();
  auto it = s.names.find(AddressKey(address4));
  return it == s.names.end() ? nullptr : it->second.c_str();
}

// The driver's socket number is the system descriptor, so a known one comes back unchanged.
int32_t GetSystemSocket(int32_t socket) { return State().sockets.count(socket) != 0 ? socket : -1; }

int32_t ApplyConnectionSettings(void* /*settings*/, uint32_t* /*connectionMode*/,
                                const HostProc* /*pathTable*/, void* /*settingsTail*/,
                                int32_t /*reserved*/) {
  return State().policy.applyConnectionSettings;
}

int32_t GetLastSocketError() { return State().lastError; }

int32_t PreEnumerationCheck() { return State().policy.allowEnumeration ? 1 : 0; }

void* PreSelectionCheck() {
  HostState& s = State();
  // The state's address serves only as a non-null answer; a refusal is null.
  return s.policy.allowSelection ? static_cast<void*>(&s) : nullptr;
}

int32_t SubmitHostName(const char* hostName) {
  Trace(State(), "host name %s", hostName != nullptr ? hostName : "(none)");
  return 0;
}

int32_t HostNameCheck() { return State().policy.hostNameCheck ? 1 : 0; }

// --- QDXOS ---

void SleepMilliseconds(int32_t milliseconds) {
  HostState& s = State();
  // A negative pause counts as none.
  if (milliseconds < 0) milliseconds = 0;
  // Never sleep past the overall bound: the next call reports it at once.
  int wait = std::min(static_cast<int>(milliseconds), RemainingMs(s));
  // Bytes already received, or decrypted by a TLS session, are as ready as a
  // readable socket.
  bool ready = false;
  for (const auto& [fd, sock] : s.sockets)
    if ((sock.received != nullptr && sock.received->Waiting()) ||
        (sock.session != nullptr && tls::Pending(sock.session)))
      ready = true;
  if (ready) {
    // Ready now.
  } else if (s.waitingSocket != -1 && FindSocket(s, s.waitingSocket) != nullptr) {
    // Returns as soon as the awaited bytes arrive, so a driver that polls with pauses gets its
    // answer without sleeping out the full time. With no socket waiting, or one closed since, it
    // is an ordinary sleep.
    sys::WaitFor(s.waitingSocket, POLLIN, wait);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  // Pauses of 10 ms are only counted, and the next Trace call writes them as one line. Other
  // lengths are traced at once, which also flushes a run before them.
  if (milliseconds == 10) {
    ++s.pauseRun;
  } else {
    Trace(s, "pause %d ms", static_cast<int>(milliseconds));
  }
}

void NoOperation() {}

// --- HostServices ---

int32_t BindLibrary(const char* name, int32_t /*reserved*/, const HostProc** table);

template <typename F>
HostProc Slot(F procedure) {
  // The table holds one pointer type for procedures of many signatures. Whoever calls a slot must
  // first cast it back to the true signature.
  return reinterpret_cast<HostProc>(procedure);
}

struct SocketSlots {
  HostProc slots[SockSlotCount];
};

SocketSlots MakeSocketSlots() {
  SocketSlots t{};
  // Filling the whole table first means that a slot with no procedure below still holds something
  // that can be called, not null.
  for (HostProc& slot : t.slots) slot = &NoOperation;
  t.slots[SockSlotProbeSocketType] = Slot(&ProbeSocketType);
  t.slots[SockSlotCreateSocket] = Slot(&CreateSocket);
  t.slots[SockSlotConnectSocket] = Slot(&ConnectSocket);
  t.slots[SockSlotSendSocket] = Slot(&SendSocket);
  t.slots[SockSlotReceiveSocket] = Slot(&ReceiveSocket);
  t.slots[SockSlotCloseSocket] = Slot(&CloseSocket);
  t.slots[SockSlotAddressToName] = Slot(&AddressToName);
  t.slots[SockSlotGetSystemSocket] = Slot(&GetSystemSocket);
  t.slots[SockSlotApplyConnectionSettings] = Slot(&ApplyConnectionSettings);
  t.slots[SockSlotGetLastSocketError] = Slot(&GetLastSocketError);
  t.slots[SockSlotPreEnumerationCheck] = Slot(&PreEnumerationCheck);
  t.slots[SockSlotPreSelectionCheck] = Slot(&PreSelectionCheck);
  t.slots[SockSlotSubmitHostName] = Slot(&SubmitHostName);
  t.slots[SockSlotHostNameCheck] = Slot(&HostNameCheck);
  return t;
}

struct OsSlots {
  HostProc slots[OsSlotCount];
};

OsSlots MakeOsSlots() {
  OsSlots t{};
  for (HostProc& slot : t.slots) slot = &NoOperation;
  t.slots[OsSlotSleepMilliseconds] = Slot(&SleepMilliseconds);
  return t;
}

// Libraries the driver binds but never calls: a few harmless slots.
const HostProc kEmptyTable[8] = {&NoOperation, &NoOperation, &NoOperation, &NoOperation,
                                 &NoOperation, &NoOperation, &NoOperation, &NoOperation};

int32_t BindLibrary(const char* name, int32_t /*reserved*/, const HostProc** table) {
  // Returns 0 for success and 1 for failure, unlike the 0 and -1 of the socket calls. On failure
  // the caller's table pointer is left untouched.
  if (table == nullptr || name == nullptr) return 1;
  const HostProc* found = nullptr;
  if (std::strcmp(name, XMLENUM_LIB_ASOCK) == 0) {
    found = SocketTable();
  } else if (std::strcmp(name, XMLENUM_LIB_OS) == 0) {
    found = OsTable();
  } else if (std::strcmp(name, XMLENUM_LIB_LOG) == 0 || std::strcmp(name, XMLENUM_LIB_CLIB) == 0 ||
             std::strcmp(name, XMLENUM_LIB_MEM) == 0 || std::strcmp(name, XMLENUM_LIB_PATH) == 0) {
    found = EmptyTable();
  }
  if (found == nullptr) return 1;
  *table = found;
  return 0;
}

void CopyText(char* to, size_t room, const std::string& from) {
  // Needs room for at least the terminator: with room 0 the subtraction would wrap. Longer text is
  // cut and the result is always terminated.
  size_t n = std::min(from.size(), room - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// The attempt as the host sees it now: a wait that is still the last event counts
// as a stall, and the current answer counts once it has bytes.
XmlenumHostAttempt Snapshot(const Attempt& a) {
  XmlenumHostAttempt out{};
  out.size = sizeof(out);
  CopyText(out.peer, sizeof(out.peer), a.peer);
  CopyText(out.name, sizeof(out.name), a.name);
  out.outcome = a.outcome;
  out.error = a.error;
  out.phase = a.phase;
  out.wait_ms = a.waitMs;
  // A wait counts as a stall only here. If bytes arrive afterwards, the next snapshot shows the
  // attempt as open again.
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
  // Starts from the last settled answer and replaces it with the current one only if that has
  // captured bytes, by the same reading as SettleAnswer.
  if (a.answerBytes != 0 && !a.capture.empty()) {
    size_t body;
    ReadStatus(a.capture, &line, &code, &body);
    ReadServiceError(a.capture, body, &element, &text);
  }
  CopyText(out.status_line, sizeof(out.status_line), line);
  out.status_code = code;
  CopyText(out.error_element, sizeof(out.error_element), element);
  CopyText(out.error_text, sizeof(out.error_text), text);
  out.tls = a.tls;
  CopyText(out.tls_protocol, sizeof(out.tls_protocol), a.tlsProtocol);
  CopyText(out.tls_cipher, sizeof(out.tls_cipher), a.tlsCipher);
  CopyText(out.tls_subject, sizeof(out.tls_subject), a.tlsSubject);
  CopyText(out.tls_checked_as, sizeof(out.tls_checked_as), a.tlsCheckedAs);
  CopyText(out.tls_detail, sizeof(out.tls_detail), a.tlsDetail);
  CopyText(out.failure, sizeof(out.failure), a.failureText);
  return out;
}

// Starts a new run with a fresh deadline. Sockets, names, policy and trace stay; a socket left
// open loses its attempt, and its later traffic goes unrecorded.
void Reset(HostState& s) {
  s.attempts.clear();
  s.deadline = Clock::now() + std::chrono::milliseconds(s.maxTimeMs);
  s.lastFailure.clear();
  s.stalledPeer.clear();
  s.lastError = 0;
}

}  // namespace

const HostProc* SocketTable() {
  // Built once, on the first call, so the pointer stays valid and the same for the life of the
  // program.
  static const SocketSlots table = MakeSocketSlots();
  return table.slots;
}

const HostProc* OsTable() {
  static const OsSlots table = MakeOsSlots();
  return table.slots;
}

const HostProc* EmptyTable() { return kEmptyTable; }

const HostProc* HostServicesTable() {
  // The third slot is the binder, through which the driver reaches the other tables by library
  // name.
  static const HostProc table[4] = {&NoOperation, &NoOperation, Slot(&BindLibrary), &NoOperation};
  return table;
}

void RememberName(const uint8_t address[4], const std::string& name) {
  // Cut so that it fits the name field of an attempt with its terminator. An earlier name for the
  // same address is replaced.
  State().names[AddressKey(address)] = name.substr(0, kNameLimit);
}

void ForgetNames() { State().names.clear(); }

void SetPolicy(const Policy& policy) { State().policy = policy; }

void SetTrace(std::FILE* stream) {
  HostState& s = State();
  // Pending pauses belong to the old stream, so they are written and flushed before the switch.
  // The stream stays the caller's and is not closed here.
  FlushPauses(s);
  if (s.trace != nullptr) std::fflush(s.trace);
  s.trace = stream;
}

void SetMaxTime(uint32_t milliseconds) {
  HostState& s = State();
  s.maxTimeMs = milliseconds;
  // The time counts from this call, not from the start of the run. With 0 there is no bound and
  // the deadline is ignored.
  s.deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
}

std::string LastFailureText() { return State().lastFailure; }

std::string StalledPeer() { return State().stalledPeer; }

std::vector<XmlenumHostAttempt> Attempts() {
  std::vector<XmlenumHostAttempt> list;
  for (const Attempt& a : State().attempts) list.push_back(Snapshot(a));
  return list;
}

void CloseAllSockets() {
  HostState& s = State();
  while (!s.sockets.empty()) CloseSocket(s.sockets.begin()->first);
  s.waitingSocket = -1;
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
    // A caller with a newer, larger structure is accepted only if the part unknown here is all
    // zero, so that no option is silently ignored. A smaller structure is filled up with zeros,
    // which stand for the defaults.
    for (size_t i = sizeof(o); i < options->size; ++i)
      if (bytes[i] != 0) return -1;
    std::memcpy(&o, options, std::min(options->size, sizeof(o)));
    o.size = sizeof(o);
  }
  HostState& s = State();
  tls::Context* context = nullptr;
  if (o.tls != 0) {
    std::string error;
    // Made before anything is torn down: if it fails, the sockets and settings in force stay as
    // they are and only the failure text changes.
    context = tls::NewContext(o.ca_file, o.insecure != 0, &error);
    if (context == nullptr) {
      s.lastFailure = error;
      return -1;
    }
  }
  // The sessions have to go before the context they were made from. This also precedes SetTrace,
  // so the close lines still reach the old trace.
  CloseAllSockets();
  tls::FreeContext(s.tlsContext);
  s.tlsContext = context;
  s.tls = context != nullptr;
  if (s.tls && o.insecure != 0)
    std::fprintf(stderr,
                 "%s: warning: TLS certificates are not verified (insecure): anyone on the way "
                 "can read and change the answers\n",
                 sys::ProgramName());
  SetTrace(o.trace);
  s.connectLimitMs = o.connect_timeout_ms != 0 ? o.connect_timeout_ms : kDefaultConnectLimitMs;
  // Falls back to the connect limit just settled above, so setting only the connect time-out
  // changes both.
  s.handshakeLimitMs = o.handshake_timeout_ms != 0 ? o.handshake_timeout_ms : s.connectLimitMs;
  s.maxTimeMs = o.max_time_ms;
  Policy policy;
  policy.applyConnectionSettings = o.connection_settings_result;
  // The options are phrased as refusals and the policy as permissions, hence the comparison with
  // 0: options left at zero allow everything.
  policy.allowEnumeration = o.refuse_enumeration == 0;
  policy.allowSelection = o.refuse_selection == 0;
  policy.hostNameCheck = o.refuse_host_name == 0;
  s.policy = policy;
  // Comes last because the new deadline is worked out from the maxTimeMs set above.
  Reset(s);
  return 0;
}

int xmlenum_host_tls_available(void) { return tls::Available() ? 1 : 0; }

const HostProc* xmlenum_host_services(void) { return HostServicesTable(); }
const HostProc* xmlenum_host_socket_table(void) { return SocketTable(); }
const HostProc* xmlenum_host_os_table(void) { return OsTable(); }

// Keeps the maximum time and starts it afresh, so each run gets the full allowance.
void xmlenum_host_begin_run(void) { Reset(State()); }

void xmlenum_host_set_max_time(uint32_t milliseconds) { SetMaxTime(milliseconds); }

void xmlenum_host_set_trace(FILE* stream) { SetTrace(stream); }

int xmlenum_host_remember_name(const uint8_t address[4], const char* name) {
  if (address == nullptr || name == nullptr || name[0] == '\0') return -1;
  RememberName(address, name);
  return 0;
}

// Returns the number of IPv4 addresses found, or -1 when the lookup can't be done or fails. A
// dotted address gives 0: it has no name to remember, and that is no error.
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
    // Copied out because the list offers only a general sockaddr pointer, which may not be aligned
    // for the IPv4 type.
    std::memcpy(&address, ai->ai_addr, sizeof(address));
    uint8_t bytes[4];
    std::memcpy(bytes, &address.sin_addr, 4);
    ++found;
    // The first name stays when two hosts share an address, unlike xmlenum_host_remember_name,
    // which replaces it. The address is counted either way.
    if (AddressToName(bytes) == nullptr) RememberName(bytes, host);
  }
  freeaddrinfo(list);
  return found;
}

void xmlenum_host_forget_names(void) { ForgetNames(); }

void xmlenum_host_close_all(void) { CloseAllSockets(); }

// The pointer belongs to the state and holds only until the text next changes; copy it to keep it.
const char* xmlenum_host_last_failure(void) { return State().lastFailure.c_str(); }

const char* xmlenum_host_stalled_peer(void) { return State().stalledPeer.c_str(); }

size_t xmlenum_host_attempt_count(void) { return State().attempts.size(); }

int xmlenum_host_attempt(size_t index, XmlenumHostAttempt* out) {
  // The smallest structure accepted ends with the answers field. A caller must set size before the
  // call, as it tells how much may be written.
  constexpr size_t kLeast = offsetof(XmlenumHostAttempt, answers) + sizeof(uint32_t);
  HostState& s = State();
  if (out == nullptr || out->size < kLeast || index >= s.attempts.size()) return -1;
  XmlenumHostAttempt full = Snapshot(s.attempts[index]);
  // A shorter structure gets only the fields it has room for, and a longer one keeps its extra
  // bytes untouched. The caller's own size is put back in, so the same structure can be used for
  // the next index.
  size_t size = std::min(out->size, sizeof(full));
  full.size = out->size;
  std::memcpy(out, &full, size);
  return 0;
}

const char* xmlenum_host_tls_text(XmlenumHostTls result) { return TlsWords(result); }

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
  }
  return "unknown";
}

}  // extern "C"

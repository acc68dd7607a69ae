// The record of a run: one attempt per connection the driver made, what its server
// did, the last failure in words, and the trace of the driver's calls. This file owns
// that state; the socket table and the TLS glue tell it what happened.
#ifndef XMLENUM_HOSTLIB_ATTEMPTS_H
#define XMLENUM_HOSTLIB_ATTEMPTS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "xmlenum/hostlib.h"

namespace xmlenum::hostlib::record {

// --- Tracing ---

using TraceLineProc = void(XMLENUM_CALL*)(void* context, const char* line);

// Traces to the stream from now on (null: no more), after any run of pauses not yet told.
void SetTraceStream(std::FILE* stream);
// Traces through the callback from now on (null: no more).
void SetTraceCallback(TraceLineProc line, void* context);
// Traces into the file at `path`, opened (emptied) unless it is the one already open;
// null closes the library's file. False with the reason when it cannot be opened.
bool SetTracePath(const char* path, std::string* error);
void SetTraceLevel(XmlenumHostTraceLevel level);
bool Tracing();
// An event (printf format): told at every level, as "* ..." when verbose and
// "== Info: ..." in a byte trace; tells a pending run of pauses first.
void TraceLine(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// A call's own line ("send 5 bytes"): told at the calls level only, where the other
// levels tell the bytes themselves.
void TraceDetail(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// A head line of an exchange the driver does not see ("> CONNECT ...", "< HTTP/1.1 200"
// from a proxy): as it stands when verbose, as an event otherwise.
void TraceHeadLine(const std::string& line);
// The host's own line, told as an event.
void TraceNote(const std::string& line);
// A pause; pauses of 10 ms in a row are told as one line (when verbose, any run).
void TracePause(int32_t milliseconds);
// True while such a run of pauses is not yet told.
bool PausesPending();

// --- The last failure ---

const std::string& Failure();
void SetFailure(std::string text);
void ClearFailure();

// --- Attempts ---

// Starts the attempt of a connection to `peer` ("a.b.c.d:port") whose address is
// known as `name` (may be empty); answers its id, never 0.
uint64_t Start(const std::string& peer, const std::string& name);

// The driver's bytes on the connection: a send after receives starts a new answer.
void Sent(uint64_t id, const void* bytes, size_t size);
void Received(uint64_t id, const void* bytes, size_t size);
// A receive would block: starts a wait, or goes on with the one under way.
void WouldBlock(uint64_t id);
// Ends the attempt (the first end stays) and puts the failure's words on record,
// for the user and with the attempt.
void End(uint64_t id, XmlenumHostOutcome outcome, int32_t error, std::string failure);
// As End, once the overall bound passed while the attempt waited or worked.
void EndAtMaxTime(uint64_t id, int32_t error, std::string failure);
// As End, for the peer's orderly close: no wait was under way.
void PeerClosed(uint64_t id, std::string failure);

// The TLS handshake's result and the words it came with.
struct TlsAccount {
  XmlenumHostTls result = XMLENUM_HOST_TLS_OFF;
  std::string protocol;
  std::string cipher;
  std::string subject;
  std::string checkedAs;
  std::string detail;
};
void NoteTls(uint64_t id, const TlsAccount& account);
// A TLS failure inside the session: its words, and the end of the attempt.
void NoteTlsDetail(uint64_t id, const std::string& detail);
// What a plain server said to the TLS hello, read as the answer's head.
void NotePlainAnswer(uint64_t id, const std::string& head);

// The words for a failed handshake, from what the attempt knows of its peer.
std::string TlsFailureText(uint64_t id, XmlenumHostTls result, const std::string& plainHead);

// The connection is closed by the host. `peek` copies up to `size` bytes that have
// arrived and not been taken; it is asked for the rest of a status line the driver
// stopped reading short, so that the user sees the reason phrase too.
void Closed(uint64_t id, bool tls, const std::function<size_t(char*, size_t)>& peek);

// The names the service gave for servers on `port` in the negotiation answers of
// this run: the host of each ServerAddress of type dns-port, newest first. Dotted
// hosts are no names and are left out.
std::vector<std::string> NamesGivenFor(uint16_t port);

// A new run: no attempts, no failure.
void Reset();

size_t Count();
// Attempt `index` (0 the oldest) as the host sees it now.
XmlenumHostAttempt Snapshot(size_t index);

}  // namespace xmlenum::hostlib::record

#endif  // XMLENUM_HOSTLIB_ATTEMPTS_H

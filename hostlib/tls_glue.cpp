/*
 * Keeps one process-wide TLS client context and turns the session layer's answers into the socket
 * table's terms. Setup installs or clears the context, On tests for it and Handshake passes it to
 * tls::Connect, so Setup has to come first. Handshake notes its findings on the attempt's record
 * before it decides how to report them. Send and Receive need only the session and fold its Io
 * results into byte counts and errno values.
 */
#include "hostlib/tls_glue.h"

#include <cerrno>

#include "hostlib/attempts.h"

namespace xmlenum::hostlib::tls_glue {
namespace {

// Returned by reference so that Setup can replace the pointer in place. No lock guards it, so
// Setup must not overlap a Handshake.
tls::Context*& CurrentContext() {
  static tls::Context* context = nullptr;
  return context;
}

}  // namespace

bool Setup(bool on, const char* caFile, bool insecure, const std::function<void()>& beforeSwitch,
           std::string* error) {
  tls::Context* context = nullptr;
  if (on) {
    context = tls::NewContext(caFile, insecure, error);
    if (context == nullptr) return false;
  }
  // The old context is still in place during this callback, so On() still answers for the previous
  // run. Anything that depends on that context must be let go here, because the next step frees
  // it.
  beforeSwitch();
  tls::FreeContext(CurrentContext());
  CurrentContext() = context;
  return true;
}

bool On() { return CurrentContext() != nullptr; }

Connected Handshake(uint64_t attempt, int32_t socket, const std::string& peer,
                    const uint8_t address[4], const char* name, int limitMs, bool cutByDeadline) {
  tls::Handshake h;
  Connected out;
  out.session = tls::Connect(CurrentContext(), socket, address, name, limitMs, &h);
  record::TlsAccount account;
  account.result = h.result;
  account.protocol = h.protocol;
  account.cipher = h.cipher;
  account.subject = h.subject;
  account.checkedAs = h.checkedAs;
  account.detail = h.detail;
  // Done ahead of every return below, so successes, time-outs and socket errors all reach the
  // record.
  record::NoteTls(attempt, account);
  if (out.session != nullptr) {
    std::string verified =
        h.checkedAs.empty() ? std::string("NOT verified (insecure)") : "verified as " + h.checkedAs;
    record::TraceLine("tls %s -> %s %s, certificate %s, %s", peer.c_str(), h.protocol.c_str(),
                      h.cipher.c_str(), h.subject.c_str(), verified.c_str());
    return out;
  }
  // Only pastDeadline is set here: error stays 0 and failure stays empty, so the caller must test
  // the flag before reading either.
  if (h.result == XMLENUM_HOST_TLS_TIMEOUT && cutByDeadline) {
    out.pastDeadline = true;
    return out;
  }
  if (h.sysError != 0) {
    out.error = h.sysError;
    out.socketFailed = true;
  } else {
    // A time-out under the handshake's own limit gives ETIMEDOUT; any other failure without a
    // socket error, such as a name mismatch, gives ECONNABORTED.
    out.error = h.result == XMLENUM_HOST_TLS_TIMEOUT ? ETIMEDOUT : ECONNABORTED;
    record::NotePlainAnswer(attempt, h.plainHead);
    out.failure = record::TlsFailureText(attempt, h.result, h.plainHead);
    if (out.failure.empty()) out.failure = "TLS handshake with " + peer + " failed: " + h.detail;
  }
  if (h.subject.empty())
    record::TraceLine("tls %s -> %s: %s", peer.c_str(), Words(h.result), h.detail.c_str());
  else
    record::TraceLine("tls %s -> %s: %s (certificate %s)", peer.c_str(), Words(h.result),
                      h.detail.c_str(), h.subject.c_str());
  return out;
}

long Send(tls::Session* session, const void* data, size_t size, int limitMs, int* error,
          bool* tlsFailed, std::string* detail) {
  size_t written = 0;
  switch (tls::Write(session, data, size, limitMs, &written, error, detail)) {
    case tls::Io::kOk:
      return static_cast<long>(written);
    case tls::Io::kWouldBlock:
      *error = EWOULDBLOCK;
      return -1;
    case tls::Io::kClosed:
      *error = EPIPE;
      return -1;
    case tls::Io::kTlsError:
      *tlsFailed = true;
      return -1;
    // tls::Write was handed `error` itself, so its value is passed on untouched.
    case tls::Io::kSysError:
      return -1;
  }
  return -1;
}

long Receive(tls::Session* session, void* buffer, size_t size, int* error, bool* tlsFailed,
             std::string* detail) {
  size_t got = 0;
  switch (tls::Read(session, buffer, size, &got, error, detail)) {
    case tls::Io::kOk:
      return static_cast<long>(got);
    // A close is an ordinary end of data when reading, whereas Send turns it into EPIPE.
    case tls::Io::kClosed:
      return 0;
    case tls::Io::kWouldBlock:
      *error = EWOULDBLOCK;
      return -1;
    case tls::Io::kTlsError:
      *tlsFailed = true;
      return -1;
    case tls::Io::kSysError:
      return -1;
  }
  return -1;
}

const char* Words(XmlenumHostTls result) {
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

}  // namespace xmlenum::hostlib::tls_glue

// The reference host's logic apart from loading the driver: options, the
// configuration record, streamed name output, failures and their exit codes.
#ifndef XMLENUM_HOST_HOST_CORE_H
#define XMLENUM_HOST_HOST_CORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xmlenum/boundary.h"

namespace xmlenum::host {

enum class ListKind { Servers, Apps, Farms, Sessions };

// The server asked for when neither --server nor XMLENUM_SERVER gives one.
extern const char kDefaultServer[];
constexpr int kMaxServers = 15;
constexpr int kEntrySize = 65;  // 64 characters and the NUL
constexpr uint16_t kDefaultTimeoutMs = 5000;
// Long enough for a 16 MiB list over a slow link; 0 turns the bound off.
constexpr uint32_t kDefaultMaxTimeMs = 300000;
constexpr uint32_t kDefaultConnectTimeoutMs = 10000;
// The driver's bound on the bytes of one list.
constexpr uint32_t kListLimit = 0xFFFFFF;

// Exit statuses, one per kind of failure a person or a script reacts to differently.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,  // the driver could not be loaded, stdout could not be written, ...
  kExitUsage = 2,    // the command line or XMLENUM_SERVER
  kExitResolve = 3,  // no server name resolves
  kExitConnect = 4,  // no server could be reached, or it closed before its answer
  kExitTimeout = 5,  // a wait ran out: --timeout, the driver's wait in an answer, --max-time
  kExitService = 6,  // the service answered with an error (ErrorId, BrowserError, HTTP status)
  kExitAnswer = 7,   // the answer could not be used
  kExitMemory = 8,   // the list limit, or memory ran out
  // --tls: the certificate or the handshake, each its own.
  kExitTlsUntrusted = 9,  // the certificate's issuer is not trusted
  kExitTlsName = 10,      // the certificate names neither the server's name nor its address
  kExitTlsExpired = 11,   // the certificate has expired, or is not valid yet
  kExitTlsRefused = 12,   // the server refused the handshake (TLS 1.2 at least), or TLS failed
  kExitTlsNotTls = 13,    // the server answered without TLS (plain HTTP)
  // Through a proxy (--proxy, the proxy variables); a proxy that does not answer in
  // time is a time-out (5).
  kExitProxy = 14,      // the proxy cannot be reached, or refused the tunnel
  kExitProxyAuth = 15,  // the proxy wants credentials, or refused those given
};

// The JSON error's word for an exit status ("connect", "timeout", ...), one per status.
const char* ExitKind(int exitCode);

// The server as the user wrote it (an entry of `servers`, the defaults applied, that
// names this address or its remembered name and its port), else NAME:PORT, else the
// address ("127.0.0.1:8080") itself.
std::string ServerAsGiven(const std::vector<std::string>& servers, bool tls,
                          const std::string& name, const std::string& address);

// The port of an entry that names none.
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;

struct Options {
  std::vector<std::string> servers;  // in order; empty means kDefaultServer
  bool serversFromEnvironment = false;
  uint16_t timeoutMs = kDefaultTimeoutMs;
  uint32_t maxTimeMs = kDefaultMaxTimeMs;
  uint32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
  bool dns = false;
  bool json = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::string driverPath;
  bool tls = false;    // HTTPS: port 443 when an entry names none
  std::string caFile;  // --cacert: the CAs to trust instead of the system's
  bool insecure = false;
  ListKind kind = ListKind::Servers;
  std::string client;       // sessions only
  bool proxyGiven = false;  // --proxy, "" for none: the environment is not read
  std::string proxy;
  bool noProxyGiven = false;  // --noproxy, in place of no_proxy
  std::string noProxy;
  // --trace: every byte, to this file ("-": stderr)
  std::string tracePath;
};

// The proxy a run uses, as curl picks it: --proxy, else the environment's
// (https_proxy for --tls, http_proxy for plain HTTP, then all_proxy); empty for none.
struct ProxyChoice {
  std::string url;
  std::string shown;   // credentials as ***
  std::string origin;  // "--proxy", or the variable it came from
  std::string noProxy;
};
// False with a sentence in *error when the proxy is no URL we can use. `lookup` is
// getenv, or a test's table.
bool ChooseProxy(const Options& options, const char* (*lookup)(const char*), ProxyChoice* choice,
                 std::string* error);

// Reads the command line (without the program name); serverEnvironment is the value
// of XMLENUM_SERVER (null when unset), the servers when no --server is given. On
// failure answers false with a one-line reason in *error; --help and --version
// succeed without a list kind.
bool ParseArguments(const std::vector<std::string>& arguments, const char* serverEnvironment,
                    Options* options, std::string* error);

// Checks one server entry: "-----", "!" or HOST[:PORT] with an IPv4 address or a host
// name and a port from 1 to 65535. False with a sentence saying what is accepted.
bool CheckServerEntry(const std::string& entry, std::string* error);

std::string UsageText();

// The Open record and the entries it points to; keep it in place while the driver
// is open (the record points into it).
struct Configuration {
  char entries[kMaxServers][kEntrySize];
  OpenParameters parameters;
};

// Fills *out from the options: entry 0 is the primary, the rest follow in order and
// the remainder stays empty. With --tls an entry without a port gets 443.
void BuildConfiguration(const Options& options, Configuration* out);

// The Enumerate record for the list kind; client must outlive the call.
void BuildRequest(const Options& options, EnumRequest* request);

// The host part of "HOST[:PORT]" as the driver splits it (at the last colon), or
// empty for "-----", "!" and dotted addresses: the names to resolve and remember.
std::string HostNameOf(const std::string& entry);

// The entries the driver will look at: those before a "!" terminator.
std::vector<std::string> EntriesInUse(const std::vector<std::string>& servers);

// The ANSI code page names come in: XMLENUM_ACP (text, or null when unset) if it holds
// a number, else 1252. *usable is false when a value was given but cannot be used.
uint32_t CodePageFrom(const char* text, bool* usable);

// The warning XMLENUM_ACP (text, or null when unset) deserves, with its newline; empty
// when the driver's requests can name the code page it gives.
std::string CodePageWarning(const char* text);

// One buffer between the names and a descriptor: everything written goes through it,
// so output costs no allocation. The first failed write is kept; later output is
// dropped.
class Output {
 public:
  // Writes all of data, or answers false with errno set.
  using Sink = bool (*)(void* context, const char* data, size_t size);
  Output(Sink sink, void* context) : sink_(sink), context_(context) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Put(char c) {
    if (used_ == sizeof(buffer_)) Drain();
    buffer_[used_++] = c;
  }
  void Append(const char* data, size_t size);
  void Append(const char* text);
  void Append(const std::string& text) { Append(text.data(), text.size()); }
  // Room for up to `size` bytes (at most kRoom) written in place, then Advance by
  // the number written.
  static constexpr size_t kRoom = 4096;
  char* Room(size_t size) {
    if (sizeof(buffer_) - used_ < size) Drain();
    return buffer_ + used_;
  }
  void Advance(size_t size) { used_ += size; }
  // Hands the buffered bytes to the sink; false once any write failed.
  bool Flush();
  bool failed() const { return failed_; }
  int error() const { return error_; }  // errno of the failed write

 private:
  void Drain();

  Sink sink_;
  void* context_;
  size_t used_ = 0;
  bool failed_ = false;
  int error_ = 0;
  char buffer_[32768];
};

// A Sink for a file descriptor (context: a pointer to the int).
bool WriteToDescriptor(void* context, const char* data, size_t size);

// A name for a terminal: its characters in the code page converted to the locale's
// character set (UTF-8 in the C locale); controls, bytes that are no character of the
// code page and characters the locale's set lacks as \xNN, a byte each.
void WriteTextName(Output& out, const char* name, size_t size, uint32_t codePage);
// The same name as a JSON string literal in UTF-8, quotes included, valid for any
// bytes: what does not convert is \u00NN, a byte each.
void WriteJsonName(Output& out, const char* name, size_t size, uint32_t codePage);
// A string of the host's own (ASCII or UTF-8) as a JSON string literal.
void WriteJsonText(Output& out, const std::string& text);

// What the JSON envelope says of the list besides its names.
struct ListFacts {
  ListKind kind = ListKind::Servers;
  std::string server;    // that server as the user gave it, "localhost:8080"; empty when unknown
  std::string address;   // the address that answered, "127.0.0.1:8080"; empty when unknown
  std::string protocol;  // the version of the list request sent; empty when unknown
};

// Writes the names of a NameList block of the given length (final NUL included):
// one a line, or the JSON envelope. Stops at the first empty entry and never reads
// past the length.
void WriteNames(Output& out, const char* list, uint32_t length, const ListFacts& facts, bool json,
                uint32_t codePage);

// How a wait ended without data.
enum class Stall {
  None,
  BeforeAnswer,  // no byte of the answer within --timeout
  InAnswer,      // the answer stopped after its first bytes
  Deadline,      // --max-time passed
};

// What one server did during the run, as the host's socket table saw it.
struct ServerAttempt {
  std::string peer;            // "127.0.0.1:8080", or "name (127.0.0.1:8080)" for messages
  std::string name;            // the name remembered for the address, or empty
  std::string address;         // "127.0.0.1:8080"
  std::string connectError;    // "refused", "timed out", ...; empty when connected
  std::string statusLine;      // an HTTP status line other than 200, without CR LF
  std::string errorElement;    // "ErrorId" or "BrowserError" when the answer held one
  std::string errorText;       // that element's text
  uint64_t bytesReceived = 0;  // on the whole connection
  bool inAnswer = false;       // some bytes of the answer awaited last had come
  bool closed = false;         // the peer closed the connection before the answer ended
  std::string otherError;      // a receive or send failure, in words
  Stall stall = Stall::None;
  uint32_t stallMs = 0;  // how long the wait that ran out lasted
  // TLS: what went wrong in the handshake, and the host library's words for it.
  enum class Tls { None, Untrusted, NameMismatch, Expired, Refused, NotTls, Timeout, Other };
  Tls tls = Tls::None;
  std::string tlsText;
  // Through a proxy that failed: the exit status it gives, and the library's words.
  int proxyExit = 0;
  std::string proxyText;
  bool connectTimedOut = false;  // the connect got no answer within --connect-timeout
};

// What the host knows of a failure when the driver reports it.
struct FailureContext {
  std::vector<ServerAttempt> attempts;  // in the order they were tried
  std::vector<std::string> unresolved;  // names that did not resolve (skipped by the driver)
  std::string socketFailure;  // the socket table's last failure, when no attempt says more
  uint16_t timeoutMs = kDefaultTimeoutMs;
  uint32_t maxTimeMs = kDefaultMaxTimeMs;
  bool memoryAvailable = true;       // a list-sized allocation succeeded after the failure
  std::vector<std::string> servers;  // the entries as given, for the error's "server"
  bool tls = false;
  uint32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
};

// The driver's wait for the rest of an answer: 6000 pauses of 10 ms, or ten times
// the --timeout's pauses when those are more.
uint32_t InAnswerWaitMs(uint16_t timeoutMs);

struct Failure {
  int exitCode = kExitFailure;
  bool hasCode = false;  // false for the host's own failures (name resolution, loading, ...)
  uint32_t code = 0;
  std::string message;  // one line: "1034 ResultFailed: connection to 127.0.0.1:8080 refused"
  std::string meaning;  // the message without the code and its name
  std::string server;   // the server whose attempt decided, as given; empty when none
  std::string address;  // its address
};

// The account of a failed Open or Enumerate for a person and for scripts.
Failure DescribeFailure(uint32_t code, const FailureContext& context);

// A failure of the host itself, without a driver code.
Failure HostFailure(int exitCode, const std::string& message);

// {"error": {"code": 1034, "name": "ResultFailed", "message": "...", "exit": 4,
// "kind": "connect", "server": "...", "address": "..."}} and a newline; code and name
// are null for the host's own failures, server and address left out when unknown.
void WriteJsonFailure(Output& out, const Failure& failure);

// "Enumerate -> 1034 ResultFailed", "Open -> 0".
std::string ResultLine(const char* procedure, uint32_t code);

}  // namespace xmlenum::host

#endif  // XMLENUM_HOST_HOST_CORE_H

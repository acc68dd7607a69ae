// The reference host's logic apart from loading the driver: options, the
// configuration record, name output and messages for users.
#ifndef XMLENUM_HOST_HOST_CORE_H
#define XMLENUM_HOST_HOST_CORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "xmlenum/boundary.h"

namespace xmlenum::host {

enum class ListKind { Servers, Apps, Farms, Sessions };

// The server asked for when no --server is given: the sample service's usual place.
extern const char kDefaultServer[];
constexpr int kMaxServers = 15;
constexpr int kEntrySize = 65;  // 64 characters and the NUL
constexpr uint16_t kDefaultTimeoutMs = 5000;

struct Options {
  std::vector<std::string> servers;  // in order; empty means kDefaultServer
  uint16_t timeoutMs = kDefaultTimeoutMs;
  bool dns = false;
  bool json = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::string driverPath;
  ListKind kind = ListKind::Servers;
  std::string client;  // sessions only
};

// Reads the command line (without the program name). On failure answers false with
// a one-line reason in *error; --help and --version succeed without a list kind.
bool ParseArguments(const std::vector<std::string>& arguments, Options* options,
                    std::string* error);

std::string UsageText();

// The Open record and the entries it points to; keep it in place while the driver
// is open (the record points into it).
struct Configuration {
  char entries[kMaxServers][kEntrySize];
  OpenParameters parameters;
};

// Fills *out from the options: entry 0 is the primary, the rest follow in order and
// the remainder stays empty.
void BuildConfiguration(const Options& options, Configuration* out);

// The Enumerate record for the list kind; client must outlive the call.
void BuildRequest(const Options& options, EnumRequest* request);

// The host part of "HOST[:PORT]" as the driver splits it (at the last colon), or
// empty for "-----", "!" and dotted addresses: the names worth remembering.
std::string HostNameOf(const std::string& entry);

// Entries of a NameList block of the given length (final NUL included).
std::vector<std::string> SplitNameList(const char* list, uint32_t length);

// The ANSI code page names come in: XMLENUM_ACP if it holds a number, else 1252.
uint32_t CodePageFromEnvironment();

// A name for a terminal: UTF-8 from code page 1252, controls and undefined bytes as
// \xNN; for other code pages printable ASCII as is and every other byte as \xNN.
std::string TextName(const std::string& name, uint32_t codePage);
// The same name as a JSON string literal, quotes included, valid for any bytes.
std::string JsonName(const std::string& name, uint32_t codePage);

// The whole output for the list: one name a line, or a JSON array (and a newline).
std::string FormatNames(const std::vector<std::string>& names, ListKind kind, bool json,
                        uint32_t codePage);

// What the host knows of a failure when the driver reports it.
struct FailureContext {
  std::string socketFailure;  // hostlib::LastFailureText()
  std::string stalledPeer;    // hostlib::StalledPeer()
  uint16_t timeoutMs = kDefaultTimeoutMs;
};

// "1034 ResultFailed: connection to 127.0.0.1:8080 refused": code, name, meaning.
std::string FailureMessage(uint32_t code, const FailureContext& context);

// "Enumerate -> 1034 ResultFailed", "Open -> 0".
std::string ResultLine(const char* procedure, uint32_t code);

}  // namespace xmlenum::host

#endif  // XMLENUM_HOST_HOST_CORE_H

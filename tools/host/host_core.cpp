// Options, configuration, name output and messages of the reference host.
#include "host/host_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xmlenum/result_codes.h"

namespace xmlenum::host {

// Takes a run of the host from its command line to its exit status. ParseArguments checks the
// input and fills an Options, which BuildConfiguration and BuildRequest turn into the driver's
// structures; these hold pointers into the Configuration and the Options, so both must outlive
// them. WriteNames then streams the driver's NUL-separated list through an Output, which remembers
// its first write failure until Flush reports it. When the driver fails, DescribeFailure weighs
// the result code against the recorded server attempts and picks the exit status and the message.
const char kDefaultServer[] = "127.0.0.1:8080";

namespace {

bool TakeValue(const std::vector<std::string>& arguments, size_t* i, const std::string& name,
               const std::string& inlineValue, bool hasInline, std::string* value,
               std::string* error) {
  if (hasInline) {
    *value = inlineValue;
    return true;
  }
  if (*i + 1 >= arguments.size()) {
    *error = name + " needs a value";
    return false;
  }
  *value = arguments[++*i];
  return true;
}

bool ParseTimeout(const std::string& text, uint16_t* out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

bool IsDotted(const std::string& host) {
  if (host.empty()) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Code page 1252 from 0x80 to 0x9F; 0 marks the five bytes it leaves undefined.
const uint16_t k1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The character a byte stands for, or 0 when it must be shown escaped.
uint32_t Decode(unsigned char byte, uint32_t codePage) {
  if (byte < 0x20 || byte == 0x7F) return 0;
  if (byte < 0x80) return byte;
  // Outside 1252 only ASCII is known here; higher bytes are escaped rather than shown as a wrong
  // character.
  if (codePage != 1252) return 0;
  // Byte 0x80 takes index 0 and gives 0x20AC, the euro sign; 0x81 takes index 1 and gives 0, so it
  // is escaped.
  if (byte < 0xA0) return k1252High[byte - 0x80];
  // From 0xA0 on, 1252 agrees with Unicode, so the byte is already the code point.
  return byte;
}

void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendHex(const char* format, unsigned char byte, std::string* out) {
  char text[8];
  std::snprintf(text, sizeof(text), format, static_cast<unsigned>(byte));
  out->append(text);
}

// A session entry is "1:NAME" (an application) or "2:NAME" (a server).
const char* SessionType(const std::string& entry, std::string* name) {
  if (entry.size() >= 2 && entry[1] == ':' && (entry[0] == '1' || entry[0] == '2')) {
    *name = entry.substr(2);
    return entry[0] == '1' ? "app" : "server";
  }
  *name = entry;
  return nullptr;
}

}  // namespace

bool ParseArguments(const std::vector<std::string>& arguments, Options* options,
                    std::string* error) {
  Options parsed;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.size() < 2 || argument.compare(0, 2, "--") != 0) {
      positional.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = argument;
    std::string inlineValue;
    size_t equals = argument.find('=');
    bool hasInline = equals != std::string::npos;
    if (hasInline) {
      name = argument.substr(0, equals);
      inlineValue = argument.substr(equals + 1);
    }
    std::string value;
    if (name == "--server") {
      if (!TakeValue(arguments, &i, name, inlineValue, hasInline, &value, error)) return false;
      if (value.empty()) {
        *error = "--server needs HOST[:PORT]";
        return false;
      }
      if (value.size() > kEntrySize - 1) {
        *error = "--server entries are at most 64 characters: " + value;
        return false;
      }
      if (parsed.servers.size() == kMaxServers) {
        *error = "at most 15 --server entries";
        return false;
      }
      parsed.servers.push_back(value);
    } else if (name == "--timeout") {
      if (!TakeValue(arguments, &i, name, inlineValue, hasInline, &value, error)) return false;
      if (!ParseTimeout(value, &parsed.timeoutMs)) {
        *error = "--timeout takes milliseconds from 1 to 65535, not \"" + value + "\"";
        return false;
      }
    } else if (name == "--driver") {
      if (!TakeValue(arguments, &i, name, inlineValue, hasInline, &value, error)) return false;
      if (value.empty()) {
        *error = "--driver needs a path";
        return false;
      }
      parsed.driverPath = value;
    } else if (name == "--dns" || name == "--json" || name == "--verbose" || name == "--help" ||
               name == "--version") {
      if (hasInline) {
        *error = name + " takes no value";
        return false;
      }
      if (name == "--dns") parsed.dns = true;
      if (name == "--json") parsed.json = true;
      if (name == "--verbose") parsed.verbose = true;
      if (name == "--help") parsed.help = true;
      if (name == "--version") parsed.version = true;
    } else {
      *error = "unknown option " + name;
      return false;
    }
  }
  if (parsed.help || parsed.version) {
    *options = parsed;
    return true;
  }
  if (positional.empty()) {
    *error = "no list asked for: servers, apps, farms or sessions CLIENT";
    return false;
  }
  const std::string& kind = positional[0];
  size_t expected = 1;
  if (kind == "servers") {
    parsed.kind = ListKind::Servers;
  } else if (kind == "apps") {
    parsed.kind = ListKind::Apps;
  } else if (kind == "farms") {
    parsed.kind = ListKind::Farms;
  } else if (kind == "sessions") {
    parsed.kind = ListKind::Sessions;
    if (positional.size() < 2 || positional[1].empty()) {
      *error = "sessions needs a CLIENT name";
      return false;
    }
    parsed.client = positional[1];
    expected = 2;
  } else {
    *error = "unknown list \"" + kind + "\": servers, apps, farms or sessions CLIENT";
    return false;
  }
  if (positional.size() > expected) {
    *error = "unexpected argument \"" + positional[expected] + "\"";
    return false;
  }
  *options = parsed;
  return true;
}

std::string UsageText() {
  std::string text =
      "usage: xmlenum [options] servers | apps | farms | sessions CLIENT\n"
      "\n"
      "Lists the names an XML directory service offers, through the xmlenum driver.\n"
      "\n"
      "  --server HOST[:PORT]  a directory server (repeatable, up to 15, the first is the\n"
      "                        primary; \"-----\" separates, \"!\" ends the list; port 80\n"
      "                        when none is given); default ";
  text += kDefaultServer;
  text +=
      "\n"
      "  --timeout MS          how long to wait for an answer to start, 1 to 65535\n"
      "                        (default 5000)\n"
      "  --dns                 ask the service to name servers by DNS name\n"
      "  --json                print a JSON array instead of one name per line\n"
      "  --verbose             trace connections, bytes, pauses and results on stderr\n"
      "  --driver PATH         the driver to load (default: libxmlenum.so beside the\n"
      "                        program, then ../lib, then the installed one)\n"
      "  --help, --version\n"
      "\n"
      "Exit status: 0 success, 1 the driver reported a failure, 2 usage error.\n";
  return text;
}

void BuildConfiguration(const Options& options, Configuration* out) {
  std::memset(out, 0, sizeof(*out));
  std::vector<std::string> servers = options.servers;
  if (servers.empty()) servers.push_back(kDefaultServer);
  for (size_t i = 0; i < servers.size() && i < kMaxServers; ++i) {
    std::strncpy(out->entries[i], servers[i].c_str(), kEntrySize - 1);
  }
  out->parameters.PrimaryServer = out->entries[0];
  out->parameters.ServerListData = out->entries[0];
  out->parameters.ReceiveTimeout = options.timeoutMs;
  out->parameters.PreferDnsAddresses = options.dns ? 1 : 0;
}

void BuildRequest(const Options& options, EnumRequest* request) {
  std::memset(request, 0, sizeof(*request));
  switch (options.kind) {
    case ListKind::Servers: request->Kind = EnumKindServerOrApp; break;
    case ListKind::Apps:
      request->Kind = EnumKindServerOrApp;
      request->Flags = EnumFlagApps;
      break;
    case ListKind::Farms: request->Kind = EnumKindServerFarm; break;
    case ListKind::Sessions:
      request->Kind = EnumKindDiscSession;
      request->ClientName = options.client.c_str();
      break;
  }
}

std::string HostNameOf(const std::string& entry) {
  if (entry == "-----" || entry == "!") return std::string();
  size_t start = entry.find_first_not_of(' ');
  if (start == std::string::npos) return std::string();
  std::string host = entry.substr(start);
  size_t colon = host.rfind(':');
  // The port has to go before IsDotted looks, because a ':' would make an address fail that test.
  if (colon != std::string::npos) host.resize(colon);
  if (host.empty() || IsDotted(host)) return std::string();
  return host;
}

std::vector<std::string> SplitNameList(const char* list, uint32_t length) {
  std::vector<std::string> names;
  if (list == nullptr || length == 0) return names;
  uint32_t i = 0;
  // The last byte is the closing empty entry; stop at it, or at any empty entry.
  while (i + 1 < length && list[i] != '\0') {
    const char* start = list + i;
    uint32_t n = 0;
    while (i + n < length && start[n] != '\0') ++n;
    names.emplace_back(start, n);
    i += n + 1;
  }
  return names;
}

uint32_t CodePageFromEnvironment() {
  const char* text = std::getenv("XMLENUM_ACP");
  if (text == nullptr || *text == '\0') return 1252;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value > 0xFFFFFFFFul) return 1252;
  return static_cast<uint32_t>(value);
}

std::string TextName(const std::string& name, uint32_t codePage) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    unsigned char byte = static_cast<unsigned char>(ch);
    uint32_t c = Decode(byte, codePage);
    if (c == 0) {
      AppendHex("\\x%02X", byte, &out);
    } else {
      AppendUtf8(c, &out);
    }
  }
  return out;
}

std::string JsonName(const std::string& name, uint32_t codePage) {
  std::string out = "\"";
  for (char ch : name) {
    unsigned char byte = static_cast<unsigned char>(ch);
    uint32_t c = Decode(byte, codePage);
    if (c == 0) {
      AppendHex("\\u%04x", byte, &out);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      AppendUtf8(c, &out);
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatNames(const std::vector<std::string>& names, ListKind kind, bool json,
                        uint32_t codePage) {
  std::string out;
  if (json) {
    if (names.empty()) return "[]\n";
    out = "[\n";
    for (size_t i = 0; i < names.size(); ++i) {
      out += "  ";
      if (kind == ListKind::Sessions) {
        std::string name;
        const char* type = SessionType(names[i], &name);
        out += "{\"type\": ";
        out += type != nullptr ? std::string("\"") + type + "\"" : std::string("null");
        out += ", \"name\": " + JsonName(name, codePage) + "}";
      } else {
        out += JsonName(names[i], codePage);
      }
      out += i + 1 < names.size() ? ",\n" : "\n";
    }
    out += "]\n";
    return out;
  }
  for (const std::string& entry : names) {
    if (kind == ListKind::Sessions) {
      std::string name;
      const char* type = SessionType(entry, &name);
      if (type != nullptr) {
        out += type;
        out += ": ";
      }
      out += TextName(name, codePage);
    } else {
      out += TextName(entry, codePage);
    }
    out += '\n';
  }
  return out;
}

namespace {

std::string Meaning(uint32_t code, const FailureContext& context) {
  bool socketRange = (code >= ResultSocketErrorFirst1 && code <= ResultSocketErrorLast1) ||
                     (code >= ResultSocketErrorFirst2 && code <= ResultSocketErrorLast2) ||
                     (code >= ResultSocketErrorFirst3 && code <= ResultSocketErrorLast3);
  if ((code == ResultFailed || socketRange) && !context.socketFailure.empty())
    return context.socketFailure;
  if (code == ResultFailed && !context.stalledPeer.empty())
    return "no answer from " + context.stalledPeer + " within " +
           std::to_string(context.timeoutMs) + " ms";
  if (socketRange) return "the host's socket library failed (code " + std::to_string(code) + ")";
  switch (code) {
    case ResultSelectionRefused: return "the host's checks refused the server selection";
    case ResultOpenNoMemory: return "memory ran out while the server addresses were prepared";
    case ResultOpenNoSocket: return "the socket system could not start or make a socket";
    case ResultServerOverloaded: return "the directory service is overloaded";
    case ResultNoAltAddress: return "the directory service has no alternative address";
    case ResultHostUnreachable: return "the directory service cannot reach the host";
    case ResultServiceError:
      return "the directory service reported an error, or did not answer the protocol "
             "negotiation usably";
    case ResultUnspecified: return "the directory service reported an unspecified error";
    case ResultVersionMismatch: return "the service does not speak a protocol version we know";
    case ResultBadRequest:
      return "the directory service refused the request (bad request or failed credentials)";
    case ResultParserError:
      return "the directory service could not parse the request, or the address it named did "
             "not answer the protocol negotiation";
    case ResultNoMemory: return "memory ran out";
    case ResultBufferTooSmall: return "the information buffer is too small";
    case ResultNoList: return "there was no list to free";
    case ResultNotOpen: return "the driver is not open";
    case ResultAlreadyOpen: return "the driver is already open";
    case ResultFailed: return "the service's answer could not be used";
    case ResultBrowserError19: return "the directory service reported browser error 19";
    case ResultNoSocket: return "no socket could be made";
    case ResultOpenSocketRefused: return "the system refused to make the first socket";
    default: return "the service reported error " + std::to_string(code);
  }
}

}  // namespace

std::string FailureMessage(uint32_t code, const FailureContext& context) {
  std::string out = std::to_string(code);
  const char* name = XmlenumResultName(code);
  if (name != nullptr) {
    out += ' ';
    out += name;
  }
  return out + ": " + Meaning(code, context);
}

std::string ResultLine(const char* procedure, uint32_t code) {
  std::string out = std::string(procedure) + " -> " + std::to_string(code);
  // Code 0 is printed bare, so a successful call gives the procedure followed by "-> 0" with no
  // name after it.
  const char* name = code != 0 ? XmlenumResultName(code) : nullptr;
  if (name != nullptr) {
    out += ' ';
    out += name;
  }
  return out;
}

}  // namespace xmlenum::host

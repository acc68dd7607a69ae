// Command-line parsing; every value is checked here so that the service never starts
// with a setting it would have to reinterpret.
#include "options.h"

#include <getopt.h>

#include <algorithm>

namespace xmlenum::directory {
namespace {

bool ParseNumber(const std::string& text, uint64_t maximum, uint64_t& value) {
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= maximum;
}

bool ParseDotted(const std::string& text, uint8_t (&bytes)[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t end = i == 3 ? text.size() : text.find('.', pos);
    if (end == std::string::npos || end == pos || end - pos > 3) return false;
    uint64_t part = 0;
    if (!ParseNumber(text.substr(pos, end - pos), 255, part)) return false;
    bytes[i] = static_cast<uint8_t>(part);
    pos = end + 1;
  }
  return true;
}

// HOST[:PORT] with the port optional unless required.
bool SplitHostPort(const std::string& text, bool portRequired, uint16_t minimumPort,
                   std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  host = text.substr(0, colon);
  port = 0;
  if (colon == std::string::npos) return !portRequired;
  uint64_t value = 0;
  if (!ParseNumber(text.substr(colon + 1), 65535, value) || value < minimumPort) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool IsDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

bool ParseAddress(const std::string& text, AddressSetting& address) {
  address = AddressSetting{};
  if (text == "no-change") return true;
  uint8_t bytes[4];
  if (text.rfind("dot:", 0) == 0) {
    address.mode = AddressSetting::Mode::kDot;
    return SplitHostPort(text.substr(4), false, 1, address.host, address.port) &&
           ParseDotted(address.host, bytes);
  }
  if (text.rfind("dns:", 0) == 0) {
    address.mode = AddressSetting::Mode::kDns;
    return SplitHostPort(text.substr(4), false, 1, address.host, address.port) &&
           IsDnsName(address.host);
  }
  return false;
}

bool ParseVersions(const std::string& text, std::vector<std::string>& versions) {
  std::vector<std::string> given;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    given.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  for (const auto& version : given) {
    if (std::find(std::begin(kKnownVersions), std::end(kKnownVersions), version) ==
        std::end(kKnownVersions)) {
      return false;
    }
  }
  versions.clear();
  for (const char* known : kKnownVersions) {
    if (std::find(given.begin(), given.end(), known) != given.end()) versions.emplace_back(known);
  }
  return true;
}

bool ParseHex(const std::string& text) {
  std::string digits = text;
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits = digits.substr(2);
  if (digits.empty() || digits.size() > 8) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::string Usage(const std::string& program) {
  return "usage: " + program +
         " [options]\n"
         "\n"
         "A sample directory service: answers the driver's protocol over HTTP/1.1 from a\n"
         "farm description file.\n"
         "\n"
         "  -f, --farm FILE        the farm description (JSON); default: farm.json in the\n"
         "                         installed data directory (share/xmlenum beside the\n"
         "                         program's bin), else farm.json beside the program\n"
         "  -l, --listen ADDR:PORT where to listen (repeatable); ADDR within 127.0.0.0/8;\n"
         "                         port 0 picks a free port; default 127.0.0.1:8080.\n"
         "                         Prints \"listening on ADDR:PORT\" for each on stdout\n"
         "      --versions LIST    accepted protocol versions, a comma list of 1, 1.1, 4.1\n"
         "                         (default: all)\n"
         "      --address no-change | dot:A.B.C.D[:PORT] | dns:NAME[:PORT]\n"
         "                         the server address the service names (default no-change);\n"
         "                         without PORT, the port the request arrived on\n"
         "      --framing length | chunked[:SIZE]\n"
         "                         Content-Length (the default), or chunks of SIZE bytes\n"
         "                         (default 16384)\n"
         "      --close            close the connection after each answer\n"
         "      --error-id TEXT    answer every list request with this ErrorId\n"
         "      --browser-error HEX  answer every list request with this BrowserError\n"
         "      --stall-ms N       wait N ms before each answer (other clients go on)\n"
         "      --request-timeout-ms N\n"
         "                         answer 408 to a request not complete N ms after its\n"
         "                         first byte (default 10000)\n"
         "  -q, --quiet            no log lines on stderr\n"
         "  -h, --help             this text\n"
         "  -V, --version          the program's version\n";
}

std::string VersionText(const std::string& program) {
  return program + " " XMLENUM_DIRECTORY_VERSION "\n";
}

OptionsOutcome ParseOptions(const std::vector<std::string>& args, Options& options,
                            std::string& error) {
  options = Options{};
  options.answer.versions.assign(std::begin(kKnownVersions), std::end(kKnownVersions));
  enum : int {
    kVersions = 256,
    kAddress,
    kFraming,
    kClose,
    kErrorId,
    kBrowserError,
    kStall,
    kRequestTimeout,
  };
  static const option kLongOptions[] = {
      {"farm", required_argument, nullptr, 'f'},
      {"listen", required_argument, nullptr, 'l'},
      {"versions", required_argument, nullptr, kVersions},
      {"address", required_argument, nullptr, kAddress},
      {"framing", required_argument, nullptr, kFraming},
      {"close", no_argument, nullptr, kClose},
      {"error-id", required_argument, nullptr, kErrorId},
      {"browser-error", required_argument, nullptr, kBrowserError},
      {"stall-ms", required_argument, nullptr, kStall},
      {"request-timeout-ms", required_argument, nullptr, kRequestTimeout},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back("xmlenum-directory");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  optind = 0;  // a fresh scan, also when called more than once
  opterr = 0;
  bool help = false;
  bool version = false;
  for (;;) {
    int index = -1;
    const int code = getopt_long(argc, argv.data(), "+:f:l:qhV", kLongOptions, &index);
    if (code == -1) break;
    const std::string name = index >= 0 ? std::string("--") + kLongOptions[index].name
                             : code == ':' || code == '?'
                                 ? std::string(argv[static_cast<size_t>(optind - 1)])
                                 : std::string("-") + static_cast<char>(code);
    const std::string value = optarg != nullptr ? optarg : "";
    const auto bad = [&](const char* what) {
      error = name + ": " + what + ": \"" + value + "\"";
      return OptionsOutcome::kError;
    };
    switch (code) {
      case ':':
        error = "option " + name.substr(0, name.find('=')) + " needs a value";
        return OptionsOutcome::kError;
      case '?':
        if (optopt != 0 && name.rfind("--", 0) != 0) {
          error = std::string("unknown option -") + static_cast<char>(optopt);
        } else if (name.find('=') != std::string::npos &&
                   std::any_of(std::begin(kLongOptions), std::end(kLongOptions) - 1,
                               [&](const option& o) {
                                 return o.has_arg == no_argument &&
                                        name.rfind(std::string("--") + o.name + "=", 0) == 0;
                               })) {
          error = "option " + name.substr(0, name.find('=')) + " takes no value";
        } else {
          error = "unknown option " + name;
        }
        return OptionsOutcome::kError;
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      case kClose:
        options.closeEach = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'f':
        if (value.empty()) return bad("a file name is needed");
        options.farmPath = value;
        break;
      case 'l': {
        ListenAddress listen;
        uint8_t bytes[4];
        if (!SplitHostPort(value, true, 0, listen.host, listen.port) ||
            !ParseDotted(listen.host, bytes)) {
          return bad("expected A.B.C.D:PORT");
        }
        if (bytes[0] != 127) return bad("only loopback addresses (127.0.0.0/8) are served");
        options.listens.push_back(listen);
        break;
      }
      case kVersions:
        if (!ParseVersions(value, options.answer.versions)) {
          return bad("expected a comma list of 1, 1.1, 4.1");
        }
        break;
      case kAddress:
        if (!ParseAddress(value, options.answer.address)) {
          return bad("expected no-change, dot:A.B.C.D[:PORT] or dns:NAME[:PORT]");
        }
        break;
      case kFraming: {
        uint64_t size = Framing::kDefaultChunkSize;
        if (value == "length") {
          options.framing.chunked = false;
        } else if (value == "chunked" ||
                   (value.rfind("chunked:", 0) == 0 &&
                    ParseNumber(value.substr(8), 1024 * 1024, size) && size > 0)) {
          options.framing.chunked = true;
          options.framing.chunkSize = static_cast<size_t>(size);
        } else {
          return bad("expected length, chunked or chunked:SIZE (1 to 1048576)");
        }
        break;
      }
      case kErrorId:
        if (value.empty()) return bad("the text must not be empty");
        options.answer.errorId = value;
        break;
      case kBrowserError:
        if (!ParseHex(value)) return bad("expected up to 8 hexadecimal digits");
        options.answer.browserError = value;
        break;
      case kStall: {
        uint64_t ms = 0;
        if (!ParseNumber(value, 3600000, ms)) return bad("expected milliseconds (0 to 3600000)");
        options.stallMs = static_cast<uint32_t>(ms);
        break;
      }
      case kRequestTimeout: {
        uint64_t ms = 0;
        if (!ParseNumber(value, 3600000, ms) || ms == 0) {
          return bad("expected milliseconds (1 to 3600000)");
        }
        options.requestTimeoutMs = static_cast<uint32_t>(ms);
        break;
      }
      default:
        error = "unknown option " + name;
        return OptionsOutcome::kError;
    }
  }
  if (optind < argc) {
    error = std::string("unexpected argument \"") + argv[static_cast<size_t>(optind)] + "\"";
    return OptionsOutcome::kError;
  }
  if (help) return OptionsOutcome::kHelp;
  if (version) return OptionsOutcome::kVersion;
  if (options.listens.empty()) options.listens.push_back({"127.0.0.1", 8080});
  return OptionsOutcome::kRun;
}

}  // namespace xmlenum::directory

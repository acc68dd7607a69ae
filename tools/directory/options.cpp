// Command-line parsing; every value is checked here so that the service never starts
// with a setting it would have to reinterpret.
#include "directory/options.h"

#include <algorithm>

namespace xmlenum::directory {
namespace {

// Turns the argument list into Options, checking each value as getopt_long delivers it.
// ParseOptions drives the scan and passes values to the small parsers here, which only report
// success; it words the error itself. ParseNumber underlies the dotted parts, ports, sizes and
// times. The results go straight into options, so after kError they may be partly filled and are
// not to be used.
bool ParseNumber(const std::string& text, uint64_t maximum, uint64_t& value) {
  // Ten digits are at most 9999999999, which fits 64 bits, so the loop needs no overflow check.
  // Leading zeros count towards the ten; signs and blanks are refused.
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
    // The last part runs to the end of the text, so a fifth part ends up in it and its dot fails
    // ParseNumber. An empty part, or one longer than three digits, fails below.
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
  // Without a colon, substr takes the whole text as host. The host is not checked here; callers
  // pass it on to ParseDotted or IsDnsName.
  const size_t colon = text.rfind(':');
  host = text.substr(0, colon);
  port = 0;
  if (colon == std::string::npos) return !portRequired;
  uint64_t value = 0;
  // minimumPort separates two uses: a listen address passes 0, so port 0 may be asked for, while a
  // server address passes 1, so that a stored 0 can only mean that no port was given.
  if (!ParseNumber(text.substr(colon + 1), 65535, value) || value < minimumPort) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Looks at the total length and the alphabet only; a colon or an underscore fails.
bool IsDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

// Starts from a fresh setting, so a repeated --address replaces the earlier one entirely.
bool ParseAddress(const std::string& text, AddressSetting& address) {
  address = AddressSetting{};
  if (text == "no-change") return true;
  // Filled only to validate the text; the setting keeps the host as it was typed.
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

// The result follows the order of kKnownVersions and holds no duplicates: "4.1,1,1" gives 1, 4.1.
// ClassifyRequest relies on this when it takes the last entry as the newest. On failure versions
// stays as it was.
bool ParseVersions(const std::string& text, std::vector<std::string>& versions) {
  std::vector<std::string> given;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    // An empty text or a doubled comma gives an empty entry, which matches no known version, so a
    // successful result has at least one.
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
  // The prefix is dropped for the check alone; ParseOptions stores the value as typed. A bare "0x"
  // leaves no digits and fails.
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
         "  --farm FILE            the farm description (JSON); default: the farm.json\n"
         "                         installed with the program, else the source tree's\n"
         "                         examples/farm.json\n"
         "  --listen ADDR:PORT     where to listen (repeatable); ADDR within 127.0.0.0/8;\n"
         "                         port 0 picks a free port; default 127.0.0.1:8080.\n"
         "                         Prints \"listening on ADDR:PORT\" for each on stdout\n"
         "  --versions LIST        accepted protocol versions, a comma list of 1, 1.1, 4.1\n"
         "                         (default: all)\n"
         "  --address no-change | dot:A.B.C.D[:PORT] | dns:NAME[:PORT]\n"
         "                         the server address the service names (default no-change);\n"
         "                         without PORT, the port the request arrived on\n"
         "  --framing length | chunked[:SIZE]\n"
         "                         Content-Length, or chunks of SIZE bytes (default 256)\n"
         "                         each written by itself (default: length)\n"
         "  --close                close the connection after each answer\n"
         "  --error-id TEXT        answer every list request with this ErrorId\n"
         "  --browser-error HEX    answer every list request with this BrowserError\n"
         "  --stall-ms N           wait N ms before each answer (other clients go on)\n"
         "  --quiet                no log lines on stderr\n"
         "  --help                 this text\n";
}

OptionsOutcome ParseOptions(const std::vector<std::string>& args, Options& options,
                            std::string& error) {
  options = Options{};
  options.answer.versions.assign(std::begin(kKnownVersions), std::end(kKnownVersions));
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    const size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    const auto flag = [&]() {
      if (hasValue) error = name + " takes no value";
      return !hasValue;
    };
    const auto takeValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    const auto bad = [&](const char* what) {
      error = name + ": " + what + ": \"" + value + "\"";
      return OptionsOutcome::kError;
    };

    if (name == "--help" || name == "-h") {
      if (!flag()) return OptionsOutcome::kError;
      return OptionsOutcome::kHelp;
    } else if (name == "--close") {
      if (!flag()) return OptionsOutcome::kError;
      options.closeEach = true;
    } else if (name == "--quiet") {
      if (!flag()) return OptionsOutcome::kError;
      options.quiet = true;
    } else if (name == "--farm") {
      if (!takeValue()) return OptionsOutcome::kError;
      if (value.empty()) return bad("a file name is needed");
      options.farmPath = value;
    } else if (name == "--listen") {
      if (!takeValue()) return OptionsOutcome::kError;
      ListenAddress listen;
      uint8_t bytes[4];
      if (!SplitHostPort(value, true, 0, listen.host, listen.port) ||
          !ParseDotted(listen.host, bytes)) {
        return bad("expected A.B.C.D:PORT");
      }
      if (bytes[0] != 127) return bad("only loopback addresses (127.0.0.0/8) are served");
      options.listens.push_back(listen);
    } else if (name == "--versions") {
      if (!takeValue()) return OptionsOutcome::kError;
      if (!ParseVersions(value, options.answer.versions)) {
        return bad("expected a comma list of 1, 1.1, 4.1");
      }
    } else if (name == "--address") {
      if (!takeValue()) return OptionsOutcome::kError;
      if (!ParseAddress(value, options.answer.address)) {
        return bad("expected no-change, dot:A.B.C.D[:PORT] or dns:NAME[:PORT]");
      }
    } else if (name == "--framing") {
      if (!takeValue()) return OptionsOutcome::kError;
      uint64_t size = 256;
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
    } else if (name == "--error-id") {
      if (!takeValue()) return OptionsOutcome::kError;
      if (value.empty()) return bad("the text must not be empty");
      options.answer.errorId = value;
    } else if (name == "--browser-error") {
      if (!takeValue()) return OptionsOutcome::kError;
      if (!ParseHex(value)) return bad("expected up to 8 hexadecimal digits");
      options.answer.browserError = value;
    } else if (name == "--stall-ms") {
      if (!takeValue()) return OptionsOutcome::kError;
      uint64_t ms = 0;
      if (!ParseNumber(value, 3600000, ms)) return bad("expected milliseconds (0 to 3600000)");
      options.stallMs = static_cast<uint32_t>(ms);
    } else {
      error = "unknown option " + args[i];
      return OptionsOutcome::kError;
    }
  }
  if (options.listens.empty()) options.listens.push_back({"127.0.0.1", 8080});
  return OptionsOutcome::kRun;
}

}  // namespace xmlenum::directory

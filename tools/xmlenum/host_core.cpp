// Options, configuration, streamed name output and the account of failures of the
// reference host.
#include "host_core.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hostlib/proxy.h"
#include "name_encoding.h"
#include "platform/code_page.h"
#include "platform/text.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::host {

const char kDefaultServer[] = "127.0.0.1:8080";

namespace {

const char kServerForms[] =
    "--server takes HOST[:PORT]: an IPv4 address or a host name, and a port from 1 to 65535 "
    "(80 when none is given)";

bool ParseNumber(const std::string& text, unsigned long long limit, unsigned long long* out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (value > limit) return false;
  *out = value;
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

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool AddServer(const std::string& entry, const char* origin, Options* parsed, std::string* error) {
  if (parsed->servers.size() == kMaxServers) {
    *error = std::string("at most 15 servers") + origin;
    return false;
  }
  if (!CheckServerEntry(entry, error)) {
    *error += origin;
    return false;
  }
  parsed->servers.push_back(entry);
  return true;
}

// XMLENUM_SERVER: entries separated by commas or white space.
bool ServersFromEnvironment(const char* text, Options* parsed, std::string* error) {
  std::string entry;
  for (const char* p = text;; ++p) {
    if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t' || *p == '\n') {
      if (!entry.empty() && !AddServer(entry, " (in XMLENUM_SERVER)", parsed, error)) return false;
      entry.clear();
      if (*p == '\0') break;
    } else {
      entry.push_back(*p);
    }
  }
  parsed->serversFromEnvironment = !parsed->servers.empty();
  return true;
}

enum LongOnly {
  kOptionDns = 256,
  kOptionDriver,
  kOptionMaxTime,
  kOptionTls,
  kOptionCaCert,
  kOptionInsecure,
  kOptionProxy,
  kOptionNoProxy,
  kOptionTrace,
  kOptionConnectTimeout
};

const option kLongOptions[] = {
    {"server", required_argument, nullptr, 's'},
    {"timeout", required_argument, nullptr, 't'},
    {"max-time", required_argument, nullptr, kOptionMaxTime},
    {"dns", no_argument, nullptr, kOptionDns},
    {"json", no_argument, nullptr, 'j'},
    {"verbose", no_argument, nullptr, 'v'},
    {"driver", required_argument, nullptr, kOptionDriver},
    {"tls", no_argument, nullptr, kOptionTls},
    {"cacert", required_argument, nullptr, kOptionCaCert},
    {"insecure", no_argument, nullptr, kOptionInsecure},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"proxy", required_argument, nullptr, kOptionProxy},
    {"noproxy", required_argument, nullptr, kOptionNoProxy},
    {"trace", required_argument, nullptr, kOptionTrace},
    {"connect-timeout", required_argument, nullptr, kOptionConnectTimeout},
    {nullptr, 0, nullptr, 0},
};

// The long options whose names begin with `name`.
int LongMatches(const std::string& name, const option** found) {
  int matches = 0;
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (name == o->name) {
      *found = o;
      return 1;
    }
    if (std::strncmp(o->name, name.c_str(), name.size()) == 0) {
      *found = o;
      ++matches;
    }
  }
  return matches;
}

// Why getopt_long refused an option; `last` is the argument it read last.
std::string GetoptError(int result, const char* last) {
  if (last != nullptr && std::strncmp(last, "--", 2) == 0) {
    std::string name = last + 2;
    size_t equals = name.find('=');
    if (equals != std::string::npos) name.resize(equals);
    const option* found = nullptr;
    int matches = LongMatches(name, &found);
    // A short option grouped after a long one leaves the long one as the last argument.
    if (optopt == 0 || (matches == 1 && found->val == optopt)) {
      if (matches > 1) return "ambiguous option --" + name;
      if (matches == 0) return "unknown option --" + name;
      if (result == ':') return std::string("--") + found->name + " needs a value";
      return std::string("--") + found->name + " takes no value";
    }
  }
  std::string text = std::string("-") + static_cast<char>(optopt);
  return result == ':' ? text + " needs a value" : "unknown option " + text;
}

}  // namespace

bool CheckServerEntry(const std::string& entry, std::string* error) {
  if (entry == "-----" || entry == "!") return true;
  if (entry.empty()) {
    *error = std::string("an empty server: ") + kServerForms;
    return false;
  }
  if (entry.size() > kEntrySize - 1) {
    *error = "server entries are at most 64 characters: \"" + entry + "\"";
    return false;
  }
  if (entry.find("://") != std::string::npos || entry.find('/') != std::string::npos) {
    *error = "\"" + entry + "\" is a URL; " + kServerForms;
    return false;
  }
  if (entry[0] == '[' || entry.find(':') != entry.rfind(':')) {
    *error = "\"" + entry + "\" is an IPv6 address, which the driver cannot use; " + kServerForms;
    return false;
  }
  size_t colon = entry.find(':');
  std::string hostPart = entry.substr(0, colon);
  if (colon != std::string::npos) {
    unsigned long long port = 0;
    if (!ParseNumber(entry.substr(colon + 1), 65535, &port) || port == 0) {
      *error = "\"" + entry + "\" has no port from 1 to 65535; " + kServerForms;
      return false;
    }
  }
  bool hostOk = !hostPart.empty();
  for (char c : hostPart) hostOk = hostOk && IsHostCharacter(c);
  if (!hostOk) {
    *error = "\"" + entry + "\" is not a host name or IPv4 address; " + kServerForms;
    return false;
  }
  return true;
}

bool ParseArguments(const std::vector<std::string>& arguments, const char* serverEnvironment,
                    Options* options, std::string* error) {
  Options parsed;
  std::vector<std::string> copies;
  copies.reserve(arguments.size() + 1);
  copies.push_back("xmlenum");
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& c : copies) argv.push_back(&c[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  optind = 0;  // a fresh scan, also for a second call in one process
  opterr = 0;
  for (;;) {
    const int result = getopt_long(argc, argv.data(), ":s:t:jvhV", kLongOptions, nullptr);
    if (result == -1) break;
    std::string value = optarg != nullptr ? optarg : "";
    unsigned long long number = 0;
    switch (result) {
      case 's':
        if (value.empty()) {
          *error = std::string("--server needs HOST[:PORT]");
          return false;
        }
        if (!AddServer(value, "", &parsed, error)) return false;
        break;
      case 't':
        if (!ParseNumber(value, 65535, &number) || number == 0) {
          *error = "--timeout takes milliseconds from 1 to 65535, not \"" + value + "\"";
          return false;
        }
        parsed.timeoutMs = static_cast<uint16_t>(number);
        break;
      case kOptionMaxTime:
        if (!ParseNumber(value, 0x7FFFFFFF, &number)) {
          *error = "--max-time takes milliseconds from 0 (no bound) to 2147483647, not \"" + value +
                   "\"";
          return false;
        }
        parsed.maxTimeMs = static_cast<uint32_t>(number);
        break;
      case kOptionConnectTimeout:
        if (!ParseNumber(value, 0x7FFFFFFF, &number) || number == 0) {
          *error =
              "--connect-timeout takes milliseconds from 1 to 2147483647, not \"" + value + "\"";
          return false;
        }
        parsed.connectTimeoutMs = static_cast<uint32_t>(number);
        break;
      case kOptionDriver:
        if (value.empty()) {
          *error = "--driver needs a path";
          return false;
        }
        parsed.driverPath = value;
        break;
      case kOptionDns:
        parsed.dns = true;
        break;
      case kOptionTls:
        parsed.tls = true;
        break;
      case kOptionCaCert:
        if (value.empty()) {
          *error = "--cacert needs a file of CA certificates (PEM)";
          return false;
        }
        parsed.caFile = value;
        break;
      case kOptionInsecure:
        parsed.insecure = true;
        break;
      case kOptionProxy: {
        hostlib::proxy::Url url;
        if (!value.empty() && !hostlib::proxy::ParseUrl(value, &url, error)) {
          *error = "--proxy: " + *error;
          return false;
        }
        parsed.proxyGiven = true;
        parsed.proxy = value;
        break;
      }
      case kOptionNoProxy:
        parsed.noProxyGiven = true;
        parsed.noProxy = value;
        break;
      case kOptionTrace:
        if (value.empty()) {
          *error = "--trace needs a file (\"-\" for stderr)";
          return false;
        }
        parsed.tracePath = value;
        break;
      case 'j':
        parsed.json = true;
        break;
      case 'v':
        parsed.verbose = true;
        break;
      case 'h':
        parsed.help = true;
        break;
      case 'V':
        parsed.version = true;
        break;
      default:
        *error = GetoptError(result, optind > 0 ? argv[static_cast<size_t>(optind - 1)] : nullptr);
        return false;
    }
  }
  // getopt_long moved the operands behind the options in argv.
  std::vector<std::string> positional(argv.begin() + optind, argv.end() - 1);
  if (parsed.help || parsed.version) {
    *options = parsed;
    return true;
  }
  if (!parsed.tls && (!parsed.caFile.empty() || parsed.insecure)) {
    *error = std::string(parsed.insecure ? "--insecure" : "--cacert") + " goes with --tls";
    return false;
  }
  if (parsed.tls) {
    for (const std::string& entry : parsed.servers) {
      if (entry != "-----" && entry != "!" && entry.find(':') == std::string::npos &&
          entry.size() + 4 > kEntrySize - 1) {
        *error = "server entries are at most 64 characters with the :443 that --tls adds: \"" +
                 entry + "\"";
        return false;
      }
    }
  }
  if (parsed.servers.empty() && serverEnvironment != nullptr &&
      !ServersFromEnvironment(serverEnvironment, &parsed, error))
    return false;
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

bool ChooseProxy(const Options& options, const char* (*lookup)(const char*), ProxyChoice* choice,
                 std::string* error) {
  ProxyChoice c;
  if (options.proxyGiven) {
    c.url = options.proxy;
    c.origin = "--proxy";
  } else {
    c.url = hostlib::proxy::FromEnvironment(options.tls, lookup, &c.origin);
  }
  c.noProxy =
      options.noProxyGiven ? options.noProxy : hostlib::proxy::NoProxyFromEnvironment(lookup);
  if (!c.url.empty()) {
    hostlib::proxy::Url url;
    if (!hostlib::proxy::ParseUrl(c.url, &url, error)) {
      *error = c.origin + ": " + *error;
      return false;
    }
    c.shown = hostlib::proxy::Shown(url);
  }
  *choice = c;
  return true;
}

std::string UsageText() {
  std::string text =
      "usage: xmlenum [options] servers | apps | farms | sessions CLIENT\n"
      "\n"
      "Lists the names an XML directory service offers, through the xmlenum driver.\n"
      "\n"
      "  -s, --server HOST[:PORT]\n"
      "                        a directory server: an IPv4 address or a host name, and\n"
      "                        a port from 1 to 65535 (80 when none is given, 443\n"
      "                        with --tls);\n"
      "                        repeatable, up to 15, the first is the primary; \"-----\"\n"
      "                        separates, \"!\" ends the list (default $XMLENUM_SERVER,\n"
      "                        else ";
  text += kDefaultServer;
  text +=
      ")\n"
      "  -t, --timeout MS      how long to wait for an answer to start, and with --tls\n"
      "                        for the handshake, 1 to 65535 (default 5000); within an\n"
      "                        answer the driver waits 60 s, or ten times MS when that\n"
      "                        is longer\n"
      "      --max-time MS     bound on the whole run, 0 for none (default 300000)\n"
      "      --connect-timeout MS\n"
      "                        how long each TCP connect may take, 1 to 2147483647\n"
      "                        (default 10000)\n"
      "      --dns             ask the service to name servers by DNS name\n"
      "  -j, --json            print a JSON document instead of one name per line\n"
      "  -v, --verbose         trace on stderr: \"*\" lines for connections, TLS (its\n"
      "                        protocol, cipher and certificate subject), pauses and\n"
      "                        results, \">\" and \"<\" lines for the heads of requests\n"
      "                        and answers, and the size of each body, never a body\n"
      "      --trace FILE      write every byte sent and received to FILE (\"-\" for\n"
      "                        stderr) in hex and as text, with the events -v shows;\n"
      "                        instead of -v\n"
      "      --tls             HTTPS: TLS 1.2 or later, the certificate checked against\n"
      "                        the server's name as given (or its address when an\n"
      "                        address is given) and the system's CA store\n"
      "      --cacert FILE     trust the CA certificates in FILE (PEM) instead\n"
      "      --insecure        with --tls, check no certificate (warns on every run)\n"
#ifdef _WIN32
      "      --driver PATH     the driver to load (default: xmlenum.dll beside the\n"
      "                        program)\n"
#else
      "      --driver PATH     the driver to load (default: libxmlenum.so.0 beside the\n"
      "                        program, then in its tree's library directory, the\n"
      "                        installed one, the loader's search path)\n"
#endif
      "      --proxy URL       connect through the HTTP proxy at\n"
      "                        http://[USER:PASSWORD@]HOST[:PORT] (port 1080 when none\n"
      "                        is given), credentials sent as Basic; \"\" for none\n"
      "                        (default: the proxy variables below)\n"
      "      --noproxy LIST    hosts to reach directly, in place of no_proxy\n"
      "  -h, --help            this text\n"
      "  -V, --version         the program's version\n"
      "\n"
      "Environment:\n"
      "  XMLENUM_SERVER        the servers when no --server is given, separated by\n"
      "                        commas or spaces\n"
      "  XMLENUM_ACP           the ANSI code page of names and requests, a number\n"
      "                        (default 1252); names are printed in the locale's\n"
      "                        character set (UTF-8 in JSON), what does not convert\n"
      "                        as \\xNN\n"
      "  http_proxy            the proxy for plain HTTP (lower case only)\n"
      "  https_proxy, HTTPS_PROXY\n"
      "                        the proxy with --tls\n"
      "  all_proxy, ALL_PROXY  the proxy when the one above is not set\n"
      "  no_proxy, NO_PROXY    hosts to reach directly: \"*\" for all, or names (and\n"
      "                        the names below them) and IPv4 addresses[/BITS],\n"
      "                        separated by commas\n"
      "\n"
      "Exit status (with --json, the error's \"exit\" and its \"kind\"):\n"
      "   0           success\n"
      "   1 other     another failure (the driver, stdout)\n"
      "   2 usage     the command line, XMLENUM_SERVER or a proxy variable\n"
      "   3 resolve   no server name resolves\n"
      "   4 connect   no server could be reached\n"
      "   5 timeout   a wait ran out (--timeout, --max-time)\n"
      "   6 service   the service reported an error\n"
      "   7 answer    the answer could not be used\n"
      "   8 memory    the list limit, or memory ran out\n"
      "  with --tls:\n"
      "   9 untrusted the certificate's issuer is not trusted\n"
      "  10 mismatch  the certificate names neither the server's name nor address\n"
      "  11 expired   the certificate has expired, or is not valid yet\n"
      "  12 handshake the server refused the handshake, or TLS failed in it or later\n"
      "  13 plaintext the server does not speak TLS\n"
      "  through a proxy (one that does not answer in time: 5):\n"
      "  14 proxy     the proxy cannot be reached, or refused the tunnel\n"
      "  15 proxyauth the proxy wants credentials, or refused them\n";
  return text;
}

void BuildConfiguration(const Options& options, Configuration* out) {
  std::memset(out, 0, sizeof(*out));
  std::vector<std::string> servers = options.servers;
  if (servers.empty()) servers.push_back(kDefaultServer);
  for (size_t i = 0; i < servers.size() && i < kMaxServers; ++i) {
    std::string entry = servers[i];
    if (options.tls && entry != "-----" && entry != "!" && entry.find(':') == std::string::npos)
      entry += ":" + std::to_string(kHttpsPort);
    std::strncpy(out->entries[i], entry.c_str(), kEntrySize - 1);
  }
  out->parameters.PrimaryServer = out->entries[0];
  out->parameters.ServerListData = out->entries[0];
  out->parameters.ReceiveTimeout = options.timeoutMs;
  out->parameters.PreferDnsAddresses = options.dns ? 1 : 0;
}

void BuildRequest(const Options& options, EnumRequest* request) {
  std::memset(request, 0, sizeof(*request));
  switch (options.kind) {
    case ListKind::Servers:
      request->Kind = EnumKindServerOrApp;
      break;
    case ListKind::Apps:
      request->Kind = EnumKindServerOrApp;
      request->Flags = EnumFlagApps;
      break;
    case ListKind::Farms:
      request->Kind = EnumKindServerFarm;
      break;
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
  if (colon != std::string::npos) host.resize(colon);
  if (host.empty() || IsDotted(host)) return std::string();
  return host;
}

const char* ExitKind(int exitCode) {
  switch (exitCode) {
    case kExitOk:
      return "ok";
    case kExitFailure:
      return "other";
    case kExitUsage:
      return "usage";
    case kExitResolve:
      return "resolve";
    case kExitConnect:
      return "connect";
    case kExitTimeout:
      return "timeout";
    case kExitService:
      return "service";
    case kExitAnswer:
      return "answer";
    case kExitMemory:
      return "memory";
    case kExitTlsUntrusted:
      return "untrusted";
    case kExitTlsName:
      return "mismatch";
    case kExitTlsExpired:
      return "expired";
    case kExitTlsRefused:
      return "handshake";
    case kExitTlsNotTls:
      return "plaintext";
    case kExitProxy:
      return "proxy";
    case kExitProxyAuth:
      return "proxyauth";
    default:
      return "other";
  }
}

std::string ServerAsGiven(const std::vector<std::string>& servers, bool tls,
                          const std::string& name, const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return address;
  const std::string ip = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  for (const std::string& entry : EntriesInUse(servers)) {
    const size_t c = entry.rfind(':');
    const std::string host = entry.substr(0, c);
    const std::string entryPort = c != std::string::npos ? entry.substr(c + 1)
                                  : tls                  ? std::to_string(kHttpsPort)
                                                         : std::to_string(kHttpPort);
    if (entryPort != port) continue;
    if (host == ip || (!name.empty() && EqualsNoCase(host.data(), host.size(), name.c_str())))
      return entry;
  }
  return name.empty() ? address : name + ":" + port;
}

std::vector<std::string> EntriesInUse(const std::vector<std::string>& servers) {
  std::vector<std::string> used;
  for (const std::string& entry : servers) {
    if (entry == "!") break;
    if (entry != "-----") used.push_back(entry);
  }
  return used;
}

uint32_t CodePageFrom(const char* text, bool* usable) {
  *usable = true;
  if (text == nullptr || *text == '\0') return 1252;
  // The driver's own rule, so that both read the same code page.
  uint32_t codePage = 1252;
  if (!ParseCodePageText(text, &codePage)) {
    *usable = false;
    return 1252;
  }
  return codePage;
}

std::string CodePageWarning(const char* text) {
  if (text == nullptr || *text == '\0') return "";
  const std::string given = std::string("xmlenum: warning: XMLENUM_ACP \"") + text + "\"";
  uint32_t codePage = 1252;
  if (!ParseCodePageText(text, &codePage))
    return given + " is not a code page number; names are read as code page 1252\n";
  // The driver declares 0 and 1 without an encoding, and would declare a number no
  // code page has (they are 16-bit) under a made-up name.
  if (codePage <= 1) return given + " names no code page; the requests declare no encoding\n";
  if (codePage > 65535)
    return given + " is no code page (they run up to 65535); the requests declare the " +
           "encoding \"Windows-" + std::to_string(codePage) + "\", which no service knows\n";
  return "";
}

// --- Output ---

void Output::Drain() {
  if (!failed_ && used_ != 0 && !sink_(context_, buffer_, used_)) {
    failed_ = true;
    error_ = errno;
  }
  used_ = 0;
}

void Output::Append(const char* data, size_t size) {
  if (size <= sizeof(buffer_) - used_) {
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
    return;
  }
  while (size != 0) {
    if (used_ == sizeof(buffer_)) Drain();
    size_t n = sizeof(buffer_) - used_;
    if (n > size) n = size;
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
  }
}

void Output::Append(const char* text) { Append(text, std::strlen(text)); }

bool Output::Flush() {
  Drain();
  return !failed_;
}

bool WriteToDescriptor(void* context, const char* data, size_t size) {
  const int fd = *static_cast<int*>(context);
  while (size != 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Code page 1252 from 0x80 to 0x9F; 0 marks the five bytes it leaves undefined.
const uint16_t k1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool IsControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// The character at p (at most `left` bytes) in the code page, as code points in cps:
// the bytes it spans, or 0 when its first byte must be shown escaped (a control, or
// no character of the code page). Code page 1252 from its table, the others from the
// system's.
size_t Decode(const unsigned char* p, size_t left, uint32_t codePage, uint32_t* cps,
              size_t* count) {
  const unsigned char byte = p[0];
  *count = 1;
  if (byte < 0x20 || byte == 0x7F) return 0;
  if (byte < 0x80) {
    cps[0] = byte;
    return 1;
  }
  if (codePage == 1252) {
    cps[0] = byte < 0xA0 ? k1252High[byte - 0x80] : byte;
    return cps[0] != 0 ? 1 : 0;
  }
  const size_t n = DecodeCharacter(codePage, p, left, cps, count);
  for (size_t i = 0; i < *count && n != 0; ++i)
    if (IsControl(cps[i])) return 0;
  return n;
}

void PutUtf8(Output& out, uint32_t c) {
  if (c < 0x80) {
    out.Put(static_cast<char>(c));
  } else if (c < 0x800) {
    out.Put(static_cast<char>(0xC0 | (c >> 6)));
    out.Put(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.Put(static_cast<char>(0xE0 | (c >> 12)));
    out.Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.Put(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.Put(static_cast<char>(0xF0 | (c >> 18)));
    out.Put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.Put(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

const char kHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

void PutJsonEscape(Output& out, unsigned byte) {
  out.Append("\\u00", 4);
  out.Put(kLowerHex[byte >> 4]);
  out.Put(kLowerHex[byte & 0xF]);
}

// A session entry is "1:NAME" (an application) or "2:NAME" (a server).
const char* SessionType(const char** name, size_t* size) {
  const char* entry = *name;
  if (*size >= 2 && entry[1] == ':' && (entry[0] == '1' || entry[0] == '2')) {
    *name += 2;
    *size -= 2;
    return entry[0] == '1' ? "app" : "server";
  }
  return nullptr;
}

const char* ListName(ListKind kind) {
  switch (kind) {
    case ListKind::Servers:
      return "servers";
    case ListKind::Apps:
      return "apps";
    case ListKind::Farms:
      return "farms";
    case ListKind::Sessions:
      return "sessions";
  }
  return "servers";
}

// Length of a valid UTF-8 sequence at p (at most `left` bytes), or 0.
size_t Utf8Length(const unsigned char* p, size_t left) {
  size_t n = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 ? 2 : 0;
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

bool IsPlain(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

// How many bytes from p on print as themselves (0x20 to 0x7E), looked at sixteen or
// eight at a time: names are mostly such runs, which go out in one copy.
size_t PlainRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Signed compares: bytes of 0x80 and above are negative, so below 0x20 as well.
  const __m128i belowSpace = _mm_set1_epi8(0x1F);
  const __m128i delete_ = _mm_set1_epi8(0x7F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i plain = _mm_and_si128(_mm_cmpgt_epi8(v, belowSpace), _mm_cmplt_epi8(v, delete_));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xFFFFu;
    if (other != 0) return i + static_cast<size_t>(__builtin_ctz(other));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Some byte below 0x20, or of 0x7F and above (whose high bit is set itself or
    // after adding 1).
    const uint64_t low = (w - kOnes * 0x20) & ~w;
    const uint64_t high = (w + kOnes) | w;
    if (((low | high) & kHigh) != 0) break;
  }
  while (i < n && IsPlain(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// A character whose first byte does not print as itself, in the text's character set,
// or that byte escaped: the number of bytes written for.
size_t PutTextCharacter(Output& out, const char* p, size_t left, uint32_t codePage) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  uint32_t cps[kMaxCodePoints];
  size_t count = 0;
  const size_t n = Decode(bytes, left, codePage, cps, &count);
  if (n != 0 && TextIsUtf8()) {
    for (size_t i = 0; i < count; ++i) PutUtf8(out, cps[i]);
    return n;
  }
  if (n != 0) {
    char encoded[kMaxEncoded * kMaxCodePoints];
    size_t used = 0;
    size_t i = 0;
    for (size_t k; i < count && (k = EncodeForText(cps[i], encoded + used)) != 0; ++i) used += k;
    if (i == count) {
      out.Append(encoded, used);
      return n;
    }
  }
  out.Append("\\x", 2);
  out.Put(kHex[bytes[0] >> 4]);
  out.Put(kHex[bytes[0] & 0xF]);
  return 1;
}

// WriteTextName up to the entry's NUL, or all of left when none comes: the length of
// the name, found in the same pass.
size_t WriteTextEntry(Output& out, const char* name, size_t left, uint32_t codePage) {
  size_t i = 0;
  for (;;) {
    const size_t run = PlainRun(name + i, left - i);
    out.Append(name + i, run);
    i += run;
    if (i == left || name[i] == '\0') return i;
    // A character ends at the entry's NUL at the latest.
    const void* nul = std::memchr(name + i, '\0', left - i < 4 ? left - i : 4);
    const size_t room =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - name) - i : left - i;
    i += PutTextCharacter(out, name + i, room, codePage);
  }
}

// The list's first whole plain names straight into the output, sixteen bytes at a
// time, NULs turned into newlines; where the entry-by-entry loop resumes (an entry's
// start). The list's last byte, which closes it, is left to that loop.
uint32_t CopyPlainNames(Output& out, const char* list, uint32_t length, uint32_t codePage) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i belowSpace = _mm_set1_epi8(0x1F);
  const __m128i delete_ = _mm_set1_epi8(0x7F);
  const __m128i newline = _mm_set1_epi8('\n');
  unsigned afterNul = 1;  // i is at an entry's start
  bool more = true;
  while (more && i + 16 < length) {
    char* room = out.Room(Output::kRoom);
    size_t used = 0;
    for (; used < Output::kRoom && i + 16 < length; used += 16, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + i));
      const __m128i nul = _mm_cmpeq_epi8(v, _mm_setzero_si128());
      const __m128i plain =
          _mm_and_si128(_mm_cmpgt_epi8(v, belowSpace), _mm_cmplt_epi8(v, delete_));
      const unsigned nuls = static_cast<unsigned>(_mm_movemask_epi8(nul));
      // Another byte, or an empty entry (a NUL right after a NUL or at the start).
      if (static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(plain, nul))) != 0xFFFFu ||
          (nuls & ((nuls << 1) | afterNul)) != 0) {
        more = false;
        break;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(room + used),
                       _mm_or_si128(v, _mm_and_si128(nul, newline)));
      afterNul = nuls >> 15;
    }
    out.Advance(used);
  }
  if (afterNul == 0) {
    // The last block cut a name: its rest as the loop would write it.
    const size_t size = WriteTextEntry(out, list + i, length - i, codePage);
    out.Put('\n');
    i += static_cast<uint32_t>(size) + 1;
  }
#else
  (void)out;
  (void)list;
  (void)length;
  (void)codePage;
#endif
  return i;
}

}  // namespace

void WriteTextName(Output& out, const char* name, size_t size, uint32_t codePage) {
  for (size_t i = 0; i < size;) {
    const size_t run = PlainRun(name + i, size - i);
    out.Append(name + i, run);
    i += run;
    if (i == size) break;
    i += PutTextCharacter(out, name + i, size - i, codePage);
  }
}

void WriteJsonName(Output& out, const char* name, size_t size, uint32_t codePage) {
  out.Put('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  for (size_t i = 0; i < size;) {
    const unsigned char byte = bytes[i];
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.Put(static_cast<char>(byte));
      ++i;
      continue;
    }
    uint32_t cps[kMaxCodePoints];
    size_t count = 0;
    const size_t n = Decode(bytes + i, size - i, codePage, cps, &count);
    if (n == 0) {
      PutJsonEscape(out, byte);
      ++i;
      continue;
    }
    for (size_t k = 0; k < count; ++k) {
      if (cps[k] == '"' || cps[k] == '\\') out.Put('\\');
      PutUtf8(out, cps[k]);
    }
    i += n;
  }
  out.Put('"');
}

void WriteJsonText(Output& out, const std::string& text) {
  out.Put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size();
  for (size_t i = 0; i < size;) {
    unsigned char byte = p[i];
    if (byte == '"' || byte == '\\') {
      out.Put('\\');
      out.Put(static_cast<char>(byte));
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      PutJsonEscape(out, byte);
      ++i;
    } else if (byte < 0x80) {
      out.Put(static_cast<char>(byte));
      ++i;
    } else if (size_t n = Utf8Length(p + i, size - i)) {
      out.Append(text.data() + i, n);
      i += n;
    } else {
      out.Append("\\ufffd", 6);
      ++i;
    }
  }
  out.Put('"');
}

void WriteNames(Output& out, const char* list, uint32_t length, const ListFacts& facts, bool json,
                uint32_t codePage) {
  if (json) {
    out.Append("{\"version\": 1, \"list\": \"");
    out.Append(ListName(facts.kind));
    out.Put('"');
    if (!facts.server.empty()) {
      out.Append(", \"server\": ");
      WriteJsonText(out, facts.server);
    }
    if (!facts.address.empty()) {
      out.Append(", \"address\": ");
      WriteJsonText(out, facts.address);
    }
    if (!facts.protocol.empty()) {
      out.Append(", \"protocol\": ");
      WriteJsonText(out, facts.protocol);
    }
    out.Append(", \"names\": [");
  }
  bool first = true;
  uint32_t i = 0;
  if (!json && facts.kind != ListKind::Sessions && list != nullptr)
    i = CopyPlainNames(out, list, length, codePage);
  // The last byte is the closing empty entry; stop at it, or at any empty entry.
  while (list != nullptr && i + 1 < length && list[i] != '\0') {
    const char* name = list + i;
    if (!json) {
      size_t left = length - i;
      const char* type = facts.kind == ListKind::Sessions ? SessionType(&name, &left) : nullptr;
      if (type != nullptr) {
        out.Append(type);
        out.Append(": ", 2);
      }
      const size_t size = WriteTextEntry(out, name, left, codePage);
      out.Put('\n');
      i = static_cast<uint32_t>(name + size + 1 - list);
      continue;
    }
    const void* nul = std::memchr(name, '\0', length - i);
    size_t size = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - name)
                                 : static_cast<size_t>(length - i);
    i += static_cast<uint32_t>(size) + 1;
    const char* type = facts.kind == ListKind::Sessions ? SessionType(&name, &size) : nullptr;
    out.Append(first ? "\n  " : ",\n  ");
    if (facts.kind == ListKind::Sessions) {
      out.Append("{\"type\": ");
      if (type != nullptr) {
        out.Put('"');
        out.Append(type);
        out.Put('"');
      } else {
        out.Append("null");
      }
      out.Append(", \"name\": ");
      WriteJsonName(out, name, size, codePage);
      out.Put('}');
    } else {
      WriteJsonName(out, name, size, codePage);
    }
    first = false;
  }
  if (json) out.Append(first ? "]}\n" : "\n]}\n");
}

// --- Failures ---

namespace {

bool IsSocketCode(uint32_t code) {
  return (code >= ResultSocketErrorFirst1 && code <= ResultSocketErrorLast1) ||
         (code >= ResultSocketErrorFirst2 && code <= ResultSocketErrorLast2) ||
         (code >= ResultSocketErrorFirst3 && code <= ResultSocketErrorLast3);
}

// A code the service put in its answer (ErrorId, BrowserError), as opposed to one of
// the driver's or the host's own.
bool IsServiceCode(uint32_t code) {
  if (code >= ResultServerOverloaded && code <= ResultParserError) return true;
  if (code == ResultBrowserError19) return true;
  // Unmapped BrowserError numbers come back as themselves.
  return XmlenumResultName(code) == nullptr && !IsSocketCode(code);
}

std::string Duration(uint32_t ms) {
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// What one server did, as a clause that names it; empty when nothing went wrong
// that the host could see and `answerBlamed` is false.
std::string AttemptText(const ServerAttempt& a, const FailureContext& context, bool answerBlamed) {
  const std::string& p = a.peer;
  if (a.proxyExit == kExitProxyAuth)
    return a.proxyText + " (the proxy URL takes them: http://USER:PASSWORD@HOST:PORT)";
  if (a.proxyExit != 0) return a.proxyText;
  switch (a.tls) {
    case ServerAttempt::Tls::None:
      break;
    case ServerAttempt::Tls::Untrusted:
      return a.tlsText + " (--cacert FILE names a CA to trust)";
    case ServerAttempt::Tls::NotTls:
      return a.tlsText + " (leave out --tls for a plain HTTP service)";
    case ServerAttempt::Tls::Timeout:
      return a.tlsText + " (--timeout)";
    default:
      return a.tlsText;
  }
  if (a.connectTimedOut)
    return "connection to " + p + " timed out: no answer to the connect within " +
           Duration(context.connectTimeoutMs) + " (--connect-timeout)";
  if (!a.connectError.empty()) return "connection to " + p + " " + a.connectError;
  if (!a.errorText.empty())
    return p + " answered with " + (a.errorElement.empty() ? "the error" : a.errorElement) + " \"" +
           a.errorText + "\"";
  if (!a.statusLine.empty()) return p + " answered \"" + a.statusLine + "\"";
  switch (a.stall) {
    case Stall::BeforeAnswer:
      return "no answer from " + p + " within " + Duration(context.timeoutMs) + " (--timeout)";
    case Stall::InAnswer: {
      uint32_t longWait = InAnswerWaitMs(context.timeoutMs);
      // Until the first bytes of its head are in, an answer is awaited with --timeout.
      if (a.stallMs != 0 && a.stallMs < (longWait + context.timeoutMs) / 2)
        return "the answer from " + p + " stopped at its start: no more bytes within " +
               Duration(context.timeoutMs) + " (--timeout)";
      return "the answer from " + p + " stopped in the middle: no more bytes within " +
             Duration(longWait) + ", the driver's wait within an answer";
    }
    case Stall::Deadline:
      return std::string(a.inAnswer ? "the answer from " + p + " was not complete"
                                    : "no answer from " + p) +
             " when --max-time " + Duration(context.maxTimeMs) + " ran out";
    case Stall::None:
      break;
  }
  if (!a.otherError.empty()) return "connection to " + p + " " + a.otherError;
  if (a.closed) {
    if (!a.inAnswer) return p + " closed the connection without answering";
    return p + " closed the connection in the middle of its answer";
  }
  return answerBlamed ? p + " sent an answer that could not be used" : std::string();
}

int AttemptExit(const ServerAttempt& a) {
  if (a.proxyExit != 0) return a.proxyExit;
  switch (a.tls) {
    case ServerAttempt::Tls::None:
      break;
    case ServerAttempt::Tls::Untrusted:
      return kExitTlsUntrusted;
    case ServerAttempt::Tls::NameMismatch:
      return kExitTlsName;
    case ServerAttempt::Tls::Expired:
      return kExitTlsExpired;
    case ServerAttempt::Tls::Refused:
      return kExitTlsRefused;
    case ServerAttempt::Tls::NotTls:
      return kExitTlsNotTls;
    case ServerAttempt::Tls::Timeout:
      return kExitTimeout;
    case ServerAttempt::Tls::Other:
      return kExitTlsRefused;
  }
  if (!a.connectError.empty()) return kExitConnect;
  if (!a.errorText.empty() || !a.statusLine.empty()) return kExitService;
  if (a.stall != Stall::None) return kExitTimeout;
  if (!a.otherError.empty() || a.closed) return kExitConnect;
  return kExitAnswer;
}

// One attempt per server, the last of each, in the order the servers were first tried.
std::vector<const ServerAttempt*> LastPerServer(const std::vector<ServerAttempt>& attempts) {
  std::vector<const ServerAttempt*> out;
  for (const ServerAttempt& a : attempts) {
    bool seen = false;
    for (const ServerAttempt*& o : out) {
      if (o->peer == a.peer) {
        o = &a;
        seen = true;
      }
    }
    if (!seen) out.push_back(&a);
  }
  return out;
}

std::string Meaning(uint32_t code) {
  switch (code) {
    case ResultSelectionRefused:
      return "the host's checks refused the server selection";
    case ResultOpenNoMemory:
      return "memory ran out while the server addresses were prepared";
    case ResultOpenNoSocket:
      return "the socket system could not start or make a socket";
    case ResultServerOverloaded:
      return "the directory service is overloaded";
    case ResultNoAltAddress:
      return "the directory service has no alternative address";
    case ResultHostUnreachable:
      return "the directory service cannot reach the host";
    case ResultServiceError:
      return "the directory service reported an error, or did not answer the protocol "
             "negotiation usably";
    case ResultUnspecified:
      return "the directory service reported an unspecified error";
    case ResultVersionMismatch:
      return "the service does not speak a protocol version we know";
    case ResultBadRequest:
      return "the directory service refused the request (bad request or failed credentials)";
    case ResultParserError:
      return "the directory service could not parse the request, or the address it named did "
             "not answer the protocol negotiation";
    case ResultNoMemory:
      return "memory ran out";
    case ResultBufferTooSmall:
      return "the information buffer is too small";
    case ResultNoList:
      return "there was no list to free";
    case ResultNotOpen:
      return "the driver is not open";
    case ResultAlreadyOpen:
      return "the driver is already open";
    case ResultFailed:
      return "the service's answer could not be used";
    case ResultBrowserError19:
      return "the directory service reported browser error 19";
    case ResultNoSocket:
      return "no socket could be made";
    case ResultOpenSocketRefused:
      return "the system refused to make the first socket";
    default:
      break;
  }
  if (IsSocketCode(code))
    return "the host's socket library failed (code " + std::to_string(code) + ")";
  return "the service reported error " + std::to_string(code);
}

}  // namespace

uint32_t InAnswerWaitMs(uint16_t timeoutMs) {
  const uint32_t q = timeoutMs / 10u;
  return (q > 600 ? q * 10 : 6000) * 10;
}

Failure HostFailure(int exitCode, const std::string& message) {
  Failure f;
  f.exitCode = exitCode;
  f.message = message;
  f.meaning = message;
  return f;
}

Failure DescribeFailure(uint32_t code, const FailureContext& context) {
  Failure f;
  f.hasCode = true;
  f.code = code;
  std::vector<const ServerAttempt*> servers = LastPerServer(context.attempts);
  const ServerAttempt* last = context.attempts.empty() ? nullptr : &context.attempts.back();
  bool serviceSpoke = last != nullptr && !last->errorText.empty();

  std::string meaning;
  bool serviceMeaning = false;  // true of the last server's answer alone
  if (code == ResultNoMemory && serviceSpoke) {
    meaning =
        "the directory service reported an error that the driver reports as memory running out";
    serviceMeaning = true;
    f.exitCode = kExitService;
  } else if (code == ResultNoMemory) {
    uint64_t received = last != nullptr ? last->bytesReceived : 0;
    // A list needs at least as many answer bytes as it holds.
    if (received > kListLimit && context.memoryAvailable)
      meaning = "the names exceed the driver's 16 MiB list limit";
    else
      meaning = "memory ran out";
    f.exitCode = kExitMemory;
  } else if (code == ResultOpenNoMemory) {
    meaning = Meaning(code);
    f.exitCode = kExitMemory;
  } else if (code == ResultFailed || IsSocketCode(code)) {
    if (last != nullptr) {
      f.exitCode = AttemptExit(*last);
    } else {
      f.exitCode =
          IsSocketCode(code) || !context.socketFailure.empty() ? kExitConnect : kExitAnswer;
      meaning = !context.socketFailure.empty() ? context.socketFailure : Meaning(code);
    }
  } else if (IsServiceCode(code)) {
    meaning = Meaning(code);
    serviceMeaning = true;
    f.exitCode = kExitService;
  } else {
    meaning = Meaning(code);
    f.exitCode = kExitFailure;
  }

  // What each server did: the whole meaning of a 1034, an addition to a code with a
  // meaning of its own. The list limit and memory are the driver's own affair.
  if (f.exitCode == kExitMemory && !serviceSpoke) servers.clear();
  const bool answerBlamed = code == ResultFailed || IsSocketCode(code);
  std::string account;
  size_t clauses = 0;
  size_t answerEnd = std::string::npos;  // end of the last server's clause
  for (const ServerAttempt* a : servers) {
    std::string text = AttemptText(*a, context, answerBlamed);
    if (text.empty()) continue;
    if (!account.empty()) account += "; ";
    account += text;
    ++clauses;
    if (a->peer == last->peer) answerEnd = account.size();
  }
  for (const std::string& name : context.unresolved) {
    if (!account.empty()) account += "; ";
    account += name + " does not resolve";
    ++clauses;
  }
  // With other servers in the account, a service's meaning goes with the server
  // that answered it, not over all of them.
  if (serviceMeaning && clauses > 1 && answerEnd != std::string::npos) {
    account.insert(answerEnd, " (" + meaning + ")");
    meaning.clear();
  }
  std::string out = std::to_string(code);
  const char* name = XmlenumResultName(code);
  if (name != nullptr) {
    out += ' ';
    out += name;
  }
  if (meaning.empty()) {
    meaning = account.empty() ? Meaning(code) : account;
  } else if (!account.empty()) {
    meaning += " (" + account + ")";
  }
  f.meaning = meaning;
  f.message = out + ": " + meaning;
  if (last != nullptr && !last->address.empty()) {
    f.address = last->address;
    f.server = ServerAsGiven(context.servers, context.tls, last->name, last->address);
  }
  return f;
}

void WriteJsonFailure(Output& out, const Failure& failure) {
  out.Append("{\"error\": {\"code\": ");
  if (failure.hasCode) {
    out.Append(std::to_string(failure.code));
  } else {
    out.Append("null");
  }
  out.Append(", \"name\": ");
  const char* name = failure.hasCode ? XmlenumResultName(failure.code) : nullptr;
  if (name != nullptr) {
    out.Put('"');
    out.Append(name);
    out.Put('"');
  } else {
    out.Append("null");
  }
  out.Append(", \"message\": ");
  WriteJsonText(out, failure.meaning);
  out.Append(", \"exit\": ");
  out.Append(std::to_string(failure.exitCode));
  out.Append(", \"kind\": \"");
  out.Append(ExitKind(failure.exitCode));
  out.Put('"');
  if (!failure.server.empty()) {
    out.Append(", \"server\": ");
    WriteJsonText(out, failure.server);
  }
  if (!failure.address.empty()) {
    out.Append(", \"address\": ");
    WriteJsonText(out, failure.address);
  }
  out.Append("}}\n");
}

std::string ResultLine(const char* procedure, uint32_t code) {
  std::string out = std::string(procedure) + " -> " + std::to_string(code);
  const char* name = code != 0 ? XmlenumResultName(code) : nullptr;
  if (name != nullptr) {
    out += ' ';
    out += name;
  }
  return out;
}

}  // namespace xmlenum::host

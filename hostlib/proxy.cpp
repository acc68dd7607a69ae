#include "hostlib/proxy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "hostlib/attempts.h"
#include "hostlib/socket_system.h"
#include "platform/text.h"

namespace xmlenum::hostlib::proxy {
namespace {

using sys::Clock;

std::string LowerCase(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

// %XX as the byte; false for a % without two hex digits after it.
bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// A dotted quad as its 32 bits, high byte first.
bool ParseAddress(const std::string& text, uint32_t* address) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned part = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (part > 255 || digits > 3) return false;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *address = value;
  return true;
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// One no_proxy entry against the host.
bool EntryMatches(std::string entry, const std::string& host, bool hostIsAddress,
                  uint32_t hostAddress) {
  const size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    uint32_t network = 0;
    uint16_t bits = 0;
    const std::string length = entry.substr(slash + 1);
    if (!hostIsAddress || !ParseAddress(entry.substr(0, slash), &network)) return false;
    if (length == "0") return true;
    if (!ParsePort(length, &bits) || bits > 32) return false;
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return (network & mask) == (hostAddress & mask);
  }
  uint32_t address = 0;
  if (ParseAddress(entry, &address)) return hostIsAddress && address == hostAddress;
  if (hostIsAddress) return false;
  if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  entry = LowerCase(entry);
  if (host == entry) return true;
  return host.size() > entry.size() &&
         host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

// --- The run's settings ---

struct Settings {
  bool on = false;
  Url url;
  std::string shown;
  std::string noProxy;
};

Settings& State() {
  static Settings settings;
  return settings;
}

int RemainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
}

// The proxy's address: a dotted quad, else the first IPv4 address of its name.
bool Resolve(const Url& url, sockaddr_in* to) {
  *to = sockaddr_in{};
  to->sin_family = AF_INET;
  to->sin_port = htons(url.port);
  if (inet_pton(AF_INET, url.host.c_str(), &to->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(url.host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (addrinfo* ai = list; ai != nullptr && !found; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    sockaddr_in address;
    std::memcpy(&address, ai->ai_addr, sizeof(address));
    to->sin_addr = address.sin_addr;
    found = true;
  }
  freeaddrinfo(list);
  return found;
}

// The first line of a head, for messages: printable bytes only, at most 200.
std::string FirstLine(const std::string& head) {
  std::string line;
  for (char c : head) {
    if (c == '\r' || c == '\n' || line.size() == 200) break;
    line.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return line;
}

// The status code of "HTTP/1.x NNN ...", or 0 when the line is none.
int StatusOf(const std::string& line) {
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') return 0;
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return 0;
  return code >= 100 ? code : 0;
}

void TraceHead(const std::string& head) {
  if (!record::Tracing()) return;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    if (end == start) break;
    std::string line;
    for (size_t i = start; i < end && line.size() < 200; ++i)
      line.push_back(head[i] >= 0x20 && head[i] < 0x7F ? head[i] : '?');
    record::TraceHeadLine("< " + line);
    start = end + 2;
  }
}

// Sends all of the request before `end`; errno-style 0 or cause.
int SendAll(int32_t socket, const std::string& request, Clock::time_point end) {
  size_t sent = 0;
  while (sent < request.size()) {
    const long n = sys::Send(socket, request.data() + sent, request.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno != EWOULDBLOCK && errno != EAGAIN) return errno;
    const int ready = sys::WaitFor(socket, POLLOUT, RemainingMs(end));
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0 && errno != EINTR) return errno;
  }
  return 0;
}

// Reads the answer head, and not a byte more, before `end`: 0, or the errno-style
// cause (ETIMEDOUT, EPIPE for a close before its end, EMSGSIZE past the limit).
int ReadHead(int32_t socket, std::string* head, Clock::time_point end) {
  char chunk[2048];
  for (;;) {
    const int ready = sys::WaitFor(socket, POLLIN, RemainingMs(end));
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const long peeked = sys::Peek(socket, chunk, sizeof chunk);
    if (peeked == 0) return EPIPE;
    if (peeked < 0) {
      if (errno == EINTR || errno == EWOULDBLOCK || errno == EAGAIN) continue;
      return errno;
    }
    const size_t before = head->size();
    head->append(chunk, static_cast<size_t>(peeked));
    const size_t from = before >= 3 ? before - 3 : 0;
    const size_t mark = head->find("\r\n\r\n", from);
    size_t take = static_cast<size_t>(peeked);
    if (mark != std::string::npos) take = mark + 4 - before;
    head->resize(before + take);
    // Take from the socket what belongs to the head.
    for (size_t taken = 0; taken < take;) {
      const long n = sys::Receive(socket, chunk, take - taken);
      if (n <= 0) {
        if (n == -1 && errno == EINTR) continue;
        return n == 0 ? EPIPE : errno;
      }
      taken += static_cast<size_t>(n);
    }
    if (mark != std::string::npos) return 0;
    if (head->size() >= kHeadLimit) return EMSGSIZE;
  }
}

}  // namespace

bool ParseUrl(const std::string& text, Url* url, std::string* error) {
  const std::string forms = "a proxy is http://[USER:PASSWORD@]HOST[:PORT]";
  std::string rest = text;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    const std::string name = LowerCase(rest.substr(0, scheme));
    if (name != "http") {
      *error = "proxy \"" + name + "://\" is not supported; " + forms;
      return false;
    }
    rest.erase(0, scheme + 3);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  Url parsed;
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    rest.erase(0, at + 1);
    const size_t colon = userInfo.find(':');
    if (!PercentDecode(userInfo.substr(0, colon), &parsed.user) ||
        (colon != std::string::npos &&
         !PercentDecode(userInfo.substr(colon + 1), &parsed.password))) {
      *error = "the proxy's credentials have a % without two hex digits after it; " + forms;
      return false;
    }
    parsed.credentials = true;
  }
  if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos) {
    *error = "a proxy URL has no path; " + forms;
    return false;
  }
  if (!rest.empty() && rest[0] == '[') {
    *error = "an IPv6 proxy cannot be used; " + forms;
    return false;
  }
  const size_t colon = rest.find(':');
  parsed.host = rest.substr(0, colon);
  if (colon != std::string::npos && !ParsePort(rest.substr(colon + 1), &parsed.port)) {
    *error = "proxy \"" + rest + "\" has no port from 1 to 65535; " + forms;
    return false;
  }
  bool hostOk = !parsed.host.empty() && parsed.host.size() < 256;
  for (char c : parsed.host) hostOk = hostOk && IsHostCharacter(c);
  if (!hostOk) {
    *error = "proxy \"" + rest + "\" names no host; " + forms;
    return false;
  }
  *url = parsed;
  return true;
}

std::string Shown(const Url& url) {
  return std::string("http://") + (url.credentials ? "***@" : "") + url.host + ":" +
         std::to_string(url.port);
}

bool Exempt(const std::string& noProxy, const std::string& host) {
  std::string name = LowerCase(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  uint32_t address = 0;
  const bool isAddress = ParseAddress(name, &address);
  // "*" exempts all only as the whole list, as curl has it.
  const size_t first = noProxy.find_first_not_of(" \t\n");
  if (first != std::string::npos &&
      noProxy.substr(first, noProxy.find_last_not_of(" \t\n") + 1 - first) == "*")
    return true;
  std::string entry;
  for (size_t i = 0; i <= noProxy.size(); ++i) {
    const char c = i < noProxy.size() ? noProxy[i] : ',';
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!entry.empty() && EntryMatches(entry, name, isAddress, address)) return true;
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  return false;
}

std::string FromEnvironment(bool tls, const std::function<const char*(const char*)>& lookup,
                            std::string* variable) {
  // http_proxy is read in lower case only: HTTP_PROXY may be set by a web server's
  // request for a CGI program.
  const std::vector<const char*> names =
      tls ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
          : std::vector<const char*>{"http_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value != nullptr && value[0] != '\0') {
      *variable = name;
      return value;
    }
  }
  variable->clear();
  return std::string();
}

std::string NoProxyFromEnvironment(const std::function<const char*(const char*)>& lookup) {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = lookup(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return std::string();
}

std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16) |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(kDigits[(v >> 6) & 63]);
    out.push_back(kDigits[v & 63]);
  }
  const size_t left = bytes.size() - i;
  if (left != 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (left == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(left == 2 ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Configure(const char* url, const char* noProxy, std::string* error) {
  Settings settings;
  if (url != nullptr && url[0] != '\0') {
    if (!ParseUrl(url, &settings.url, error)) return false;
    settings.on = true;
    settings.shown = Shown(settings.url);
  }
  settings.noProxy = noProxy != nullptr ? noProxy : "";
  State() = settings;
  return true;
}

bool Applies(const std::string& host) {
  const Settings& s = State();
  return s.on && !Exempt(s.noProxy, host);
}

Tunnel Open(int32_t socket, const std::string& target, const std::string& peer, int limitMs,
            bool cutByDeadline, const std::function<int(const sockaddr_in&, int)>& connect) {
  const Settings& s = State();
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
  Tunnel t;
  const std::string proxy = "proxy " + s.shown;
  const std::string forTarget = " (for " + peer + ")";
  auto fail = [&t](XmlenumHostOutcome outcome, int error, std::string words) {
    t.outcome = outcome;
    t.error = error;
    t.failure = std::move(words);
    return t;
  };
  sockaddr_in to{};
  if (!Resolve(s.url, &to)) {
    record::TraceLine("proxy %s -> does not resolve", s.shown.c_str());
    return fail(XMLENUM_HOST_PROXY_UNREACHABLE, EHOSTUNREACH,
                proxy + " does not resolve" + forTarget);
  }
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof dotted);
  const int error = connect(to, limitMs);
  record::TraceLine("connect to %s (%s:%u) for %s -> %s", proxy.c_str(), dotted,
                    static_cast<unsigned>(s.url.port), target.c_str(),
                    error == 0 ? "ok" : std::strerror(error));
  if (error == ETIMEDOUT) {
    t.pastDeadline = cutByDeadline;
    return fail(XMLENUM_HOST_PROXY_TIMEOUT, error,
                "connection to " + proxy + " timed out after " + std::to_string(limitMs) + " ms" +
                    forTarget);
  }
  if (error == ECONNREFUSED)
    return fail(XMLENUM_HOST_PROXY_UNREACHABLE, error,
                "connection to " + proxy + " refused" + forTarget);
  if (error != 0)
    return fail(XMLENUM_HOST_PROXY_UNREACHABLE, error,
                "connection to " + proxy + " failed: " + std::strerror(error) + forTarget);

  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  record::TraceHeadLine("> CONNECT " + target + " HTTP/1.1");
  record::TraceHeadLine("> Host: " + target);
  if (s.url.credentials) {
    request += "Proxy-Authorization: Basic " + Base64(s.url.user + ":" + s.url.password) + "\r\n";
    record::TraceHeadLine("> Proxy-Authorization: Basic ***");
  }
  request += "\r\n";
  std::string head;
  sys::SetNonBlocking(socket, true);
  int cause = SendAll(socket, request, end);
  if (cause == 0) cause = ReadHead(socket, &head, end);
  sys::SetNonBlocking(socket, false);
  TraceHead(head);
  const std::string asked = " to CONNECT " + target;
  if (cause == ETIMEDOUT) {
    t.pastDeadline = cutByDeadline;
    return fail(XMLENUM_HOST_PROXY_TIMEOUT, cause,
                "no answer from " + proxy + asked + " within " + std::to_string(limitMs) + " ms");
  }
  if (cause == EMSGSIZE)
    return fail(XMLENUM_HOST_PROXY_REFUSED, ECONNREFUSED,
                proxy + " answered" + asked + " with a head of over " + std::to_string(kHeadLimit) +
                    " bytes");
  if (cause != 0 && head.empty())
    return fail(XMLENUM_HOST_PROXY_REFUSED, ECONNREFUSED,
                proxy + " closed the connection without answering" + asked);
  const std::string line = FirstLine(head);
  const int status = StatusOf(line);
  if (status == 0)
    return fail(XMLENUM_HOST_PROXY_REFUSED, ECONNREFUSED,
                proxy + " answered" + asked + " with \"" + line + "\", which is not HTTP");
  if (cause != 0)
    return fail(XMLENUM_HOST_PROXY_REFUSED, ECONNREFUSED,
                proxy + " closed the connection in its answer \"" + line + "\"" + asked);
  // Some proxies answer wrong credentials with 401 rather than 407.
  if (status == 407 || status == 401)
    return fail(XMLENUM_HOST_PROXY_AUTH, EACCES,
                proxy + (s.url.credentials ? " refused the credentials" : " wants credentials") +
                    ": it answered \"" + line + "\"" + asked);
  if (status < 200 || status > 299)
    return fail(XMLENUM_HOST_PROXY_REFUSED, ECONNREFUSED,
                proxy + " answered \"" + line + "\"" + asked);
  return t;
}

}  // namespace xmlenum::hostlib::proxy

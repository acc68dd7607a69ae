// Connections through an HTTP proxy: the proxy's URL and the no_proxy list read as
// curl reads them, and the CONNECT exchange that turns a connection to the proxy into
// a tunnel to the service. This file owns the run's proxy settings; the socket table
// asks it, connect by connect, whether and how to go through the proxy.
#ifndef XMLENUM_HOSTLIB_PROXY_H
#define XMLENUM_HOSTLIB_PROXY_H

#include <cstdint>
#include <functional>
#include <string>

#include "xmlenum/hostlib.h"

// The system's, from socket_system.h; left out here so that a host's code can use the
// parsing below without the system's socket headers.
struct sockaddr_in;

namespace xmlenum::hostlib::proxy {

// curl's port for a proxy URL that names none.
constexpr uint16_t kDefaultPort = 1080;
// The longest answer head a proxy may send to CONNECT.
constexpr size_t kHeadLimit = 16384;

struct Url {
  std::string host;  // a name or a dotted quad
  uint16_t port = kDefaultPort;
  bool credentials = false;  // user (and password) given: sent as Basic
  std::string user;          // percent-decoded
  std::string password;
};

// "[http://][USER[:PASSWORD]@]HOST[:PORT][/]"; false with a sentence in *error for
// anything else (another scheme, a path, an IPv6 address, a bad port).
bool ParseUrl(const std::string& text, Url* url, std::string* error);

// The proxy for messages and traces, its credentials as ***: "http://***@HOST:PORT".
std::string Shown(const Url& url);

// Whether the no_proxy list exempts `host` (a name, or a dotted quad): "*" exempts
// all; otherwise entries separated by commas or white space, each a name that matches
// itself and the names below it (a leading dot changes nothing), an IPv4 address, or
// an address with a /BITS prefix length. Names compare without case and without a
// trailing dot.
bool Exempt(const std::string& noProxy, const std::string& host);

// The proxy curl would take from the environment for a plain (http_proxy) or a TLS
// (https_proxy, HTTPS_PROXY) connection, then all_proxy, ALL_PROXY; empty when none.
// `variable` gets the name it came from. `lookup` is getenv or a test's table.
std::string FromEnvironment(bool tls, const std::function<const char*(const char*)>& lookup,
                            std::string* variable);
// no_proxy, else NO_PROXY; empty when neither is set.
std::string NoProxyFromEnvironment(const std::function<const char*(const char*)>& lookup);

std::string Base64(const std::string& bytes);

// --- The run's settings ---

// The proxy (null or "": none) and the list of exempt hosts (null: none) for the
// connects to come; false with *error, and nothing changed, when the URL is not one.
bool Configure(const char* url, const char* noProxy, std::string* error);
// True when a connect to `host` (the remembered name, else the dotted address) goes
// through the proxy.
bool Applies(const std::string& host);

// How a tunnel through the proxy went.
struct Tunnel {
  XmlenumHostOutcome outcome = XMLENUM_HOST_OPEN;  // OPEN: the tunnel is up
  int error = 0;              // errno-style cause, for the driver's Windows Sockets number
  bool pastDeadline = false;  // the overall bound cut it short
  std::string failure;        // in words, naming the proxy
};

// Connects `socket` to the proxy with `connect` (errno-style result), asks it for a
// tunnel to `target` ("HOST:PORT") and reads its answer head, all within `limitMs`
// (cut short by the overall bound when `cutByDeadline`). The socket is left blocking,
// the tunnel's first byte unread. `peer` is the service's "a.b.c.d:port".
Tunnel Open(int32_t socket, const std::string& target, const std::string& peer, int limitMs,
            bool cutByDeadline, const std::function<int(const sockaddr_in&, int)>& connect);

}  // namespace xmlenum::hostlib::proxy

#endif  // XMLENUM_HOSTLIB_PROXY_H

// TLS under the socket table, over OpenSSL.
#include "hostlib/tls.h"

#if defined(XMLENUM_HOST_TLS)

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "hostlib/socket_system.h"

// The library is opened on the first TLS use only: a plain run neither maps nor
// relocates it.
#define XMLENUM_TLS_STRINGIZE2(x) #x
// The second macro level makes the argument expand before # turns it into text. With a single
// level the library name would end in the words OPENSSL_SHLIB_VERSION and not in its number; with
// the number 3 it ends in "3".
#define XMLENUM_TLS_STRINGIZE(x) XMLENUM_TLS_STRINGIZE2(x)
#if defined(OPENSSL_SHLIB_VERSION)
#define XMLENUM_TLS_LIBRARY "libssl.so." XMLENUM_TLS_STRINGIZE(OPENSSL_SHLIB_VERSION)
#else
// Headers that define this macro give it as a string literal already, so it joins the name without
// stringizing.
#define XMLENUM_TLS_LIBRARY "libssl.so." SHLIB_VERSION_NUMBER
#endif

// Each OpenSSL function reached from the code below needs a line here and a matching redirect
// further down; otherwise the call refers to the library directly and needs it at link time. Some
// entries serve OpenSSL's own macros: SSL_set_tlsext_host_name becomes SSL_ctrl,
// SSL_CTX_set_min_proto_version becomes SSL_CTX_ctrl, BIO_get_mem_data becomes BIO_ctrl, and
// SSL_get_cipher_name uses SSL_get_current_cipher with SSL_CIPHER_get_name.
#define XMLENUM_TLS_FUNCTIONS(X)      \
  X(BIO_ctrl)                         \
  X(BIO_free)                         \
  X(BIO_get_callback_arg)             \
  X(BIO_new)                          \
  X(BIO_s_mem)                        \
  X(BIO_set_callback_arg)             \
  X(BIO_set_callback_ex)              \
  X(ERR_clear_error)                  \
  X(ERR_error_string_n)               \
  X(ERR_get_error)                    \
  X(ERR_peek_error)                   \
  X(ERR_reason_error_string)          \
  X(SSL_CIPHER_get_name)              \
  X(SSL_CTX_ctrl)                     \
  X(SSL_CTX_free)                     \
  X(SSL_CTX_load_verify_locations)    \
  X(SSL_CTX_new)                      \
  X(SSL_CTX_set_alpn_protos)          \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_set_options)              \
  X(SSL_CTX_set_verify)               \
  X(SSL_connect)                      \
  X(SSL_ctrl)                         \
  X(SSL_free)                         \
  X(SSL_get0_param)                   \
  X(SSL_get1_peer_certificate)        \
  X(SSL_get_current_cipher)           \
  X(SSL_get_error)                    \
  X(SSL_get_rbio)                     \
  X(SSL_get_verify_result)            \
  X(SSL_get_version)                  \
  X(SSL_new)                          \
  X(SSL_pending)                      \
  X(SSL_read_ex)                      \
  X(SSL_set1_host)                    \
  X(SSL_set_fd)                       \
  X(SSL_shutdown)                     \
  X(SSL_write_ex)                     \
  X(TLS_client_method)                \
  X(X509_NAME_print_ex)               \
  X(X509_STORE_CTX_get_current_cert)  \
  X(X509_STORE_CTX_get_error_depth)   \
  X(X509_VERIFY_PARAM_set1_ip)        \
  X(X509_free)                        \
  X(X509_get_subject_name)            \
  X(X509_verify_cert_error_string)

namespace xmlenum::hostlib::tls {
namespace {

struct SslFunctions {
// The member takes the exact type from OpenSSL's declaration, so a call through it is checked like
// a direct one. decltype does not evaluate its operand, so this creates no link dependency, and
// the leading :: names the global function, not the member being declared.
#define X(name) decltype(&::name) name;
  XMLENUM_TLS_FUNCTIONS(X)
#undef X
};
// The pointers are null until LoadSsl has filled them. NewContext loads before anything else, and
// Connect, Read and Write need a context or session that comes from it, so they run with the table
// filled.
SslFunctions g_ssl;

// Opens the library once; the reason when it or one of its functions is missing.
const char* LoadSsl() {
  // A function-local static is initialized once, even when threads race to it. A failure is kept
  // as well: later calls return the same text and do not try to load again.
  static const char* const failure = []() -> const char* {
    // RTLD_NOW makes an unresolved reference fail here, where it can be reported, and not in the
    // middle of a later call. RTLD_LOCAL keeps the library's symbols out of the lookup of
    // libraries loaded afterwards.
    void* library = dlopen(XMLENUM_TLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return "cannot load " XMLENUM_TLS_LIBRARY;
// The BIO, ERR and X509 functions live in libcrypto, yet the one handle is enough, because dlsym
// also searches the libraries that the opened one depends on.
#define X(name)                                                            \
  g_ssl.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  if (g_ssl.name == nullptr) return XMLENUM_TLS_LIBRARY " lacks " #name;
    XMLENUM_TLS_FUNCTIONS(X)
#undef X
    return nullptr;
  }();
  return failure;
}

}  // namespace
}  // namespace xmlenum::hostlib::tls

// From here on the plain OpenSSL names, also inside OpenSSL's own macros, go through the table.
// These redirects must stay below SslFunctions and LoadSsl, where ::name has to mean the real
// declaration. A macro is not expanded again within its own expansion, so the member name is left
// alone.
#define BIO_ctrl g_ssl.BIO_ctrl
#define BIO_free g_ssl.BIO_free
#define BIO_get_callback_arg g_ssl.BIO_get_callback_arg
#define BIO_new g_ssl.BIO_new
#define BIO_s_mem g_ssl.BIO_s_mem
#define BIO_set_callback_arg g_ssl.BIO_set_callback_arg
#define BIO_set_callback_ex g_ssl.BIO_set_callback_ex
#define ERR_clear_error g_ssl.ERR_clear_error
#define ERR_error_string_n g_ssl.ERR_error_string_n
#define ERR_get_error g_ssl.ERR_get_error
#define ERR_peek_error g_ssl.ERR_peek_error
#define ERR_reason_error_string g_ssl.ERR_reason_error_string
#define SSL_CIPHER_get_name g_ssl.SSL_CIPHER_get_name
#define SSL_CTX_ctrl g_ssl.SSL_CTX_ctrl
#define SSL_CTX_free g_ssl.SSL_CTX_free
#define SSL_CTX_load_verify_locations g_ssl.SSL_CTX_load_verify_locations
#define SSL_CTX_new g_ssl.SSL_CTX_new
#define SSL_CTX_set_alpn_protos g_ssl.SSL_CTX_set_alpn_protos
#define SSL_CTX_set_default_verify_paths g_ssl.SSL_CTX_set_default_verify_paths
#define SSL_CTX_set_options g_ssl.SSL_CTX_set_options
#define SSL_CTX_set_verify g_ssl.SSL_CTX_set_verify
#define SSL_connect g_ssl.SSL_connect
#define SSL_ctrl g_ssl.SSL_ctrl
#define SSL_free g_ssl.SSL_free
#define SSL_get0_param g_ssl.SSL_get0_param
#define SSL_get1_peer_certificate g_ssl.SSL_get1_peer_certificate
#define SSL_get_current_cipher g_ssl.SSL_get_current_cipher
#define SSL_get_error g_ssl.SSL_get_error
#define SSL_get_rbio g_ssl.SSL_get_rbio
#define SSL_get_verify_result g_ssl.SSL_get_verify_result
#define SSL_get_version g_ssl.SSL_get_version
#define SSL_new g_ssl.SSL_new
#define SSL_pending g_ssl.SSL_pending
#define SSL_read_ex g_ssl.SSL_read_ex
#define SSL_set1_host g_ssl.SSL_set1_host
#define SSL_set_fd g_ssl.SSL_set_fd
#define SSL_shutdown g_ssl.SSL_shutdown
#define SSL_write_ex g_ssl.SSL_write_ex
#define TLS_client_method g_ssl.TLS_client_method
#define X509_NAME_print_ex g_ssl.X509_NAME_print_ex
#define X509_STORE_CTX_get_current_cert g_ssl.X509_STORE_CTX_get_current_cert
#define X509_STORE_CTX_get_error_depth g_ssl.X509_STORE_CTX_get_error_depth
#define X509_VERIFY_PARAM_set1_ip g_ssl.X509_VERIFY_PARAM_set1_ip
#define X509_free g_ssl.X509_free
#define X509_get_subject_name g_ssl.X509_get_subject_name
#define X509_verify_cert_error_string g_ssl.X509_verify_cert_error_string

namespace xmlenum::hostlib::tls {

// Owns ctx; FreeContext releases both. The insecure flag is kept so that Connect can leave out the
// name check and ignore the verification result.
struct Context {
  SSL_CTX* ctx = nullptr;
  bool insecure = false;
};

// Owns ssl but only borrows fd: the descriptor must stay open as long as the session and is left
// for the caller to close.
struct Session {
  SSL* ssl = nullptr;
  int fd = -1;
  bool failed = false;  // no close_notify after a fatal error
};

namespace {

using sys::Clock;

// Empties the queue and joins the reasons with "; ". Whoever also needs a reason code must call
// FirstReason first, since nothing is left afterwards.
std::string ErrorQueueText() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char line[256];
    ERR_error_string_n(e, line, sizeof(line));
    // An error without a registered reason falls back to the full formatted line.
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += reason != nullptr ? reason : line;
  }
  return text;
}

// The reason of the first error in the queue, without taking it off.
int FirstReason() {
  unsigned long e = ERR_peek_error();
  return e == 0 ? 0 : ERR_GET_REASON(e);
}

// Keeps the first bytes the peer sent during the handshake, to tell a plain
// HTTP server from a TLS one.
struct FirstBytes {
  char bytes[256];
  size_t size = 0;
};

// OpenSSL calls this before and after each BIO operation; the return flag selects the call after a
// read, when data holds what arrived. Its return value replaces the operation's own, so result has
// to be handed back unchanged.
long KeepFirstBytes(BIO* bio, int operation, const char* data, size_t /*length*/, int /*argi*/,
                    long /*argl*/, int result, size_t* processed) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed != nullptr &&
      data != nullptr) {
    auto* first = reinterpret_cast<FirstBytes*>(BIO_get_callback_arg(bio));
    // Bytes beyond the buffer are dropped: with 250 held and 20 arriving, 6 are copied, and later
    // reads copy 0.
    size_t room = sizeof(first->bytes) - first->size;
    size_t n = std::min(room, *processed);
    std::memcpy(first->bytes + first->size, data, n);
    first->size += n;
  }
  return result;
}

// Never negative, because poll takes a negative timeout as "wait for ever". Fractions are cut off,
// so 0.9 ms left counts as 0.
int RemainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for what the session asked for; false when the time ran out.
bool WaitFor(int fd, int sslError, int limitMs) {
  pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  int ready;
  do {
    ready = poll(&p, 1, limitMs);
  } while (ready == -1 && errno == EINTR);
  // A hang-up or error on the socket counts as ready too, so the next TLS call runs into it and
  // reports the cause.
  return ready > 0;
}

std::string SubjectOf(X509* certificate) {
  if (certificate == nullptr) return std::string();
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return std::string();
  X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // data points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string text = n > 0 && data != nullptr ? std::string(data, static_cast<size_t>(n)) : "";
  BIO_free(out);
  return text;
}

// The subject of the server's own certificate, kept by the verify callback even
// when the handshake then fails. One handshake runs at a time.
std::string* g_leafSubject = nullptr;

// Depth 0 is the server's own certificate; the issuers above it are passed over. Returning
// preverified as it came leaves the decision to OpenSSL, as this callback only observes.
int KeepLeafSubject(int preverified, X509_STORE_CTX* store) {
  if (g_leafSubject != nullptr && X509_STORE_CTX_get_error_depth(store) == 0)
    *g_leafSubject = SubjectOf(X509_STORE_CTX_get_current_cert(store));
  return preverified;
}

// Meant for a failed verification only: X509_V_OK would land in the default and read as untrusted.
XmlenumHostTls VerdictOf(long verify) {
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return XMLENUM_HOST_TLS_EXPIRED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return XMLENUM_HOST_TLS_NAME_MISMATCH;
    default:
      return XMLENUM_HOST_TLS_UNTRUSTED;
  }
}

// The rest of a plain answer's first line, which the TLS layer stopped reading
// after a record header's worth of bytes.
void ReadFirstLine(int fd, FirstBytes* first) {
  // The 200 ms cover all the reads together. Connect has put the descriptor's own flags back by
  // now, so MSG_DONTWAIT is what keeps recv from blocking past that bound.
  auto end = Clock::now() + std::chrono::milliseconds(200);
  while (first->size < sizeof(first->bytes) &&
         std::memchr(first->bytes, '\n', first->size) == nullptr) {
    ssize_t n =
        recv(fd, first->bytes + first->size, sizeof(first->bytes) - first->size, MSG_DONTWAIT);
    if (n > 0) {
      first->size += static_cast<size_t>(n);
      continue;
    }
    // A close or a real error ends the reading; the bytes gathered so far stay in first for the
    // caller.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    if (!WaitFor(fd, SSL_ERROR_WANT_READ, RemainingMs(end))) return;
  }
}

bool LooksLikeTls(const FirstBytes& first) {
  // A TLS record starts with its content type (20 to 24) and major version 3.
  if (first.size == 0) return true;
  // An answer that begins "HTTP" has 72 as its first byte and is no TLS, while 22 followed by 3 is
  // a handshake record. A single byte is judged by its type alone, and no bytes at all pass as
  // TLS, so that silence is not taken for a plain server.
  unsigned char type = static_cast<unsigned char>(first.bytes[0]);
  return type >= 20 && type <= 24 && (first.size < 2 || first.bytes[1] == 3);
}

}  // namespace

bool Available() { return LoadSsl() == nullptr; }

// Returns a context to be released with FreeContext, or null with the reason in error.
Context* NewContext(const char* caFile, bool insecure, std::string* error) {
  if (const char* failure = LoadSsl()) {
    *error = failure;
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    *error = "cannot make a TLS context: " + ErrorQueueText();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify ends the answer like a plain close;
  // the driver's framing tells a cut answer anyway.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // ALPN's wire form puts a length before each name: 8, then the eight characters of "http/1.1".
  // It is the only protocol offered, so a server is not invited to choose HTTP/2.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));
  // A given CA file takes the place of the system's store and does not add to it. Loading happens
  // in insecure mode too, so an unusable file is an error there as well.
  bool loaded = caFile != nullptr ? SSL_CTX_load_verify_locations(ctx, caFile, nullptr) == 1
                                  : SSL_CTX_set_default_verify_paths(ctx) == 1;
  if (!loaded) {
    *error = caFile != nullptr
                 ? std::string("cannot use the CA file ") + caFile + ": " + ErrorQueueText()
                 : "cannot load the system's CA store: " + ErrorQueueText();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // With SSL_VERIFY_NONE a client handshake goes on whatever the verification finds, but the
  // callback can still record the subject.
  SSL_CTX_set_verify(ctx, insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, KeepLeafSubject);
  auto* context = new Context;
  context->ctx = ctx;
  context->insecure = insecure;
  return context;
}

void FreeContext(Context* context) {
  if (context == nullptr) return;
  // Sessions hold their own reference to the SSL_CTX, so one that is still open stays valid after
  // this.
  SSL_CTX_free(context->ctx);
  delete context;
}

// Runs the handshake on a connected socket within limitMs and fills out either way. Returns a
// session for Close to release, or null; the caller keeps fd in both cases.
Session* Connect(Context* context, int fd, const uint8_t address[4], const char* name, int limitMs,
                 Handshake* out) {
  // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
  // make this handshake's failure look like another one.
  ERR_clear_error();
  SSL* ssl = SSL_new(context->ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    out->result = XMLENUM_HOST_TLS_ERROR;
    out->detail = ErrorQueueText();
    SSL_free(ssl);
    return nullptr;
  }
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, address, dotted, sizeof dotted);
  in_addr numeric{};
  // A name that is itself a dotted address counts as no name: server name indication carries host
  // names only, and the certificate is then checked against the address argument.
  bool hasName = name != nullptr && name[0] != '\0' && inet_pton(AF_INET, name, &numeric) != 1;
  if (hasName) SSL_set_tlsext_host_name(ssl, name);
  if (!context->insecure) {
    if (hasName) {
      SSL_set1_host(ssl, name);
      out->checkedAs = name;
    } else {
      X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), address, 4);
      out->checkedAs = dotted;
    }
  }
  // Lives on this call's stack while the session's BIO may live on, so the callback and its
  // argument must be taken off again before returning.
  FirstBytes first;
  BIO* bio = SSL_get_rbio(ssl);
  BIO_set_callback_arg(bio, reinterpret_cast<char*>(&first));
  BIO_set_callback_ex(bio, KeepFirstBytes);

  // The handshake needs non-blocking mode for its time limit to hold; the saved flags go back as
  // soon as the loop ends.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  g_leafSubject = &out->subject;
  // One deadline for the whole handshake: each wait gets only what is left, so a peer that sends
  // slowly cannot stretch it.
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
  int result;
  int sslError = SSL_ERROR_NONE;
  bool timedOut = false;
  for (;;) {
    // Cleared before each try, so that a nonzero errno after a system-level failure belongs to
    // this try and zero means the peer just closed.
    errno = 0;
    result = SSL_connect(ssl);
    if (result == 1) break;
    sslError = SSL_get_error(ssl, result);
    if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) break;
    if (!WaitFor(fd, sslError, RemainingMs(end))) {
      timedOut = true;
      break;
    }
  }
  // Taken before the fcntl call and the clean-up below can overwrite it.
  int savedErrno = errno;
  g_leafSubject = nullptr;
  fcntl(fd, F_SETFL, flags);
  BIO_set_callback_ex(bio, nullptr);
  BIO_set_callback_arg(bio, nullptr);

  if (result == 1) {
    out->result = XMLENUM_HOST_TLS_ESTABLISHED;
    out->protocol = SSL_get_version(ssl);
    const char* cipher = SSL_get_cipher_name(ssl);
    out->cipher = cipher != nullptr ? cipher : "";
    // This call hands over a reference, which X509_free below gives back; both SubjectOf and
    // X509_free accept null.
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate != nullptr) out->subject = SubjectOf(certificate);
    X509_free(certificate);
    auto* session = new Session;
    session->ssl = ssl;
    session->fd = fd;
    return session;
  }

  // The order matters here: the verification result and the first reason are read before
  // ErrorQueueText empties the queue, and all of them before SSL_free.
  long verify = SSL_get_verify_result(ssl);
  int reason = FirstReason();
  std::string queue = ErrorQueueText();
  // Bytes that are no TLS, too few for a record, tell a plain server as well as more
  // would: that is what it is, whether it then waits or not.
  if (timedOut && LooksLikeTls(first)) {
    // Reached when the peer stayed silent or its bytes look like TLS. A server that sent "HTTP"
    // and then waited fails that test and is reported further down as not TLS.
    out->result = XMLENUM_HOST_TLS_TIMEOUT;
    out->detail = "no handshake answer within " + std::to_string(limitMs) + " ms";
  } else if (!context->insecure && verify != X509_V_OK) {
    // Tested before the queue's reasons because a rejected certificate leaves only a general entry
    // there, while verify tells expiry, name and trust apart.
    out->result = VerdictOf(verify);
    out->detail = X509_verify_cert_error_string(verify);
  } else if (!LooksLikeTls(first)) {
    ReadFirstLine(fd, &first);
    out->result = XMLENUM_HOST_TLS_NOT_TLS;
    out->plainHead.assign(first.bytes, first.size);
    out->detail = queue.empty() ? "not a TLS answer" : queue;
  } else if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) {
    out->result = XMLENUM_HOST_TLS_REFUSED;
    out->sysError = savedErrno;
    out->detail = std::strerror(savedErrno);
  } else if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN ||
             reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    out->result = XMLENUM_HOST_TLS_REFUSED;
    out->detail = "the peer closed the connection during the handshake";
  } else if (reason >= SSL_AD_REASON_OFFSET || reason == SSL_R_UNSUPPORTED_PROTOCOL ||
             reason == SSL_R_NO_PROTOCOLS_AVAILABLE) {
    // OpenSSL reports an alert from the peer as SSL_AD_REASON_OFFSET plus the alert's number:
    // alert 40, handshake failure, arrives as 1040. The version mismatches named beside it are
    // treated as refusals too.
    out->result = XMLENUM_HOST_TLS_REFUSED;
    out->detail = queue;
  } else if (reason == SSL_R_EXCESSIVE_MESSAGE_SIZE) {
    out->result = XMLENUM_HOST_TLS_ERROR;
    out->detail = queue +
                  " (a handshake message, such as the certificate chain, is larger than "
                  "the TLS library takes)";
  } else {
    out->result = XMLENUM_HOST_TLS_ERROR;
    out->detail = queue.empty() ? "handshake failed" : queue;
  }
  // Frees the TLS state but not the descriptor, since SSL_set_fd attaches it without taking
  // ownership.
  SSL_free(ssl);
  return nullptr;
}

// Reads what the session can give now and sorts the outcome: sysError is set only with kSysError,
// detail only with kTlsError.
Io Read(Session* session, void* buffer, size_t size, size_t* got, int* sysError,
        std::string* detail) {
  *got = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(session->ssl, buffer, size, got) == 1) return Io::kOk;
    // SSL_read_ex returns 0 on every failure, so 0 is the result that SSL_get_error has to be
    // given.
    int error = SSL_get_error(session->ssl, 0);
    switch (error) {
      case SSL_ERROR_WANT_READ:
        return Io::kWouldBlock;
      case SSL_ERROR_WANT_WRITE:
        // The session has to send first (a key update, say): give it a moment.
        if (attempt == 0 && WaitFor(session->fd, error, 10)) continue;
        return Io::kWouldBlock;
      // The peer sent close_notify. The session is not marked failed, so Close still answers with
      // its own.
      case SSL_ERROR_ZERO_RETURN:
        return Io::kClosed;
      case SSL_ERROR_SYSCALL:
        session->failed = true;
        // No errno means that the connection ended without close_notify; it is passed on as an
        // ordinary close, but Close will then send nothing.
        if (errno == 0) return Io::kClosed;
        *sysError = errno;
        return Io::kSysError;
      default:
        session->failed = true;
        *detail = ErrorQueueText();
        return Io::kTlsError;
    }
  }
  return Io::kWouldBlock;
}

// Sends all of data or fails: partial writes are not enabled, so success means that written equals
// size. The limit covers the whole call.
Io Write(Session* session, const void* data, size_t size, int limitMs, size_t* written,
         int* sysError, std::string* detail) {
  *written = 0;
  if (size == 0) return Io::kOk;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    if (SSL_write_ex(session->ssl, data, size, written) == 1) return Io::kOk;
    int error = SSL_get_error(session->ssl, 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // The retry passes the same pointer and size, which OpenSSL requires after an unfinished
      // write. WANT_READ can occur here as well, when the session must first receive something.
      if (WaitFor(session->fd, error, RemainingMs(end))) continue;
      *sysError = ETIMEDOUT;
      return Io::kSysError;
    }
    session->failed = true;
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
      *sysError = errno != 0 ? errno : EPIPE;
      return Io::kSysError;
    }
    *detail = ErrorQueueText();
    return Io::kTlsError;
  }
}

// Counts bytes already decrypted inside the session. Polling the descriptor does not show them, so
// ask here before waiting for the socket.
bool Pending(Session* session) { return SSL_pending(session->ssl) > 0; }

// Accepts null. The descriptor stays open, and in non-blocking mode when close_notify was tried.
void Close(Session* session) {
  if (session == nullptr) return;
  if (!session->failed) {
    // Non-blocking: close_notify goes out if the socket takes it; no wait for the reply.
    int flags = fcntl(session->fd, F_GETFL, 0);
    fcntl(session->fd, F_SETFL, flags | O_NONBLOCK);
    SSL_shutdown(session->ssl);
    // Whatever the shutdown left in the queue must not reach the next session's error text.
    ERR_clear_error();
  }
  SSL_free(session->ssl);
  delete session;
}

}  // namespace xmlenum::hostlib::tls

#else  // no TLS in this build

namespace xmlenum::hostlib::tls {

// Without TLS the same functions exist, so callers need no conditional code. NewContext yields
// null here and Connect gives no session, which leaves the empty types without instances.
struct Context {};
struct Session {};

bool Available() { return false; }
Context* NewContext(const char*, bool, std::string* error) {
  *error = "this host library was built without TLS";
  return nullptr;
}
void FreeContext(Context*) {}
Session* Connect(Context*, int, const uint8_t*, const char*, int, Handshake* out) {
  out->result = XMLENUM_HOST_TLS_ERROR;
  out->detail = "this host library was built without TLS";
  return nullptr;
}
// The count is still set to 0, so a caller that looks at it before the result sees no data.
Io Read(Session*, void*, size_t, size_t* got, int*, std::string*) {
  *got = 0;
  return Io::kTlsError;
}
Io Write(Session*, const void*, size_t, int, size_t* written, int*, std::string*) {
  *written = 0;
  return Io::kTlsError;
}
bool Pending(Session*) { return false; }
void Close(Session*) {}

}  // namespace xmlenum::hostlib::tls

#endif

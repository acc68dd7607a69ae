/* The host libraries over BSD sockets, for programs that load the driver.
 *
 * A host that links libxmlenum-host gets everything the driver binds through
 * HostServices: the asynchronous-socket library (QDXASOCK) over real IPv4 sockets,
 * the pause (QDXOS) that returns as soon as the awaited socket is readable (at
 * once while received bytes wait to be taken), and working empty tables for
 * QDXLOG, QDXCLIB, QDXMEM and QDXPATH. It also keeps, per run, an account of every
 * server tried and what each one did, for messages a person can act on.
 *
 * A minimal host:
 *
 *     XmlenumHostOptions options = XMLENUM_HOST_OPTIONS_INIT;
 *     xmlenum_host_setup(&options);
 *     LoadContext context = {0};
 *     context.HostServicesPointer = xmlenum_host_services();
 *     load(&context);          ... Open, Enumerate, FreeResult, Close, Unload ...
 *     xmlenum_host_close_all();
 *
 * Threads: the tables keep process-wide state (open sockets, remembered names,
 * the record of attempts, the trace stream). One host at a time, on one thread at
 * a time: the driver calls the tables on the thread that calls the driver, and
 * the functions below must not run concurrently with a driver call. The library
 * starts no threads of its own: it receives on the caller's thread, into a buffer of
 * 1 MiB per plain connection, taken at the connection's first receive and given
 * back when it is closed.
 *
 * Text is 8-bit and NUL-terminated. Names handed to the library are copied; every
 * pointer the library hands out stays valid until the next call into the library
 * unless said otherwise.
 */
#ifndef XMLENUM_HOSTLIB_H
#define XMLENUM_HOSTLIB_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "xmlenum/host_libraries.h"

#if defined(__GNUC__)
#define XMLENUM_HOST_API __attribute__((visibility("default")))
#else
#define XMLENUM_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How much the trace tells (the `trace_level` option). */
typedef enum XmlenumHostTraceLevel {
  /* One line per call the driver makes: "connect A:P -> ok", "send 348 bytes",
   * "would block", "paused 5 x 10 ms", ... */
  XMLENUM_HOST_TRACE_CALLS = 0,
  /* What a person reads, in the form of an HTTP client's verbose output: "* "
   * lines for connections, TLS, pauses and closes; "> " lines for the request
   * line and headers; "< " lines for the status line and headers, each head
   * told once it is whole; the size of each run of body bytes ("} [348 bytes
   * data]" sent, "{ [512 bytes data]" received), told when the run ends, never
   * the body itself. */
  XMLENUM_HOST_TRACE_VERBOSE = 1,
  /* Every byte sent and received, as they went: "== Info: " lines for the
   * events, "=> Send header, N bytes (0xN)", "=> Send data", "<= Recv header"
   * and "<= Recv data" blocks, each followed by dump lines of 16 bytes
   * ("0000: 50 4f 53 54 ...  POST ..."). With TLS, the bytes inside the session. */
  XMLENUM_HOST_TRACE_BYTES = 2
} XmlenumHostTraceLevel;

/* Settings of the tables. Zero in every field but `size` means the defaults, so a
 * host clears the record, sets `size` to sizeof(XmlenumHostOptions) and fills in
 * what it wants. Fields added later go at the end; the library reads only the
 * first `size` bytes, so a host built against an older header keeps working. */
typedef struct XmlenumHostOptions {
  size_t size; /* sizeof(XmlenumHostOptions) as the host was compiled */

  /* Trace every call the driver makes (connections and their peers, bytes sent
   * and received, pauses, closes), one line each, to this stream; null: none.
   * The stream stays the host's: it is flushed, never closed. A FILE* belongs
   * to one C runtime: use it only when the host and this library share one
   * (on Windows, a host built with another compiler or runtime than the DLL
   * uses `trace_line` or `trace_path` instead). */
  FILE* trace;

  /* Longest wait for a TCP connect, in milliseconds; 0: 10000. */
  uint32_t connect_timeout_ms;

  /* Overall bound of a run, in milliseconds from xmlenum_host_setup or the last
   * xmlenum_host_begin_run; 0: none. Once it has passed, connect, send and
   * receive fail with the Windows Sockets time-out 10060, so a service that
   * trickles its answer cannot hold the driver beyond it. */
  uint32_t max_time_ms;

  /* Answers of the host's checks. Zero allows: ApplyConnectionSettings (slot 34)
   * returns `connection_settings_result`, and slots 37, 38 and 40 answer "allowed"
   * unless the matching refuse_ flag is nonzero. */
  int32_t connection_settings_result;
  int refuse_enumeration; /* slot 37 answers 0 */
  int refuse_selection;   /* slot 38 answers null */
  int refuse_host_name;   /* slot 40 answers 0 */

  /* HTTPS: nonzero makes every connection TLS. ConnectSocket then completes the
   * TCP connect within connect_timeout_ms and the TLS handshake (TLS 1.2 at
   * least) within handshake_timeout_ms; SendSocket and ReceiveSocket carry the
   * driver's bytes through the session, a receive with nothing decrypted yet
   * answering 10035 as on a plain socket; the pause counts bytes the TLS layer
   * holds as ready; CloseSocket sends close_notify where it can. Requires a
   * library built with TLS (xmlenum_host_tls_available). The port is the
   * driver's: a host gives its entries port 443 when the user names none.
   *
   * The certificate is verified against the name remembered for the address
   * (xmlenum_host_remember_name or _remember_host), which is also sent as SNI.
   * For an address with no name it is verified against the address itself, and
   * the messages say so. A failed handshake or verification fails the connect
   * with 10053 (10060 when it timed out) and its own account in the record of
   * attempts (`tls`, `tls_detail`) and in xmlenum_host_last_failure; a failure
   * inside an established session fails that send or receive with 10053. A
   * socket whose handshake failed never carries plain bytes: its sends and
   * receives fail with 10057. A CA file that cannot be used fails
   * xmlenum_host_setup, with the reason in xmlenum_host_last_failure. */
  int tls;
  /* PEM file of CA certificates to trust instead of the system's store; read by
   * xmlenum_host_setup (the text is not kept). Null: the system's store. */
  const char* ca_file;
  /* Nonzero: certificates are not verified at all. Never the default; every
   * xmlenum_host_setup with it writes a warning to stderr. */
  int insecure;

  /* Longest wait for the TLS handshake once the TCP connect is done, in
   * milliseconds; 0: connect_timeout_ms. Still cut short by max_time_ms. */
  uint32_t handshake_timeout_ms;

  /* An HTTP proxy for every connection, "http://[USER[:PASSWORD]@]HOST[:PORT]"
   * (the scheme may be left out; port 1080 when none is given; %XX in the
   * credentials is the byte). Null or "": connect directly. ConnectSocket then
   * connects to the proxy, asks it with CONNECT for a tunnel to the address and
   * port (named by the address's remembered name when it has one, with
   * Proxy-Authorization: Basic when the URL has credentials; traces show them as
   * ***), and reads its answer head, all within connect_timeout_ms; only on a 2xx
   * answer does the connect succeed, and TLS (the tls option) runs through the
   * tunnel. A proxy that cannot be reached, refuses the tunnel or asks for
   * credentials fails the connect (10061, 10013 for 407 or 401; 10060 when it did not
   * answer in time) with its own outcome in the record of attempts. The library
   * reads no environment: a host passes what its user gave. A URL that is none
   * fails xmlenum_host_setup, with the reason in xmlenum_host_last_failure. */
  const char* proxy;
  /* Hosts reached directly in spite of `proxy`, as curl's no_proxy: "*" for all,
   * or names (each also covering the names below it) and IPv4 addresses, with an
   * optional /BITS, separated by commas or spaces. Matched against the address's
   * remembered name, else the address. Null: none. */
  const char* no_proxy;

  /* Tracing that crosses a DLL boundary. Each trace line (without its newline,
   * NUL-terminated, valid during the call only) goes to each of `trace`,
   * `trace_line` and `trace_path` that is set. `trace_line` is called on the
   * thread that calls the driver, with `trace_context`; it must not call into
   * this library. `trace_path` names a file the library opens itself (emptied)
   * at xmlenum_host_setup, flushed after every line; a later setup naming the
   * same path goes on writing to it, one naming none or another closes it. A
   * file that cannot be opened fails xmlenum_host_setup, with the reason in
   * xmlenum_host_last_failure. `trace_level` (an XmlenumHostTraceLevel) applies
   * to every sink, `trace` included. */
  void(XMLENUM_CALL* trace_line)(void* context, const char* line);
  void* trace_context;
  const char* trace_path;
  int trace_level;
} XmlenumHostOptions;

#define XMLENUM_HOST_OPTIONS_INIT                                                      \
  {                                                                                  \
    sizeof(XmlenumHostOptions), NULL, 0, 0, 0, 0, 0, 0, 0, NULL, 0, 0, NULL, NULL, NULL, \
        NULL, NULL, 0                                                                \
  }

/* Sets the tables up for a run: closes any socket left from an earlier run,
 * clears the record of attempts, takes the options and starts the max-time clock.
 * Remembered names are kept. Call it before the driver's Open or after its Close,
 * never in between: the driver's own socket would be closed under it (use
 * xmlenum_host_begin_run there). `options` may be null (all defaults); it is
 * copied. Returns 0, or -1 when `options->size` is 0, or larger than this library
 * knows with nonzero bytes in the part it does not know (nothing changes then);
 * also -1, with the reason in xmlenum_host_last_failure, when `trace_path` cannot
 * be opened or `trace_level` is none of XmlenumHostTraceLevel. */
XMLENUM_HOST_API int xmlenum_host_setup(const XmlenumHostOptions* options);

/* Nonzero when this library was built with TLS. */
XMLENUM_HOST_API int xmlenum_host_tls_available(void);

/* The HostServices table to put in LoadContext.HostServicesPointer. Its slot 2
 * binds "QDXLOG", "QDXCLIB", "QDXOS", "QDXMEM", "QDXPATH" and "QDXASOCK" and
 * answers 0; any other name gets no table and the answer 1. The table and the
 * tables it hands out are static: valid for the life of the process. */
XMLENUM_HOST_API const HostProc* xmlenum_host_services(void);

/* The QDXASOCK and QDXOS tables themselves, for hosts that bind on their own. */
XMLENUM_HOST_API const HostProc* xmlenum_host_socket_table(void);
XMLENUM_HOST_API const HostProc* xmlenum_host_os_table(void);

/* Starts a new run without other changes: clears the record of attempts and
 * restarts the max-time clock. */
XMLENUM_HOST_API void xmlenum_host_begin_run(void);

/* Sets the overall bound (as the `max_time_ms` option; 0: none) and restarts its
 * clock from now. */
XMLENUM_HOST_API void xmlenum_host_set_max_time(uint32_t milliseconds);

/* Traces to `stream` from now on, or stops tracing to it when it is null (as
 * the `trace` option, and like it for hosts that share this library's C runtime
 * only). The other trace sinks and the level stay as they are. */
XMLENUM_HOST_API void xmlenum_host_set_trace(FILE* stream);

/* Puts the host's own line into the trace, told as an event at the trace's level
 * ("* line" when verbose, "== Info: line" for bytes); nothing when no trace is
 * set. */
XMLENUM_HOST_API void xmlenum_host_trace_note(const char* line);

/* AddressToName (slot 24) answers `name` for the IPv4 address (4 bytes, network
 * order), so that the driver's Host header carries the name the user gave rather
 * than the dotted quad. The name is copied (at most 255 bytes are kept); a later
 * call for the same address replaces it. Returns 0, or -1 when an argument is
 * null or the name is empty. */
XMLENUM_HOST_API int xmlenum_host_remember_name(const uint8_t address[4], const char* name);

/* Resolves `host` (a name or a dotted quad, no port) to its IPv4 addresses and
 * remembers `host` for each of them that has no name yet. Returns the number of
 * addresses found (0 for a dotted quad, which needs no name), or -1 when the name
 * does not resolve. This blocks for as long as the system's resolver takes. */
XMLENUM_HOST_API int xmlenum_host_remember_host(const char* host);

/* Forgets every remembered name. */
XMLENUM_HOST_API void xmlenum_host_forget_names(void);

/* Closes every socket the tables still hold. Call it after the driver's Close
 * (which closes the driver's own socket) or when a host gives up. */
XMLENUM_HOST_API void xmlenum_host_close_all(void);

/* The last socket failure in words, for a person ("connection to 127.0.0.1:8080
 * refused"); empty, never null, when none. */
XMLENUM_HOST_API const char* xmlenum_host_last_failure(void);

/* The peer ("127.0.0.1:8080") whose answer was still awaited when the last
 * receive would block; empty once data arrived or a new connection was made. */
XMLENUM_HOST_API const char* xmlenum_host_stalled_peer(void);

/* --- What each server did ---
 *
 * Every connect the driver makes starts an attempt: one connection to one
 * server. The record holds the attempts of the current run, oldest first (at most
 * XMLENUM_HOST_ATTEMPT_LIMIT; older ones are dropped). Answers are captured
 * cheaply: the status line and the first XMLENUM_HOST_CAPTURE_LIMIT bytes of each
 * answer are looked at, never the whole body. */
enum {
  XMLENUM_HOST_ATTEMPT_LIMIT = 64,
  XMLENUM_HOST_CAPTURE_LIMIT = 4096,
  XMLENUM_HOST_TEXT_LIMIT = 256 /* bytes of each text field, NUL included */
};

typedef enum XmlenumHostOutcome {
  XMLENUM_HOST_OPEN = 0,            /* still connected, or closed by the host after its answers */
  XMLENUM_HOST_REFUSED = 1,         /* the connect was refused */
  XMLENUM_HOST_UNREACHABLE = 2,     /* no route to the host or its network */
  XMLENUM_HOST_CONNECT_TIMEOUT = 3, /* the connect got no answer within connect_timeout_ms */
  XMLENUM_HOST_CLOSED_BY_PEER = 4,  /* the peer closed the connection (`phase` says where) */
  XMLENUM_HOST_RESET = 5,           /* the peer reset the connection */
  XMLENUM_HOST_STALLED = 6,         /* the host gave up waiting for the peer's bytes */
  XMLENUM_HOST_MAX_TIME = 7,        /* the run's max_time_ms passed */
  XMLENUM_HOST_FAILED = 8,          /* any other socket failure: see `error` */
  XMLENUM_HOST_TLS_FAILED = 9,      /* the TLS handshake or session failed: see `tls`
                                     * (ESTABLISHED when it failed after the handshake,
                                     * with the words in `failure`) */
  /* Through the `proxy` option (`failure` names the proxy): */
  XMLENUM_HOST_PROXY_UNREACHABLE = 10, /* it refused the connection, or does not resolve */
  XMLENUM_HOST_PROXY_REFUSED = 11,     /* it answered CONNECT with no 2xx, no HTTP, or a close */
  XMLENUM_HOST_PROXY_AUTH = 12,        /* 407 (or 401): credentials missing or refused */
  XMLENUM_HOST_PROXY_TIMEOUT = 13      /* no connection or no answer within connect_timeout_ms */
} XmlenumHostOutcome;

/* How TLS went on a connection. */
typedef enum XmlenumHostTls {
  XMLENUM_HOST_TLS_OFF = 0,           /* a plain connection */
  XMLENUM_HOST_TLS_ESTABLISHED = 1,   /* handshake done (and verified unless insecure) */
  XMLENUM_HOST_TLS_UNTRUSTED = 2,     /* the certificate's issuer is not trusted */
  XMLENUM_HOST_TLS_NAME_MISMATCH = 3, /* the certificate names neither the name nor the address */
  XMLENUM_HOST_TLS_EXPIRED = 4,       /* the certificate has expired (or is not valid yet) */
  XMLENUM_HOST_TLS_REFUSED = 5,       /* the peer refused the handshake (an alert, or it closed) */
  XMLENUM_HOST_TLS_NOT_TLS = 6,       /* the peer answered in plain HTTP or other non-TLS bytes */
  XMLENUM_HOST_TLS_TIMEOUT = 7,       /* the handshake did not end within connect_timeout_ms */
  XMLENUM_HOST_TLS_ERROR = 8          /* any other TLS failure: see `tls_detail` */
} XmlenumHostTls;

/* Where in an answer a stall or an early close happened. */
typedef enum XmlenumHostPhase {
  XMLENUM_HOST_NO_ANSWER = 0,     /* no request was sent on the connection */
  XMLENUM_HOST_BEFORE_ANSWER = 1, /* a request was sent, no byte of its answer came */
  XMLENUM_HOST_IN_ANSWER = 2      /* some bytes of the answer had come */
} XmlenumHostPhase;

typedef struct XmlenumHostAttempt {
  size_t size; /* in: sizeof(XmlenumHostAttempt) as the host was compiled */

  char peer[32];                      /* "a.b.c.d:port" */
  char name[XMLENUM_HOST_TEXT_LIMIT]; /* the remembered name of the address, or "" */
  XmlenumHostOutcome outcome;
  int32_t error;          /* Windows Sockets number of the failure, 0 when none */
  XmlenumHostPhase phase; /* of the last answer when the outcome ended it */
  uint32_t wait_ms;       /* for STALLED and MAX_TIME: how long the last wait lasted */
  uint64_t bytes_sent;
  uint64_t bytes_received; /* both the driver's own bytes: with TLS, not the records */
  uint32_t answers;        /* requests sent on the connection (each awaits an answer) */

  /* Of the last answer that brought any bytes: */
  /* Final status line without CR LF, or "": also "" for STALLED and MAX_TIME while
   * the line had not all come. */
  char status_line[XMLENUM_HOST_TEXT_LIMIT];
  int32_t status_code;                       /* its code, 0 when none was read */
  char error_element[16];                    /* "ErrorId", "BrowserError", or "" */
  char error_text[XMLENUM_HOST_TEXT_LIMIT];  /* that element's text as sent, or "" */

  /* TLS, when the tls option was on. For XMLENUM_HOST_TLS_NOT_TLS the first
   * line of what the peer sent instead is in status_line. */
  XmlenumHostTls tls;
  char tls_protocol[16];                        /* "TLSv1.3" */
  char tls_cipher[64];                          /* "TLS_AES_256_GCM_SHA384" */
  char tls_subject[XMLENUM_HOST_TEXT_LIMIT];    /* its certificate's subject, verified or not */
  char tls_checked_as[XMLENUM_HOST_TEXT_LIMIT]; /* name or address verified; "" when insecure */
  char tls_detail[XMLENUM_HOST_TEXT_LIMIT];     /* the TLS library's words on a failure */

  /* The failure that ended the attempt in words, as xmlenum_host_last_failure
   * told it then ("certificate of ... has expired"); "" while none did. */
  char failure[XMLENUM_HOST_TEXT_LIMIT];
} XmlenumHostAttempt;

/* Number of attempts in the record of the current run. */
XMLENUM_HOST_API size_t xmlenum_host_attempt_count(void);

/* Copies attempt `index` (0 is the oldest) into `*out`, of which the library
 * fills no more than `out->size` bytes. A stall is judged when asked: an attempt
 * whose last event was a receive that would block reads STALLED, with the length
 * of that wait. Returns 0, or -1 when `index` is out of range, `out` is null or
 * `out->size` is smaller than the fields up to `answers`. */
XMLENUM_HOST_API int xmlenum_host_attempt(size_t index, XmlenumHostAttempt* out);

/* A short English word for an outcome ("refused", "stalled", ...); never null. */
XMLENUM_HOST_API const char* xmlenum_host_outcome_text(XmlenumHostOutcome outcome);

/* The same for a TLS result ("name mismatch", "expired certificate", ...). */
XMLENUM_HOST_API const char* xmlenum_host_tls_text(XmlenumHostTls result);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* XMLENUM_HOSTLIB_H */

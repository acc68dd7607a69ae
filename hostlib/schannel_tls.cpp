// TLS under the socket table, over Schannel, with the certificate checked by hand
// through crypt32. Schannel's own validation is off: it lets a wrong name, an
// expired certificate and an unknown issuer through on some systems, and the
// protocol floor it is given is not honoured everywhere either, so both are
// checked here after the handshake.
// The system headers' order matters.
// clang-format off
#include "hostlib/socket_system.h"  // winsock2.h before windows.h
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
// For the credentials that carry a protocol floor.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hostlib/tls.h"

// The SSL policy's flags, from the internet headers.
#ifndef SECURITY_FLAG_IGNORE_REVOCATION
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#define SECURITY_FLAG_IGNORE_WRONG_USAGE 0x00000200
#define SECURITY_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000
#endif

namespace xmlenum::hostlib::tls {

struct Context {
  CredHandle credentials{};
  bool insecure = false;
  // The CA file's certificates, and the engine that trusts them alone when the
  // system has one; null for the system's ROOT store.
  HCERTSTORE caStore = nullptr;
  HCERTCHAINENGINE caEngine = nullptr;
};

struct Session {
  CtxtHandle context{};
  CredHandle credentials{};  // the context's; sessions are closed before it is freed
  int fd = -1;
  SecPkgContext_StreamSizes sizes{};
  std::vector<char> incoming;  // received, not yet decrypted
  std::vector<char> plain;     // decrypted, not yet read
  size_t plainAt = 0;
  bool failed = false;     // no close_notify after a fatal error
  bool peerEnded = false;  // the peer's close_notify came
};

namespace {

using sys::Clock;

const char* StatusName(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_ILLEGAL_MESSAGE:
      return "illegal message";
    case SEC_E_INTERNAL_ERROR:
      return "internal error";
    case SEC_E_ALGORITHM_MISMATCH:
      return "no cipher suite in common";
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "unsupported function";
    case SEC_E_INVALID_TOKEN:
      return "invalid token";
    case SEC_E_MESSAGE_ALTERED:
      return "message altered";
    case SEC_E_DECRYPT_FAILURE:
      return "decryption failed";
    case SEC_E_WRONG_PRINCIPAL:
      return "wrong principal";
    case SEC_E_CERT_UNKNOWN:
      return "certificate unknown";
    case SEC_E_UNKNOWN_CREDENTIALS:
      return "unknown credentials";
    case SEC_E_NO_CREDENTIALS:
      return "no credentials";
    case SEC_E_INSUFFICIENT_MEMORY:
      return "out of memory";
    case SEC_E_CONTEXT_EXPIRED:
      return "context expired";
    default:
      return "failure";
  }
}

std::string StatusText(SECURITY_STATUS status) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX",
                static_cast<unsigned long>(static_cast<uint32_t>(status)));
  return std::string("Schannel: ") + StatusName(status) + " (" + code + ")";
}

int RemainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
}

// Waits until the socket is ready as asked; false when the time ran out or the
// wait failed.
bool WaitFor(int fd, short events, int limitMs) {
  int ready;
  do {
    ready = sys::WaitFor(fd, events, limitMs);
  } while (ready == -1 && errno == EINTR);
  return ready > 0;
}

// Sends all of `data` before `end`: 0, or the errno-style cause.
int SendAll(int fd, const char* data, size_t size, Clock::time_point end, size_t* sent) {
  *sent = 0;
  while (*sent < size) {
    long n = sys::Send(fd, data + *sent, size - *sent);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno != EWOULDBLOCK) return errno;
    if (!WaitFor(fd, POLLOUT, RemainingMs(end))) return ETIMEDOUT;
  }
  return 0;
}

// One receive of what has arrived, never waiting: bytes, 0 at the peer's close, -1
// with errno (EWOULDBLOCK when nothing has come).
long ReceiveArrived(int fd, char* buffer, size_t size) {
  int ready = sys::WaitFor(fd, POLLIN, 0);
  if (ready == -1) return -1;
  if (ready == 0) {
    errno = EWOULDBLOCK;
    return -1;
  }
  long n;
  do {
    n = sys::Receive(fd, buffer, size);
  } while (n == -1 && errno == EINTR);
  return n;
}

bool LooksLikeTls(const char* bytes, size_t size) {
  // A TLS record starts with its content type (20 to 24) and major version 3.
  if (size == 0) return true;
  unsigned char type = static_cast<unsigned char>(bytes[0]);
  return type >= 20 && type <= 24 && (size < 2 || bytes[1] == 3);
}

// The engine over the system's ROOT store, made once a process: the store's first
// open is slow. Kept for the life of the process.
HCERTCHAINENGINE SystemEngine() {
  static HCERTCHAINENGINE engine = []() -> HCERTCHAINENGINE {
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The size every system takes.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, CycleDetectionModulus) + sizeof(DWORD);
    HCERTCHAINENGINE made = nullptr;
    return CertCreateCertificateChainEngine(&config, &made) ? made : nullptr;
  }();
  return engine;
}

// The engine configuration with the exclusive root, in the layout of the systems
// that have one; declared here, as headers give it only for some target versions.
struct ExclusiveEngineConfig {
  DWORD cbSize;
  HCERTSTORE hRestrictedRoot;
  HCERTSTORE hRestrictedTrust;
  HCERTSTORE hRestrictedOther;
  DWORD cAdditionalStore;
  HCERTSTORE* rghAdditionalStore;
  DWORD dwFlags;
  DWORD dwUrlRetrievalTimeout;
  DWORD MaximumCachedCertificates;
  DWORD CycleDetectionModulus;
  HCERTSTORE hExclusiveRoot;
  HCERTSTORE hExclusiveTrustedPeople;
  DWORD dwExclusiveFlags;
};

// An engine that trusts the CA file's certificates and nothing else; null where
// the system has none (the chain's root is then required to be one of them).
HCERTCHAINENGINE ExclusiveEngine(HCERTSTORE ca) {
  ExclusiveEngineConfig config{};
  config.hExclusiveRoot = ca;
  // Newer systems take the layout with the exclusive flags; some take only the one
  // without them (Windows 7, and Wine, which honours the exclusive root in it).
  for (DWORD size : {static_cast<DWORD>(sizeof(ExclusiveEngineConfig)),
                     static_cast<DWORD>(offsetof(ExclusiveEngineConfig, dwExclusiveFlags))}) {
    config.cbSize = size;
    HCERTCHAINENGINE engine = nullptr;
    if (CertCreateCertificateChainEngine(reinterpret_cast<CERT_CHAIN_ENGINE_CONFIG*>(&config),
                                         &engine))
      return engine;
  }
  return nullptr;
}

// Reads the PEM certificates of `path` into a memory store; null with *error.
HCERTSTORE LoadCaFile(const char* path, std::string* error) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    *error = std::string("cannot use the CA file ") + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, n);
  std::fclose(file);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) {
    *error = std::string("cannot use the CA file ") + path + ": no certificate store";
    return nullptr;
  }
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  size_t count = 0;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    end += sizeof(kEnd) - 1;
    const std::string block = text.substr(at, end - at);
    at = end;
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_USE_EXISTING, nullptr))
      ++count;
  }
  if (count == 0) {
    CertCloseStore(store, 0);
    *error = std::string("cannot use the CA file ") + path + ": no PEM certificate in it";
    return nullptr;
  }
  return store;
}

std::string SubjectOf(PCCERT_CONTEXT certificate) {
  DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_COMMA_FLAG;
  CERT_NAME_BLOB* name = &certificate->pCertInfo->Subject;
  DWORD size = CertNameToStrA(X509_ASN_ENCODING, name, type, nullptr, 0);
  if (size <= 1) return std::string();
  std::string text(size, '\0');
  CertNameToStrA(X509_ASN_ENCODING, name, type, &text[0], size);
  text.resize(size - 1);
  return text;
}

const char* ProtocolName(DWORD protocol) {
  if ((protocol & SP_PROT_TLS1_3_CLIENT) != 0) return "TLSv1.3";
  if ((protocol & SP_PROT_TLS1_2_CLIENT) != 0) return "TLSv1.2";
  if ((protocol & SP_PROT_TLS1_1_CLIENT) != 0) return "TLSv1.1";
  if ((protocol & SP_PROT_TLS1_0_CLIENT) != 0) return "TLSv1";
  if ((protocol & SP_PROT_SSL3_CLIENT) != 0) return "SSLv3";
  return "an unknown protocol";
}

std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

std::string CipherOf(CtxtHandle* context, const SecPkgContext_ConnectionInfo& info) {
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  if (QueryContextAttributesA(context, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK &&
      cipher.szCipherSuite[0] != 0) {
    // Some systems leave a part they cannot name as "_<unknown>".
    std::string name = Narrow(cipher.szCipherSuite);
    return name.substr(0, name.find("_<"));
  }
  const char* name = info.aiCipher == CALG_AES_128   ? "AES-128"
                     : info.aiCipher == CALG_AES_256 ? "AES-256"
                     : info.aiCipher == CALG_AES     ? "AES"
                                                     : "cipher";
  return std::string(name) + " (" + std::to_string(info.dwCipherStrength) + " bits)";
}

// Whether the certificate names `address` (4 bytes, network order) among its IP
// subject alternative names. Done here: the SSL policy matches names only.
bool NamesAddress(PCCERT_CONTEXT certificate, const uint8_t address[4]) {
  const CERT_INFO* info = certificate->pCertInfo;
  PCERT_EXTENSION extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == 4 &&
            std::memcmp(entry.IPAddress.pbData, address, 4) == 0;
  }
  LocalFree(names);
  return found;
}

struct Verdict {
  XmlenumHostTls result = XMLENUM_HOST_TLS_ESTABLISHED;
  std::string detail;
};

// The certificate's check: a complete chain to a trusted root, then the name (or
// the address), then the dates, each failure as the Linux build words it.
Verdict Verify(Context* context, PCCERT_CONTEXT leaf, const char* name, const uint8_t address[4]) {
  Verdict v;
  HCERTCHAINENGINE engine = context->caEngine;
  if (engine == nullptr) engine = SystemEngine();
  if (engine == nullptr) {
    v.result = XMLENUM_HOST_TLS_ERROR;
    v.detail = "cannot open the system's CA store";
    return v;
  }
  // What the server sent besides its own certificate, and the CA file's certificates.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra != nullptr) {
    if (leaf->hCertStore != nullptr) CertAddStoreToCollection(extra, leaf->hCertStore, 0, 0);
    if (context->caStore != nullptr) CertAddStoreToCollection(extra, context->caStore, 0, 0);
  }
  static char kServerAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {kServerAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  BOOL built = CertGetCertificateChain(engine, leaf, nullptr, extra, &para, 0, nullptr, &chain);
  if (extra != nullptr) CertCloseStore(extra, 0);
  if (!built || chain == nullptr || chain->cChain == 0) {
    v.result = XMLENUM_HOST_TLS_UNTRUSTED;
    v.detail = "unable to get local issuer certificate";
    if (chain != nullptr) CertFreeCertificateChain(chain);
    return v;
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  DWORD status = chain->TrustStatus.dwErrorStatus;
  // No revocation check is asked for; the dates come after the name.
  status &=
      ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION |
                          CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED);
  bool rootIsCa = false;
  if (context->caStore != nullptr && simple->cElement > 0) {
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT match = CertFindCertificateInStore(context->caStore, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, root, nullptr);
    rootIsCa = match != nullptr;
    if (match != nullptr) CertFreeCertificateContext(match);
    // The CA file is the trust: its certificate as the root is trusted whatever
    // the engine thinks of it.
    if (rootIsCa) status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  }
  if ((status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
    v.result = XMLENUM_HOST_TLS_UNTRUSTED;
    v.detail = "unable to get local issuer certificate";
  } else if (context->caStore != nullptr && !rootIsCa) {
    v.result = XMLENUM_HOST_TLS_UNTRUSTED;
    v.detail = simple->cElement == 1 ? "self-signed certificate"
                                     : "self-signed certificate in certificate chain";
  } else if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
    v.result = XMLENUM_HOST_TLS_UNTRUSTED;
    v.detail = simple->cElement == 1 ? "self-signed certificate"
                                     : "self-signed certificate in certificate chain";
  } else if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
    v.result = XMLENUM_HOST_TLS_UNTRUSTED;
    v.detail = "unsuitable certificate purpose";
  } else if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) {
    v.result = XMLENUM_HOST_TLS_UNTRUSTED;
    v.detail = "certificate signature failure";
  } else if ((status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) != 0) {
    v.result = XMLENUM_HOST_TLS_UNTRUSTED;
    v.detail = "invalid CA certificate";
  } else if (status != 0) {
    v.result = XMLENUM_HOST_TLS_UNTRUSTED;
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(status));
    v.detail = std::string("certificate chain not trusted (trust status ") + code + ")";
  }
  if (v.result != XMLENUM_HOST_TLS_ESTABLISHED) {
    CertFreeCertificateChain(chain);
    return v;
  }

  // The name through the SSL policy; the trust and the dates were taken above.
  std::wstring wide;
  if (name != nullptr)
    for (const char* c = name; *c != '\0'; ++c) wide += static_cast<wchar_t>(*c);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_REVOCATION |
                  SECURITY_FLAG_IGNORE_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  ssl.pwszServerName = name != nullptr ? &wide[0] : nullptr;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS outcome{};
  outcome.cbSize = sizeof(outcome);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &outcome)) {
    v.result = XMLENUM_HOST_TLS_ERROR;
    v.detail = "the certificate policy could not be checked";
  } else if (outcome.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH) ||
             (name == nullptr && !NamesAddress(leaf, address))) {
    v.result = XMLENUM_HOST_TLS_NAME_MISMATCH;
    v.detail = name != nullptr ? "hostname mismatch" : "IP address mismatch";
  } else if (outcome.dwError != 0) {
    v.result = XMLENUM_HOST_TLS_UNTRUSTED;
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(outcome.dwError));
    v.detail = std::string("certificate refused by the SSL policy (") + code + ")";
  } else if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    v.result = XMLENUM_HOST_TLS_EXPIRED;
    // Which way the dates are out, for the message.
    bool early = false;
    for (DWORD i = 0; i < simple->cElement; ++i) {
      CERT_INFO* info = simple->rgpElement[i]->pCertContext->pCertInfo;
      if (CertVerifyTimeValidity(nullptr, info) < 0) early = true;
    }
    v.detail = early ? "certificate is not yet valid" : "certificate has expired";
  }
  CertFreeCertificateChain(chain);
  return v;
}

// Sends a token Schannel made and frees it; 0 or the errno-style cause.
int SendToken(int fd, SecBuffer* token, Clock::time_point end) {
  if (token->pvBuffer == nullptr) return 0;
  size_t sent = 0;
  int error = token->cbBuffer == 0 ? 0
                                   : SendAll(fd, static_cast<const char*>(token->pvBuffer),
                                             token->cbBuffer, end, &sent);
  FreeContextBuffer(token->pvBuffer);
  token->pvBuffer = nullptr;
  token->cbBuffer = 0;
  return error;
}

// The rest of a plain answer's first line, for the message.
void ReadFirstLine(int fd, std::vector<char>* bytes) {
  const size_t limit = 256;
  if (bytes->size() > limit) bytes->resize(limit);
  auto end = Clock::now() + std::chrono::milliseconds(200);
  while (bytes->size() < limit && std::find(bytes->begin(), bytes->end(), '\n') == bytes->end()) {
    char chunk[256];
    long n = ReceiveArrived(fd, chunk, limit - bytes->size());
    if (n > 0) {
      bytes->insert(bytes->end(), chunk, chunk + n);
      continue;
    }
    if (n == 0 || errno != EWOULDBLOCK) return;
    if (!WaitFor(fd, POLLIN, RemainingMs(end))) return;
  }
}

const unsigned long kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                               ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                               ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS |
                               ISC_REQ_EXTENDED_ERROR;

// The handshake itself; true with the context made, false with *out saying why.
bool RunHandshake(Context* context, Session* session, const char* target, Clock::time_point end,
                  int limitMs, tls::Handshake* out) {
  const int fd = session->fd;
  std::vector<char>& in = session->incoming;
  bool haveContext = false;
  bool answered = false;  // the peer has sent bytes
  char* targetName = const_cast<char*>(target);
  for (;;) {
    SecBuffer inBuffers[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, outBuffers};
    unsigned long attributes = 0;
    SECURITY_STATUS status = InitializeSecurityContextA(
        &context->credentials, haveContext ? &session->context : nullptr, targetName, kRequest, 0,
        0, haveContext ? &inDesc : nullptr, 0, haveContext ? nullptr : &session->context, &outDesc,
        &attributes, nullptr);
    if (!haveContext) haveContext = !FAILED(status);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      // More of the peer's record is needed: fall through to receive it.
    } else if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
               status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // What the call did not take stays for the next one, or for the session.
      if (haveContext && inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0 &&
          inBuffers[1].cbBuffer <= in.size()) {
        in.erase(in.begin(), in.end() - static_cast<std::ptrdiff_t>(inBuffers[1].cbBuffer));
      } else {
        in.clear();
      }
      int error = SendToken(fd, &outBuffers[0], end);
      if (error != 0) {
        if (error == ETIMEDOUT) {
          out->result = XMLENUM_HOST_TLS_TIMEOUT;
          out->detail = "no handshake answer within " + std::to_string(limitMs) + " ms";
        } else {
          out->result = XMLENUM_HOST_TLS_REFUSED;
          out->sysError = error;
          out->detail = std::strerror(error);
        }
        DeleteSecurityContext(&session->context);
        return false;
      }
      if (status == SEC_E_OK) return true;
      // Without a client certificate the server may still accept: go on at once.
      if (status == SEC_I_INCOMPLETE_CREDENTIALS || !in.empty()) continue;
    } else {
      // An alert to the peer, when Schannel made one.
      SendToken(fd, &outBuffers[0], Clock::now() + std::chrono::milliseconds(100));
      out->result = answered ? XMLENUM_HOST_TLS_REFUSED : XMLENUM_HOST_TLS_ERROR;
      out->detail = StatusText(status);
      if (haveContext) DeleteSecurityContext(&session->context);
      return false;
    }
    if (outBuffers[0].pvBuffer != nullptr) FreeContextBuffer(outBuffers[0].pvBuffer);

    // The peer's next bytes.
    for (;;) {
      char chunk[16384];
      long n = ReceiveArrived(fd, chunk, sizeof(chunk));
      if (n > 0) {
        if (!answered && !LooksLikeTls(chunk, static_cast<size_t>(n))) {
          std::vector<char> head(chunk, chunk + n);
          ReadFirstLine(fd, &head);
          out->result = XMLENUM_HOST_TLS_NOT_TLS;
          out->plainHead.assign(head.begin(), head.end());
          out->detail = "not a TLS answer";
          DeleteSecurityContext(&session->context);
          return false;
        }
        answered = true;
        in.insert(in.end(), chunk, chunk + n);
        break;
      }
      if (n == -1 && errno == EWOULDBLOCK) {
        if (WaitFor(fd, POLLIN, RemainingMs(end))) continue;
        out->result = XMLENUM_HOST_TLS_TIMEOUT;
        out->detail = "no handshake answer within " + std::to_string(limitMs) + " ms";
      } else if (n == 0) {
        out->result = XMLENUM_HOST_TLS_REFUSED;
        out->detail = "the peer closed the connection during the handshake";
      } else {
        out->result = XMLENUM_HOST_TLS_REFUSED;
        out->sysError = errno;
        out->detail = std::strerror(errno);
      }
      DeleteSecurityContext(&session->context);
      return false;
    }
  }
}

// Whether `in` holds a whole TLS record.
bool WholeRecord(const std::vector<char>& in) {
  if (in.size() < 5) return false;
  size_t length = static_cast<size_t>(static_cast<unsigned char>(in[3])) << 8 |
                  static_cast<unsigned char>(in[4]);
  return in.size() >= 5 + length;
}

enum class Decrypted { kData, kNeedMore, kEnded, kFailed };

// Decrypts the first record of the session's received bytes.
Decrypted DecryptOne(Session* session, std::string* detail) {
  std::vector<char>& in = session->incoming;
  for (;;) {
    if (in.empty()) return Decrypted::kNeedMore;
    SecBuffer buffers[4] = {{static_cast<unsigned long>(in.size()), SECBUFFER_DATA, in.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = DecryptMessage(&session->context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::kNeedMore;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
      *detail = StatusText(status);
      return Decrypted::kFailed;
    }
    std::vector<char> extra;
    for (SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
        const char* data = static_cast<const char*>(b.pvBuffer);
        session->plain.insert(session->plain.end(), data, data + b.cbBuffer);
      } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0 && b.cbBuffer <= in.size()) {
        extra.assign(in.end() - static_cast<std::ptrdiff_t>(b.cbBuffer), in.end());
      }
    }
    in.swap(extra);
    if (status == SEC_I_CONTEXT_EXPIRED) {
      session->peerEnded = true;
      return Decrypted::kEnded;
    }
    if (status == SEC_I_RENEGOTIATE) {
      // Post-handshake messages (session tickets, key updates) go back through
      // the handshake call, with the bytes after them.
      SecBuffer inBuffers[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN,
                                 in.empty() ? nullptr : in.data()},
                                {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
      SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, outBuffers};
      unsigned long attributes = 0;
      status =
          InitializeSecurityContextA(&session->credentials, &session->context, nullptr, kRequest, 0,
                                     0, &inDesc, 0, nullptr, &outDesc, &attributes, nullptr);
      SendToken(session->fd, &outBuffers[0], Clock::now() + std::chrono::milliseconds(1000));
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        *detail = StatusText(status);
        return Decrypted::kFailed;
      }
      if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer <= in.size())
        in.erase(in.begin(), in.end() - static_cast<std::ptrdiff_t>(inBuffers[1].cbBuffer));
      else
        in.clear();
    }
    // A record of no bytes (the peer's close_notify, on some systems) is no end:
    // the answer's own framing tells that.
    if (session->plain.size() > session->plainAt) return Decrypted::kData;
  }
}

}  // namespace

bool Available() { return true; }

Context* NewContext(const char* caFile, bool insecure, std::string* error) {
  HCERTSTORE ca = nullptr;
  // Read even when nothing is verified, so a file that cannot be used is told.
  if (caFile != nullptr) {
    ca = LoadCaFile(caFile, error);
    if (ca == nullptr) return nullptr;
  }
  auto* context = new Context;
  context->insecure = insecure;
  context->caStore = ca;
  if (ca != nullptr) context->caEngine = ExclusiveEngine(ca);

  // TLS 1.2 at least. Where the newer credentials are not known, the older ones.
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS credentials{};
  credentials.dwVersion = SCH_CREDENTIALS_VERSION;
  credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  credentials.cTlsParameters = 1;
  credentials.pTlsParameters = &parameters;
  TimeStamp expiry;
  SECURITY_STATUS status = AcquireCredentialsHandleA(
      nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &credentials,
      nullptr, nullptr, &context->credentials, &expiry);
  if (status != SEC_E_OK) {
    SCHANNEL_CRED old{};
    old.dwVersion = SCHANNEL_CRED_VERSION;
    old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    old.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    status =
        AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                  nullptr, &old, nullptr, nullptr, &context->credentials, &expiry);
  }
  if (status != SEC_E_OK) {
    *error = "cannot make a TLS context: " + StatusText(status);
    context->credentials = CredHandle{};
    FreeContext(context);
    return nullptr;
  }
  return context;
}

void FreeContext(Context* context) {
  if (context == nullptr) return;
  if (context->credentials.dwLower != 0 || context->credentials.dwUpper != 0)
    FreeCredentialsHandle(&context->credentials);
  if (context->caEngine != nullptr) CertFreeCertificateChainEngine(context->caEngine);
  if (context->caStore != nullptr) CertCloseStore(context->caStore, 0);
  delete context;
}

Session* Connect(Context* context, int fd, const uint8_t address[4], const char* name, int limitMs,
                 Handshake* out) {
  char dotted[16];
  inet_ntop(AF_INET, address, dotted, sizeof dotted);
  in_addr numeric{};
  bool hasName = name != nullptr && name[0] != '\0' && inet_pton(AF_INET, name, &numeric) != 1;
  if (!context->insecure) out->checkedAs = hasName ? name : dotted;

  auto* session = new Session;
  session->fd = fd;
  session->credentials = context->credentials;
  sys::SetNonBlocking(fd, true);
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
  // SNI for names only.
  bool done = RunHandshake(context, session, hasName ? name : nullptr, end, limitMs, out);
  sys::SetNonBlocking(fd, false);
  if (!done) {
    delete session;
    return nullptr;
  }

  SecPkgContext_ConnectionInfo info{};
  QueryContextAttributesA(&session->context, SECPKG_ATTR_CONNECTION_INFO, &info);
  out->protocol = ProtocolName(info.dwProtocol);
  out->cipher = CipherOf(&session->context, info);
  PCCERT_CONTEXT leaf = nullptr;
  if (QueryContextAttributesA(&session->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) !=
      SEC_E_OK)
    leaf = nullptr;
  if (leaf != nullptr) out->subject = SubjectOf(leaf);

  const DWORD modern = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  Verdict verdict;
  if ((info.dwProtocol & modern) == 0) {
    // The floor the credentials asked for is not honoured everywhere.
    verdict.result = XMLENUM_HOST_TLS_REFUSED;
    verdict.detail =
        std::string("the server chose ") + out->protocol + ", TLS 1.2 at least is needed";
  } else if (!context->insecure) {
    if (leaf == nullptr) {
      verdict.result = XMLENUM_HOST_TLS_UNTRUSTED;
      verdict.detail = "the server sent no certificate";
    } else {
      verdict = Verify(context, leaf, hasName ? name : nullptr, address);
    }
  }
  if (leaf != nullptr) CertFreeCertificateContext(leaf);
  if (verdict.result == XMLENUM_HOST_TLS_ESTABLISHED &&
      QueryContextAttributesA(&session->context, SECPKG_ATTR_STREAM_SIZES, &session->sizes) !=
          SEC_E_OK) {
    verdict.result = XMLENUM_HOST_TLS_ERROR;
    verdict.detail = "no stream sizes from the TLS session";
  }
  out->result = verdict.result;
  if (verdict.result != XMLENUM_HOST_TLS_ESTABLISHED) {
    out->detail = verdict.detail;
    session->failed = true;
    Close(session);
    return nullptr;
  }
  return session;
}

Io Read(Session* session, void* buffer, size_t size, size_t* got, int* sysError,
        std::string* detail) {
  *got = 0;
  for (;;) {
    if (session->plain.size() > session->plainAt) {
      size_t n = std::min(size, session->plain.size() - session->plainAt);
      std::memcpy(buffer, session->plain.data() + session->plainAt, n);
      session->plainAt += n;
      if (session->plainAt == session->plain.size()) {
        session->plain.clear();
        session->plainAt = 0;
      }
      *got = n;
      return Io::kOk;
    }
    if (session->peerEnded) return Io::kClosed;
    switch (DecryptOne(session, detail)) {
      case Decrypted::kData:
        continue;
      case Decrypted::kEnded:
        return Io::kClosed;
      case Decrypted::kFailed:
        session->failed = true;
        return Io::kTlsError;
      case Decrypted::kNeedMore:
        break;
    }
    char chunk[16384 + 512];
    long n = ReceiveArrived(session->fd, chunk, sizeof(chunk));
    if (n > 0) {
      session->incoming.insert(session->incoming.end(), chunk, chunk + n);
      continue;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EWOULDBLOCK) return Io::kWouldBlock;
    session->failed = true;
    *sysError = errno;
    return Io::kSysError;
  }
}

Io Write(Session* session, const void* data, size_t size, int limitMs, size_t* written,
         int* sysError, std::string* detail) {
  *written = 0;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
  const SecPkgContext_StreamSizes& sizes = session->sizes;
  std::vector<char> record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
  const char* bytes = static_cast<const char*>(data);
  while (*written < size) {
    size_t chunk = std::min<size_t>(size - *written, sizes.cbMaximumMessage);
    std::memcpy(record.data() + sizes.cbHeader, bytes + *written, chunk);
    SecBuffer buffers[4] = {
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + sizes.cbHeader},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + chunk},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = EncryptMessage(&session->context, 0, &desc, 0);
    if (status != SEC_E_OK) {
      session->failed = true;
      *detail = StatusText(status);
      return Io::kTlsError;
    }
    size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    size_t sent = 0;
    int error = SendAll(session->fd, record.data(), total, end, &sent);
    if (error != 0) {
      // Part of a record out leaves the stream broken.
      if (sent > 0 || error != ETIMEDOUT) session->failed = true;
      *sysError = error;
      return Io::kSysError;
    }
    *written += chunk;
  }
  return Io::kOk;
}

bool Pending(Session* session) {
  return session->plain.size() > session->plainAt || WholeRecord(session->incoming);
}

void Close(Session* session) {
  if (session == nullptr) return;
  if (!session->failed) {
    // close_notify goes out if the socket takes it at once; no wait for the reply.
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control = {sizeof(type), SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc = {SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&session->context, &controlDesc) == SEC_E_OK) {
      SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, outBuffers};
      unsigned long attributes = 0;
      SECURITY_STATUS status =
          InitializeSecurityContextA(&session->credentials, &session->context, nullptr, kRequest, 0,
                                     0, nullptr, 0, nullptr, &outDesc, &attributes, nullptr);
      if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) {
        if (outBuffers[0].pvBuffer != nullptr && outBuffers[0].cbBuffer > 0 &&
            sys::WaitFor(session->fd, POLLOUT, 0) > 0)
          sys::Send(session->fd, outBuffers[0].pvBuffer, outBuffers[0].cbBuffer);
      }
      if (outBuffers[0].pvBuffer != nullptr) FreeContextBuffer(outBuffers[0].pvBuffer);
    }
  }
  DeleteSecurityContext(&session->context);
  delete session;
}

}  // namespace xmlenum::hostlib::tls

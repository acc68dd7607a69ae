// The request documents the driver sends the service; every fixed text of them lives
// in requests.cpp.
#ifndef XMLENUM_PROTOCOL_REQUESTS_H
#define XMLENUM_PROTOCOL_REQUESTS_H

#include <cstddef>

#include "platform/platform.h"
#include "platform/text.h"

namespace xmlenum {

enum class RequestKind {
  kProtocolInfo,  // negotiation; the argument is the address type asked for
  kServers,
  kApplications,
  kServerFarms,
  kDiscSessions,  // the argument is the client name, escaped on the way in
};

// Room for the longest declaration and its NUL.
constexpr size_t kDeclarationRoom = 54;

// The XML declaration for the ANSI code page.
bool AppendXmlDeclaration(TextBuilder& out, const Platform& platform);
// The declaration into at least kDeclarationRoom bytes, NUL-terminated; its length.
int WriteXmlDeclaration(char* out, const Platform& platform);

// A whole document: the declaration, the DOCTYPE and the TarvoProtocol element of the
// version ("1", "1.1", "4.1") around the request. False when it does not fit the
// builder with a NUL after it.
bool WriteRequestDocument(TextBuilder& out, RequestKind kind, const char* version,
                          const char* argument, const Platform& platform);

}  // namespace xmlenum

#endif  // XMLENUM_PROTOCOL_REQUESTS_H

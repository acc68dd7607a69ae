// Every fixed text of the request documents.
#include "protocol/requests.h"

#include "protocol/xml_text.h"

namespace xmlenum {
namespace {

// Builds each request as one text in the caller's TextBuilder: declaration, DOCTYPE, then the
// versioned root element around a fixed request body. The kind picks the body, which is split
// where an argument belongs. The only input besides the arguments is the ANSI code page, which
// decides the declared encoding and how a client name is escaped.
constexpr char kDoctype[] = "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n";

// The request element, in two parts around the argument where it takes one.
struct RequestText {
  const char* before;
  const char* after;
};

// Both halves point at string literals, so they stay valid after the return. A kind without an
// argument has its whole text in before.
RequestText TextOf(RequestKind kind) {
  switch (kind) {
    case RequestKind::kProtocolInfo:
      return {"<RequestProtocolInfo><ServerAddress addresstype=\"", "\" /></RequestProtocolInfo>"};
    case RequestKind::kServers:
      return {
          "<RequestServerData><ServerType>all</ServerType><ClientType>kes30</ClientType>"
          "</RequestServerData>",
          ""};
    case RequestKind::kApplications:
      return {
          "<RequestAppData><Scope traverse=\"onelevel\" />\r\n"
          "<ServerType>all</ServerType><ClientType>kes30</ClientType>\r\n</RequestAppData>",
          ""};
    case RequestKind::kServerFarms:
      return {"<RequestServerFarmData><Nil /></RequestServerFarmData>", ""};
    case RequestKind::kDiscSessions:
      return {"<RequestDiscSessionData><Scope traverse=\"onelevel\" />\r\n<ClientName>",
              "</ClientName></RequestDiscSessionData>"};
  }
  // Reached only by a value outside the enumerators; the root element then stays empty.
  return {"", ""};
}

// Code pages whose encoding has a name of its own.
const struct {
  uint32_t codePage;
  const char* name;
} kEncodings[] = {
    {1252, "ISO-8859-1"}, {932, "Shift_JIS"}, {936, "gb2312"}, {949, "ks_c_5601"}, {950, "big5"},
};

const char* EncodingName(uint32_t codePage) {
  for (const auto& e : kEncodings) {
    if (e.codePage == codePage) return e.name;
  }
  return nullptr;
}

}  // namespace

bool AppendXmlDeclaration(TextBuilder& out, const Platform& platform) {
  const uint32_t cp = platform.AnsiCodePage();
  out.Append("<?xml version=\"1.0\"");
  if (const char* name = EncodingName(cp)) {
    out.Append(" encoding=\"");
    out.Append(name);
    out.Append('"');
  } else if (cp > 1) {
    // Code page 850 gives "cp850" and 1250 gives "Windows-1250"; 0 and 1 get no encoding
    // attribute.
    out.Append(cp < 1000 ? " encoding=\"cp" : " encoding=\"Windows-");
    out.AppendDecimal(cp);
    out.Append('"');
  }
  return out.Append("?>\r\n");
}

int WriteXmlDeclaration(char* out, const Platform& platform) {
  // The longest case is a ten-digit code page: 19 + 19 + 10 + 1 + 4 = 53 bytes, plus the NUL.
  TextBuilder b(out, kDeclarationRoom);
  if (!AppendXmlDeclaration(b, platform) || !b.Terminate()) return -1;
  return static_cast<int>(b.used);
}

bool WriteRequestDocument(TextBuilder& out, RequestKind kind, const char* version,
                          const char* argument, const Platform& platform) {
  const RequestText text = TextOf(kind);
  AppendXmlDeclaration(out, platform);
  out.Append(kDoctype);
  out.Append("<TarvoProtocol version=\"");
  out.Append(version);
  out.Append("\">");
  out.Append(text.before);
  if (kind == RequestKind::kDiscSessions) {
    AppendEscapedText(out, argument, platform);
  } else if (kind == RequestKind::kProtocolInfo) {
    // Lands unescaped inside the quotes of addresstype, so it must hold no quote or markup.
    out.Append(argument);
  }
  out.Append(text.after);
  out.Append("</TarvoProtocol>\r\n");
  return out.Terminate();
}

}  // namespace xmlenum

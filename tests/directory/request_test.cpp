// Reading request documents: the fields the answers depend on, and refusals.
#include <gtest/gtest.h>

#include <string>

#include "protocol.h"
#include "xml_reader.h"

namespace xmlenum::directory {
namespace {

using Status = ProtocolRequest::Status;

// Checks how request documents are decoded into a kind, a version, an address type and a client
// name, and how broken ones are sorted into two sorts of failure. Most bodies start with this
// prologue, which declares ISO-8859-1, and the tests wrap small fragments in it or in a bare root
// element. ParseProtocolRequest reports through its status, so the tests look at that before the
// fields. The final test goes one layer down to ParseXmlDocument to check the depth limit.
const std::string k1252 =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
    "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n";

// The client text is inserted as it is, so callers must pass it already escaped and in the
// encoding their prologue declares. The version 1.1 written here is what the parameterised test
// expects back.
std::string SessionRequest(const std::string& prologue, const std::string& client) {
  return prologue +
         "<TarvoProtocol version=\"1.1\"><RequestDiscSessionData><Scope traverse=\"onelevel\" "
         "/>\r\n<ClientName>" +
         client + "</ClientName></RequestDiscSessionData></TarvoProtocol>\r\n";
}

struct ClientCase {
  const char* name;
  std::string body;
  std::string client;  // UTF-8
};

// Adds nothing of its own; it exists to bind the parameter type to the test.
class ClientNameTest : public ::testing::TestWithParam<ClientCase> {};

// Supplies the test name suffix, so case names must be unique and made of letters, digits or
// underscores.
std::string CaseName(const ::testing::TestParamInfo<ClientCase>& test) { return test.param.name; }
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClientCase. Without it, failures would print the raw bytes of the object.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

TEST_P(ClientNameTest, DecodesTheClientName) {
  const ProtocolRequest request = ParseProtocolRequest(GetParam().body);
  // Stops here on failure, with the parser's own detail, since the fields mean little after a
  // refusal.
  ASSERT_EQ(request.status, Status::kOk) << request.detail;
  EXPECT_EQ(request.kind, RequestKind::kDiscSessionData);
  EXPECT_EQ(request.version, "1.1");
  EXPECT_EQ(request.clientName, GetParam().client);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ClientNameTest,
    ::testing::Values(
        // The driver escapes & ' " < > and writes white space as character references.
        ClientCase{"DriverEscapes", SessionRequest(k1252, "A&amp;B&apos;s&#32;&lt;PC&gt;&quot;"),
                   "A&B's <PC>\""},
        ClientCase{"WhiteSpaceReferences", SessionRequest(k1252, "&#32;LAB&#9;7&#13;&#10;"),
                   " LAB\t7\r\n"},
        ClientCase{"HexReferences", SessionRequest(k1252, "&#x41;&#X42;&#xe9;"), "AB\xC3\xA9"},
        ClientCase{"Windows1252Bytes", SessionRequest(k1252, "Caf\xE9 \x80"),
                   "Caf\xC3\xA9 \xE2\x82\xAC"},
        ClientCase{"Utf8Declared",
                   SessionRequest("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", "Caf\xC3\xA9"),
                   "Caf\xC3\xA9"},
        // Without an encoding, bytes that are not UTF-8 are the driver's code page.
        ClientCase{"NoDeclarationLatin", SessionRequest("<?xml version=\"1.0\"?>\r\n", "Caf\xE9"),
                   "Caf\xC3\xA9"},
        ClientCase{"CdataAndComment", SessionRequest(k1252, "<!-- x --><![CDATA[a<b]]>c"), "a<bc"}),
    CaseName);

TEST(RequestParsing, ReadsEveryKindAndTheAskedAddressType) {
  struct Case {
    std::string body;
    RequestKind kind;
    const char* version;
    // Empty when the request names no address type.
    const char* addressType;
  };
  // Version "9" still parses as kOk: the parser only reports the version, and whether it is
  // supported is decided elsewhere. The last row also shows that a body may lack both the XML
  // declaration and the DOCTYPE, and the second that single quotes work around attribute values.
  const Case cases[] = {
      {k1252 + "<TarvoProtocol version=\"1.1\"><RequestProtocolInfo><ServerAddress "
               "addresstype=\"dns-port\" /></RequestProtocolInfo></TarvoProtocol>\r\n",
       RequestKind::kProtocolInfo, "1.1", "dns-port"},
      {k1252 + "<TarvoProtocol version='1'><RequestProtocolInfo /></TarvoProtocol>",
       RequestKind::kProtocolInfo, "1", ""},
      {k1252 + "<TarvoProtocol version=\"4.1\"><RequestServerData><ServerType>all</ServerType>"
               "</RequestServerData></TarvoProtocol>",
       RequestKind::kServerData, "4.1", ""},
      {k1252 + "<TarvoProtocol version=\"1\"><RequestAppData><Scope traverse=\"onelevel\" "
               "/>\r\n</RequestAppData></TarvoProtocol>",
       RequestKind::kAppData, "1", ""},
      {"<TarvoProtocol version=\"9\"><RequestServerFarmData><Nil/></RequestServerFarmData>"
       "</TarvoProtocol>",
       RequestKind::kServerFarmData, "9", ""},
  };
  for (const auto& c : cases) {
    const ProtocolRequest request = ParseProtocolRequest(c.body);
    EXPECT_EQ(request.status, Status::kOk) << c.body << request.detail;
    EXPECT_EQ(request.kind, c.kind) << c.body;
    EXPECT_EQ(request.version, c.version) << c.body;
    EXPECT_EQ(request.addressType, c.addressType) << c.body;
  }
}

TEST(RequestParsing, RefusesBrokenDocuments) {
  struct Case {
    std::string body;
    Status status;
  };
  // Holds only the opening tag, so each row must close the root itself unless the missing end is
  // the fault under test.
  const std::string root = "<TarvoProtocol version=\"1\">";
  // kParserError means the text is not acceptable XML; kBadRequest means it is well formed but not
  // a usable request, for instance because the root has another name, the request element is
  // missing or a session request has no client name. The character references sit just outside the
  // permitted range: 0 is never a legal XML character, and 0x110000 is one above the last Unicode
  // code point, 0x10FFFF.
  const Case cases[] = {
      {"", Status::kParserError},
      {"plain text", Status::kParserError},
      {root + "<RequestServerData>", Status::kParserError},  // unclosed
      {root + "<RequestServerData></RequestAppData></TarvoProtocol>", Status::kParserError},
      {root + "<RequestServerData /></TarvoProtocol><Second />", Status::kParserError},
      {root + "<RequestServerData a=\"1\" a=\"2\" /></TarvoProtocol>", Status::kParserError},
      {root + "<RequestServerData a=\"<\" /></TarvoProtocol>", Status::kParserError},
      {root + "<RequestDiscSessionData><ClientName>&bogus;</ClientName>"
              "</RequestDiscSessionData></TarvoProtocol>",
       Status::kParserError},
      {root + "<RequestDiscSessionData><ClientName>&#0;</ClientName>"
              "</RequestDiscSessionData></TarvoProtocol>",
       Status::kParserError},
      {root + "<RequestDiscSessionData><ClientName>&#x110000;</ClientName>"
              "</RequestDiscSessionData></TarvoProtocol>",
       Status::kParserError},
      {root + "<RequestDiscSessionData><ClientName>a & b</ClientName>"
              "</RequestDiscSessionData></TarvoProtocol>",
       Status::kParserError},
      {root + "</TarvoProtocol>", Status::kBadRequest},  // no request element
      {root + "<RequestDiscSessionData /></TarvoProtocol>", Status::kBadRequest},
      {"<Other version=\"1\"><RequestServerData /></Other>", Status::kBadRequest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseProtocolRequest(c.body).status, c.status) << c.body;
  }
}

// Deep nesting must be refused rather than exhaust the stack.
TEST(RequestParsing, BoundsTheNesting) {
  std::string deep;
  // The 10000 elements are never closed, so the document would be refused in any case. That is why
  // the reason must mention nesting: it shows the depth limit stopped the reader, not the missing
  // end tags.
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  XmlElement root;
  std::string error;
  EXPECT_FALSE(ParseXmlDocument(deep, root, error));
  EXPECT_NE(error.find("nested"), std::string::npos) << error;
}

}  // namespace
}  // namespace xmlenum::directory

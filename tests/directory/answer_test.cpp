// The service's answers: each request kind and version to the exact document, and the
// same answers read back with the driver's own text routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "answers.h"
#include "encoding.h"
#include "http.h"
#include "protocol.h"
#include "protocol/service_errors.h"
#include "protocol/xml_text.h"

namespace xmlenum::directory {
namespace {

// Builds request documents and expected answers as exact strings and checks what the service makes
// of the one from the other. A request text goes through ParseProtocolRequest into BuildAnswer,
// together with a small fixed farm, settings and the port it arrived on, and the resulting body is
// compared byte for byte. The same table of cases then runs against AnswerCache, plain and
// chunked. Separate tests cover the character conversion, and the last ones read finished answers
// with FindBodyElement, FindTag, GetElementText and CheckServiceError, so that a document can be
// exact and still fail if those routines cannot use it.
const std::string kPrologue =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
    "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n";

// Both the requests and the expected answers are wrapped here, so a change to the wrapper shifts
// both sides of a comparison. Version and content go in as they stand, without escaping; a caller
// that needs markup characters must write them as references.
std::string Doc(const std::string& version, const std::string& content) {
  return kPrologue + "<TarvoProtocol version=\"" + version + "\">" + content +
         "</TarvoProtocol>\r\n";
}

// Request bodies as the driver writes them.
std::string ProtocolInfo(const std::string& version, const std::string& type) {
  return Doc(version, "<RequestProtocolInfo><ServerAddress addresstype=\"" + type +
                          "\" /></RequestProtocolInfo>");
}
std::string Servers(const std::string& version) {
  return Doc(version,
             "<RequestServerData><ServerType>all</ServerType><ClientType>kes30</ClientType>"
             "</RequestServerData>");
}
std::string Apps(const std::string& version) {
  return Doc(version,
             "<RequestAppData><Scope traverse=\"onelevel\" />\r\n<ServerType>all</ServerType>"
             "<ClientType>kes30</ClientType>\r\n</RequestAppData>");
}
std::string Farms(const std::string& version) {
  return Doc(version, "<RequestServerFarmData><Nil /></RequestServerFarmData>");
}
// The client name is put in unescaped, which lets a case choose how a space is spelled: decimal as
// &#32; or hexadecimal as &#x20;.
std::string Sessions(const std::string& version, const std::string& escapedClient) {
  return Doc(version, "<RequestDiscSessionData><Scope traverse=\"onelevel\" />\r\n<ClientName>" +
                          escapedClient + "</ClientName></RequestDiscSessionData>");
}

// Names are UTF-8 here, while the expected documents hold Windows-1252: the two bytes C3 A9 become
// the single byte E9. The data is picked to exercise the rendering: an ampersand that must be
// escaped, a client name with spaces, and a client whose sessions mix an application and a server.
Farm TestFarm() {
  Farm farm;
  farm.servers = {"SRV-A", "SRV-B"};
  farm.farms = {"North", "South"};
  farm.applications = {{"R&D Tools", "Eng"}, {"Notes", ""}};
  farm.sessions = {
      {"LAB PC 7",
       {{SessionItem::Type::kApp, "Caf\xC3\xA9 Menu"}, {SessionItem::Type::kServer, "SRV-B"}}},
      {"WS-1", {{SessionItem::Type::kApp, "Notes"}}}};
  return farm;
}

AnswerSettings Settings() {
  AnswerSettings settings;
  settings.versions = {"1", "1.1", "4.1"};
  return settings;
}

// Port 0 stands for the port the request arrived on; another value is written as given. The dotted
// form serves only the kDns cases, where it is the answer to a request for a dotted address;
// without it the name is all there is to give.
AddressSetting Address(AddressSetting::Mode mode, std::string host, uint16_t port,
                       std::string dotted = {}) {
  AddressSetting address;
  address.mode = mode;
  address.host = std::move(host);
  address.port = port;
  address.dotted = std::move(dotted);
  return address;
}

const std::string kNoChange =
    "<ResponseProtocol><ServerAddress addresstype=\"no-change\" /></ResponseProtocol>";
const std::string kServerItems =
    "<ResponseServerData><ServerName>SRV-A</ServerName><ServerName>SRV-B</ServerName>"
    "</ResponseServerData>";
// InName and FName carry the same name, and the second application has no Folder element at all
// rather than an empty one.
const std::string kAppItems =
    "<ResponseAppData><AppData><InName>R&amp;D Tools</InName><FName>R&amp;D Tools</FName>"
    "<Folder>Eng</Folder></AppData><AppData><InName>Notes</InName><FName>Notes</FName>"
    "</AppData></ResponseAppData>";
const std::string kFarmItems =
    "<ResponseServerFarmData><ServerFarmName>North</ServerFarmName>"
    "<ServerFarmName>South</ServerFarmName></ResponseServerFarmData>";
// The DataType element comes before the name and tells an application from a server. Only the
// sessions of LAB PC 7 are listed; those of WS-1 must not leak in.
const std::string kLabSessions =
    "<ResponseDiscSessionData><AppData><DataType value=\"app\" /><InName>Caf\xE9 Menu</InName>"
    "</AppData><AppData><DataType value=\"server\" /><InName>SRV-B</InName></AppData>"
    "</ResponseDiscSessionData>";

// One row drives both parameterized tests, so each document is checked as built on demand and as
// rendered ahead.
struct AnswerCase {
  const char* name;
  // The complete document as text, malformed ones included, since parsing is part of what is
  // tested.
  std::string request;
  AnswerSettings settings;
  std::string expected;
  // The outcome is compared in its raw form: for the error id a<b&c the body holds a&lt;b&amp;c,
  // but the outcome keeps a<b&c.
  const char* outcome;
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// GoogleTest takes this as the last part of the test's name, so a case name must be unique within
// its suite and hold no spaces or punctuation such as a dash.
std::string CaseName(const ::testing::TestParamInfo<AnswerCase>& test) { return test.param.name; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AnswerCase. Without it a failure would print the parameter as a dump of its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

TEST_P(AnswerTest, BuildsTheExactDocument) {
  const AnswerCase& c = GetParam();
  // 8123 is the arrival port, which shows up in the body only where an address with port 0 is set.
  const Answer answer = BuildAnswer(ParseProtocolRequest(c.request), TestFarm(), c.settings, 8123);
  EXPECT_EQ(answer.body, c.expected);
  EXPECT_EQ(answer.outcome, c.outcome);
}

// The service answers from answers rendered at start: the same bytes, shared.
TEST_P(AnswerTest, TheSharedAnswerIsTheSameDocument) {
  const AnswerCase& c = GetParam();
  const Farm farm = TestFarm();
  for (bool chunked : {false, true}) {
    Framing framing;
    framing.chunked = chunked;
    framing.chunkSize = 7;
    // Two ports are prepared so that Find has to tell them apart: an address without a port of its
    // own must end in 8123, not 9000.
    AnswerCache cache(farm, c.settings, framing, {8123, 9000});
    // Taken before the first Find, so that any rendering done by a lookup shows as growth.
    const size_t rendered = cache.size();
    const PreparedAnswer& answer = cache.Find(ParseProtocolRequest(c.request), 8123);
    EXPECT_EQ(cache.size(), rendered) << "rendered on first use rather than at start";
    // The length is that of the document itself, with chunked framing too; the size lines and line
    // ends around the chunks do not count.
    EXPECT_EQ(answer.length, c.expected.size());
    // The 7 must match framing.chunkSize above. So small a size cuts every document into many
    // chunks, with breaks inside tags and names.
    EXPECT_EQ(answer.Text(), chunked ? ChunkedBody(c.expected, 7) : c.expected);
    EXPECT_EQ(answer.outcome, c.outcome);
    // Comparing addresses, not contents, proves that a second lookup hands out the same object
    // instead of an equal copy.
    EXPECT_EQ(&cache.Find(ParseProtocolRequest(c.request), 8123), &answer);
  }
}

AnswerSettings With(AddressSetting address) {
  AnswerSettings settings = Settings();
  settings.address = std::move(address);
  return settings;
}
AnswerSettings Versions(std::vector<std::string> versions) {
  AnswerSettings settings = Settings();
  settings.versions = std::move(versions);
  return settings;
}
AnswerSettings Errors(std::string errorId, std::string browserError) {
  AnswerSettings settings = Settings();
  settings.errorId = std::move(errorId);
  settings.browserError = std::move(browserError);
  return settings;
}

using Mode = AddressSetting::Mode;

// With no address set, negotiation answers no-change whichever address type was asked for. The
// session cases fix how a client is matched: references are decoded first, letter case is ignored,
// and a leading space counts, so " WS-1" does not find WS-1. A client without sessions gets an
// empty response element and the outcome ok, not an error.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AnswerTest,
    ::testing::Values(
        AnswerCase{"InfoNoChange11", ProtocolInfo("1.1", "dot-port"), Settings(),
                   Doc("1.1", kNoChange), "ok"},
        AnswerCase{"InfoNoChange1", ProtocolInfo("1", "dns-port"), Settings(), Doc("1", kNoChange),
                   "ok"},
        AnswerCase{"Servers1", Servers("1"), Settings(), Doc("1", kServerItems), "ok"},
        AnswerCase{"Servers11", Servers("1.1"), Settings(), Doc("1.1", kServerItems), "ok"},
        AnswerCase{"Apps41", Apps("4.1"), Settings(), Doc("4.1", kAppItems), "ok"},
        AnswerCase{"Farms11", Farms("1.1"), Settings(), Doc("1.1", kFarmItems), "ok"},
        AnswerCase{"SessionsWithReferences", Sessions("1.1", "LAB&#32;PC&#32;7"), Settings(),
                   Doc("1.1", kLabSessions), "ok"},
        AnswerCase{"SessionsClientCaseIgnored", Sessions("1", "lab&#x20;pc&#32;7"), Settings(),
                   Doc("1", kLabSessions), "ok"},
        AnswerCase{"SessionsUnknownClient", Sessions("1", "NOBODY"), Settings(),
                   Doc("1", "<ResponseDiscSessionData></ResponseDiscSessionData>"), "ok"},
        AnswerCase{"SessionsNameIsNotTrimmed", Sessions("1", "&#32;WS-1"), Settings(),
                   Doc("1", "<ResponseDiscSessionData></ResponseDiscSessionData>"), "ok"}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Addresses, AnswerTest,
    ::testing::Values(
        AnswerCase{"DotWithPort", ProtocolInfo("1.1", "dot-port"),
                   With(Address(Mode::kDot, "127.0.0.2", 9000)),
                   Doc("1.1",
                       "<ResponseProtocol><ServerAddress addresstype=\"dot-port\">127.0.0.2:9000"
                       "</ServerAddress></ResponseProtocol>"),
                   "ok"},
        AnswerCase{"DotTakesTheArrivalPort", ProtocolInfo("1", "dot-port"),
                   With(Address(Mode::kDot, "127.0.0.2", 0)),
                   Doc("1",
                       "<ResponseProtocol><ServerAddress addresstype=\"dot-port\">127.0.0.2:8123"
                       "</ServerAddress></ResponseProtocol>"),
                   "ok"},
        AnswerCase{"DotAnswersANameRequest", ProtocolInfo("1.1", "dns-port"),
                   With(Address(Mode::kDot, "127.0.0.2", 81)),
                   Doc("1.1",
                       "<ResponseProtocol><ServerAddress addresstype=\"dot-port\">127.0.0.2:81"
                       "</ServerAddress></ResponseProtocol>"),
                   "ok"},
        AnswerCase{"DnsToANameRequest", ProtocolInfo("1.1", "dns-port"),
                   With(Address(Mode::kDns, "localhost", 81, "127.0.0.1")),
                   Doc("1.1",
                       "<ResponseProtocol><ServerAddress addresstype=\"dns-port\">localhost:81"
                       "</ServerAddress></ResponseProtocol>"),
                   "ok"},
        AnswerCase{"DnsResolvedForADotRequest", ProtocolInfo("1.1", "dot-port"),
                   With(Address(Mode::kDns, "localhost", 81, "127.0.0.1")),
                   Doc("1.1",
                       "<ResponseProtocol><ServerAddress addresstype=\"dot-port\">127.0.0.1:81"
                       "</ServerAddress></ResponseProtocol>"),
                   "ok"},
        AnswerCase{"DnsUnresolvedStaysAName", ProtocolInfo("1.1", "dot-port"),
                   With(Address(Mode::kDns, "dir.example", 0)),
                   Doc("1.1",
                       "<ResponseProtocol><ServerAddress addresstype=\"dns-port\">"
                       "dir.example:8123</ServerAddress></ResponseProtocol>"),
                   "ok"}),
    CaseName);

// Doc reads kPrologue while this constant is being initialized, which works because kPrologue is
// defined earlier in the same source file.
const std::string kMismatch41 = Doc("4.1", "<ErrorId>version-mismatch</ErrorId>");

// A mismatch is answered in the last accepted version: 4.1 by default, 1.1 when only 1 and 1.1 are
// accepted. Unparsable text, a missing version and a foreign root also get 4.1, even if the text
// names version 1; an unknown request under a good root keeps the version it came with. With both
// error options set, BrowserError precedes ErrorId.
INSTANTIATE_TEST_SUITE_P(
    Refusals, AnswerTest,
    ::testing::Values(
        AnswerCase{"UnknownVersion", Servers("2"), Settings(), kMismatch41, "version-mismatch"},
        AnswerCase{"VersionNotAccepted", Apps("4.1"), Versions({"1", "1.1"}),
                   Doc("1.1", "<ErrorId>version-mismatch</ErrorId>"), "version-mismatch"},
        // The negotiation's fallback: 1.1 refused, then 1 accepted.
        AnswerCase{"InfoFallbackRefused", ProtocolInfo("1.1", "dot-port"), Versions({"1"}),
                   Doc("1", "<ErrorId>version-mismatch</ErrorId>"), "version-mismatch"},
        AnswerCase{"InfoFallbackAccepted", ProtocolInfo("1", "dot-port"), Versions({"1"}),
                   Doc("1", kNoChange), "ok"},
        AnswerCase{"NotXml", "<TarvoProtocol version=\"1\"><RequestServerData>", Settings(),
                   Doc("4.1", "<ErrorId>parser-error</ErrorId>"), "parser-error"},
        AnswerCase{"UnknownRequest", Doc("1.1", "<RequestEverything />"), Settings(),
                   Doc("1.1", "<ErrorId>bad-request</ErrorId>"), "bad-request"},
        AnswerCase{"SessionsWithoutClient",
                   Doc("1", "<RequestDiscSessionData></RequestDiscSessionData>"), Settings(),
                   Doc("1", "<ErrorId>bad-request</ErrorId>"), "bad-request"},
        AnswerCase{"NoVersion", kPrologue + "<TarvoProtocol><RequestServerData /></TarvoProtocol>",
                   Settings(), Doc("4.1", "<ErrorId>bad-request</ErrorId>"), "bad-request"},
        AnswerCase{"OtherRoot", kPrologue + "<Other version=\"1\"><RequestServerData /></Other>",
                   Settings(), Doc("4.1", "<ErrorId>bad-request</ErrorId>"), "bad-request"},
        AnswerCase{"ErrorIdOption", Farms("1.1"), Errors("qzserver-overloaded", ""),
                   Doc("1.1", "<ErrorId>qzserver-overloaded</ErrorId>"), "qzserver-overloaded"},
        AnswerCase{"ErrorIdEscaped", Servers("1"), Errors("a<b&c", ""),
                   Doc("1", "<ErrorId>a&lt;b&amp;c</ErrorId>"), "a<b&c"},
        AnswerCase{"BrowserErrorOption", Sessions("1", "WS-1"), Errors("", "3e9"),
                   Doc("1", "<BrowserError>3e9</BrowserError>"), "BrowserError 3e9"},
        AnswerCase{"BothErrorOptions", Apps("1"), Errors("unspecified", "13"),
                   Doc("1", "<BrowserError>13</BrowserError><ErrorId>unspecified</ErrorId>"),
                   "BrowserError 13, unspecified"},
        // Negotiation still succeeds while list requests fail.
        AnswerCase{"ErrorOptionsLeaveNegotiation", ProtocolInfo("1.1", "dot-port"),
                   Errors("unspecified", "13"), Doc("1.1", kNoChange), "ok"}),
    CaseName);

// Names with markup characters and non-ASCII text, as one list.
TEST(AnswerEscaping, EscapesMarkupAndWritesWindows1252) {
  Farm farm;
  farm.servers = {"A&B",
                  "<x>",
                  "Tom's \"PC\"",
                  "Caf\xC3\xA9",
                  "\xE2\x82\xAC 5",
                  "\xCE\xA9mega",
                  "\xE6\x97\xA5\xE6\x9C\xAC"};
  const Answer answer = BuildAnswer(ParseProtocolRequest(Servers("1")), farm, Settings(), 80);
  EXPECT_EQ(answer.body, Doc("1",
                             "<ResponseServerData><ServerName>A&amp;B</ServerName>"
                             "<ServerName>&lt;x&gt;</ServerName>"
                             "<ServerName>Tom&apos;s &quot;PC&quot;</ServerName>"
                             "<ServerName>Caf\xE9</ServerName><ServerName>\x80 5</ServerName>"
                             "<ServerName>?mega</ServerName><ServerName>?"
                             "?</ServerName>"
                             "</ResponseServerData>"));
}

struct ConversionCase {
  const char* utf8;
  const char* expected;
  // What the conversion returns: false as soon as one character was replaced by a question mark.
  bool exact;
};

TEST(Windows1252, ConvertsFromUtf8AndMarksLosses) {
  // A well-formed character that cannot be represented costs one mark, whatever its length: the
  // four bytes F0 9F 98 80 give a single one. Malformed input costs one mark per byte, so the
  // overlong pair gives two and the encoded surrogate three.
  const ConversionCase cases[] = {
      {"plain", "plain", true},
      {"Caf\xC3\xA9 \xC3\xBF", "Caf\xE9 \xFF", true},
      {"\xE2\x82\xAC\xE2\x80\x9C\xC5\xB8\xE2\x84\xA2", "\x80\x93\x9F\x99", true},
      {"tab\there", "tab\there", true},
      {"\xC2\x81", "?", false},            // a C1 control has no place in 1252
      {"\x01", "?", false},                // nor has a C0 control
      {"\xF0\x9F\x98\x80!", "?!", false},  // outside the BMP
      {"\xC3", "?", false},                // cut sequence
      {"\xC0\xAF", "??", false},           // overlong form
      {"\xED\xA0\x80", "???", false},      // surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Utf8ToWindows1252(c.utf8, out), c.exact) << c.utf8;
    EXPECT_EQ(out, c.expected) << c.utf8;
  }
  // The way back is more lenient: byte 81 turns into U+0081 (C2 81), although the table above
  // shows that the same character is refused on the way out.
  EXPECT_EQ(Windows1252ToUtf8("Caf\xE9 \x80\x81"), "Caf\xC3\xA9 \xE2\x82\xAC\xC2\x81");
}

// The driver's walk: the response element after DOCTYPE SYSTEM and the root, then
// each item (and for applications and sessions its InName).
std::vector<std::string> WalkAsTheDriver(std::string body, const char* response, const char* item,
                                         bool inName) {
  std::vector<std::string> names;
  const char* cursor = FindBodyElement(body.c_str(), response);
  // Failures come back as names in angle brackets, so the comparison in the test prints which step
  // went wrong.
  if (cursor == nullptr) return {"<no response element>"};
  for (;;) {
    // FindTag takes the cursor by reference and moves it to the end of the item found, which is
    // why the cursor is tested after the call and then used as the end of the text.
    const char* p = FindTag(cursor, item);
    if (p == nullptr || cursor == nullptr) break;
    const char* start = p;
    const char* end = cursor;
    if (inName) {
      // The inner search runs on a copy, since cursor must keep the end of the item for the range
      // check and for the next round.
      const char* c = p;
      start = FindTag(c, "InName");
      // An InName beyond the item's end belongs to a later item; taking it would give this one its
      // neighbour's name.
      if (start == nullptr || c == nullptr || start > cursor) return {"<no InName>"};
      end = c;
    }
    size_t length = 0;
    const char* text = GetElementText(start, end, &length);
    if (text == nullptr) return {"<empty item>"};
    std::string name(text, length);
    UnescapeXmlText(name.data());
    // Unescaping works in place and cannot change the string's size. Going through c_str() cuts at
    // the NUL, so R&amp;D Tools (13 characters) is stored as the 9 of R&D Tools without a leftover
    // tail.
    names.push_back(name.c_str());
    // Steps off the end just used, so that the next search starts beyond this item and the loop
    // makes progress.
    cursor += std::strlen(item);
  }
  return names;
}

TEST(AnswerInterop, TheDriversWalkReadsTheNames) {
  const Farm farm = TestFarm();
  const auto build = [&](const std::string& request) {
    return BuildAnswer(ParseProtocolRequest(request), farm, Settings(), 80).body;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(WalkAsTheDriver(build(Servers("1.1")), "ResponseServerData", "ServerName", false),
            (Names{"SRV-A", "SRV-B"}));
  EXPECT_EQ(WalkAsTheDriver(build(Apps("1.1")), "ResponseAppData", "AppData", true),
            (Names{"R&D Tools", "Notes"}));
  EXPECT_EQ(WalkAsTheDriver(build(Farms("1")), "ResponseServerFarmData", "ServerFarmName", false),
            (Names{"North", "South"}));
  EXPECT_EQ(WalkAsTheDriver(build(Sessions("1", "LAB&#32;PC&#32;7")), "ResponseDiscSessionData",
                            "AppData", true),
            (Names{"Caf\xE9 Menu", "SRV-B"}));

  std::string answer = build(ProtocolInfo("1.1", "dot-port"));
  EXPECT_NE(FindBodyElement(answer.c_str(), "ResponseProtocol"), nullptr);
  // A usable answer must read as code 0, or negotiation would take it for a failure.
  EXPECT_EQ(CheckServiceError(answer.data()).value(), 0u);
}

TEST(AnswerInterop, TheDriverSeesTheErrors) {
  const Farm farm = TestFarm();
  struct Case {
    std::string request;
    AnswerSettings settings;
    uint32_t code;
  };
  // Error ids map to decimal codes, while the text of BrowserError is read as hexadecimal: 13
  // gives 0x13, which is 19. In the last row both are present and the id has no effect on the
  // code.
  const Case cases[] = {
      {Servers("2"), Settings(), 50},
      {"not xml", Settings(), 52},
      {Doc("1", "<RequestNothing />"), Settings(), 51},
      {Apps("1"), Errors("qzserver-overloaded", ""), 33},
      {Apps("1"), Errors("", "13"), 0x13},
      {Apps("1"), Errors("no-alt-address", "3e9"), 0x3e9},  // BrowserError is read first
  };
  for (const auto& c : cases) {
    std::string body = BuildAnswer(ParseProtocolRequest(c.request), farm, c.settings, 80).body;
    EXPECT_EQ(CheckServiceError(body.data()).value(), c.code) << body;
  }
  // How the negotiation tells a mismatch: "version=" in the body, the text after it.
  std::string mismatch =
      BuildAnswer(ParseProtocolRequest(ProtocolInfo("1.1", "dot-port")), farm, Versions({"1"}), 80)
          .body;
  const char* version = FindBodyElement(mismatch.c_str(), "version=");
  // Stops the test here on a null pointer, which strstr below must not be given.
  ASSERT_NE(version, nullptr);
  EXPECT_NE(std::strstr(version, "version-mismatch"), nullptr);
  EXPECT_EQ(FindBodyElement(mismatch.c_str(), "ResponseProtocol"), nullptr);
}

}  // namespace
}  // namespace xmlenum::directory

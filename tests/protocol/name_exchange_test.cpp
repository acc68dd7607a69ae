// The enumeration exchange over scripted sockets: exact requests, answers walked into
// NameLists however they are delivered, failures with their codes and no leaks.
#include "protocol/name_exchange.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "xmlenum/host_libraries.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {
namespace {

// The declaration requests carry while the fake platform's code page is left as it starts; the
// answers made by Doc reuse it.
const char kDeclaration1252[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n";
const char kDoctype[] = "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n";

// An answer document around the given content of the root element.
std::string Doc(const std::string& inner) {
  return std::string(kDeclaration1252) + kDoctype + "<TarvoProtocol version=\"1.1\">" + inner +
         "</TarvoProtocol>\r\n";
}

// One exchange against a scripted server at 127.0.0.1:80, with every block accounted for.
struct Rig {
  // The destructor and every exchange go through this host, so it is declared first and outlives
  // the other members.
  FakeHost host;
  ConnectionState c;
  ResolvedAddress address{};
  EnumRequest request{};

  Rig() {
    InitConnectionState(c);
    // A fatal ASSERT returns from the function, which a constructor does not allow, so a failure
    // here is recorded and construction goes on.
    EXPECT_EQ(ResetSocket(c, host.services), kCodeOk);
    address.family = kFamilyIpv4;
    SetAddress(address, Ipv4("127.0.0.1"));
    SetPort(address, 80);
  }
  ~Rig() {
    // The caller owns the list only after success. After a failure nothing is released here, so
    // any block NameExchange kept shows up in the count below.
    host.platform.Get().Release(result.ok() ? request.Result : nullptr);
    EXPECT_EQ(host.platform.liveBlocks, 0) << "blocks leaked";
  }
  Peer& Server() { return host.sockets.PeerAt("127.0.0.1:80"); }

  // Queues the answer, runs one exchange and keeps its code for the destructor. Meant for one call
  // a Rig: a second successful one would overwrite request.Result and the first list would count
  // as leaked. The default version 1 is written as "1.1" in the request.
  Code Run(uint16_t kind, uint8_t flags, Answer answer, uint32_t version = 1) {
    Server().answers.push_back(std::move(answer));
    request.Kind = kind;
    request.Flags = flags;
    result = NameExchange(c, host.services, version, request, address);
    return result;
  }
  // The length is passed because the list holds NULs between its names; a plain C string would end
  // at the first.
  std::string List() const { return std::string(request.Result, request.ResultLength); }
  std::string SentBody() { return Server().requests.empty() ? "" : BodyOf(Server().requests[0]); }

  Code result = kCodeFailed;
};

// What picks the request's class. Servers and applications share one kind and differ only in the
// flag, so the two values travel together.
struct ClassKind {
  uint16_t kind;
  uint8_t flags;
};
const ClassKind kServers{EnumKindServerOrApp, 0};
const ClassKind kApps{EnumKindServerOrApp, EnumFlagApps};
const ClassKind kFarms{EnumKindServerFarm, 0};
const ClassKind kSessions{EnumKindDiscSession, 0};

// ---- requests -----------------------------------------------------------------

std::string WithVersion(std::string body, const std::string& version) {
  const std::string one = "version=\"1\"";
  // The text sought includes the closing quote, so it matches "1" but not "1.0" or "1.1". A body
  // without it makes replace throw, because find then gives npos.
  body.replace(body.find(one), one.size(), "version=\"" + version + "\"");
  return body;
}

const char kServersBodyV1[] =
    "<TarvoProtocol version=\"1\"><RequestServerData><ServerType>all</ServerType>"
    "<ClientType>kes30</ClientType></RequestServerData></TarvoProtocol>\r\n";
const char kAppsBodyV1[] =
    "<TarvoProtocol version=\"1\"><RequestAppData><Scope traverse=\"onelevel\" />\r\n"
    "<ServerType>all</ServerType><ClientType>kes30</ClientType>\r\n</RequestAppData>"
    "</TarvoProtocol>\r\n";
const char kFarmsBodyV1[] =
    "<TarvoProtocol version=\"1\"><RequestServerFarmData><Nil /></RequestServerFarmData>"
    "</TarvoProtocol>\r\n";
// Takes the name already escaped, so that the tests spell out the expected escapes rather than
// compute them the way the code under test does.
std::string SessionsBodyV1(const std::string& escapedName) {
  return "<TarvoProtocol version=\"1\"><RequestDiscSessionData><Scope traverse=\"onelevel\" "
         "/>\r\n<ClientName>" +
         escapedName + "</ClientName></RequestDiscSessionData></TarvoProtocol>\r\n";
}

TEST(NameExchangeRequest, EachClassInEachVersion) {
  const struct {
    ClassKind kind;
    std::string bodyV1;
  } classes[] = {
      {kServers, kServersBodyV1},
      {kApps, kAppsBodyV1},
      {kFarms, kFarmsBodyV1},
      {{EnumKindServerFarm, EnumFlagApps}, kFarmsBodyV1},  // the flag is not read for farms
      {{EnumKindServerOrApp, 0xDF}, kServersBodyV1},       // only 0x20 is
      {kSessions, SessionsBodyV1("Desk&#32;7&amp;&lt;x&gt;")},
  };
  // Version 0 is written "1" and version 1 "1.1"; 2 and the larger 7 both give "4.1".
  const struct {
    uint32_t protocolVersion;
    const char* text;
  } versions[] = {{0, "1"}, {1, "1.1"}, {2, "4.1"}, {7, "4.1"}};
  for (const auto& cls : classes) {
    for (const auto& v : versions) {
      SCOPED_TRACE(testing::Message()
                   << cls.kind.kind << "/" << int{cls.kind.flags} << " v" << v.text);
      Rig rig;
      // Set for every class, though only the session request carries it: the exact comparison of
      // the other bodies shows that the name stays out of them. In the session body the space
      // becomes &#32; as well as the usual escapes of &, < and >.
      rig.request.ClientName = "Desk 7&<x>";
      EXPECT_EQ(rig.Run(cls.kind.kind, cls.kind.flags, {Data(HttpOk(""))}, v.protocolVersion),
                kCodeOk);
      EXPECT_EQ(rig.SentBody(),
                kDeclaration1252 + std::string(kDoctype) + WithVersion(cls.bodyV1, v.text));
      // An answer with an empty body counts as success with no names, which is a list of two NULs
      // and not a list of length 0.
      EXPECT_EQ(rig.List(), std::string(2, '\0'));
    }
  }
}

// Only the declaration changes with the code page; the DOCTYPE and the request element stay the
// same.
TEST(NameExchangeRequest, DeclarationFollowsTheCodePage) {
  Rig rig;
  rig.host.platform.codePage = 932;
  EXPECT_EQ(rig.Run(kFarms.kind, 0, {Data(HttpOk(""))}, 0), kCodeOk);
  EXPECT_EQ(rig.SentBody(), std::string("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\r\n") +
                                kDoctype + kFarmsBodyV1);
}

TEST(NameExchangeRequest, UnsupportedKindsSendNothing) {
  for (uint16_t kind : std::vector<uint16_t>{0, 1, 3, 5, 11, 14, 0xFFFF}) {
    SCOPED_TRACE(kind);
    Rig rig;
    // A good answer is queued all the same, so the failure can only come from the kind itself, and
    // the call counts below show that it was refused before any connection.
    EXPECT_EQ(rig.Run(kind, EnumFlagApps, {Data(HttpOk(""))}), kCodeFailed);
    EXPECT_EQ(rig.host.sockets.CountCalls(SockSlotSendSocket), 0);
    EXPECT_EQ(rig.host.sockets.CountCalls(SockSlotConnectSocket), 0);
  }
}

TEST(NameExchangeRequest, ClientNameTooLongForTheBufferIsRefusedBeforeConnecting) {
  // The fixed texts of a version 1 request; the escaped name may take what is left of
  // the 4096 bytes but the terminator. The HTTP head then makes the transport refuse
  // the longest such request itself, after connecting.
  const size_t fixed = std::string(kDeclaration1252).size() + std::string(kDoctype).size() +
                       SessionsBodyV1("").size();
  // The declaration and the DOCTYPE take 45 bytes each and the session element without a name 150,
  // so fixed is 240 and 3855 bytes are left. An ampersand takes five once escaped: 771 of them
  // fill the room exactly and 772 are too many.
  const size_t longest = 4095 - fixed;
  // The two refusals differ in code and in moment: the request writer gives kCodeUnwritableRequest
  // before a connection is made, the transport gives kCodeFailed after one.
  enum Outcome { kSent, kTransportRefuses, kRefused };
  const struct {
    std::string name;
    Outcome outcome;
    std::string escaped;
  } cases[] = {
      {std::string(3500, 'n'), kSent, std::string(3500, 'n')},
      {std::string(700, '&'), kSent,
       [] {
         std::string e;
         for (int i = 0; i < 700; ++i) e += "&amp;";
         return e;
       }()},
      {std::string(longest, 'n'), kTransportRefuses, ""},
      {std::string(longest / 5, '&'), kTransportRefuses, ""},
      {std::string(longest + 1, 'n'), kRefused, ""},
      {std::string(longest / 5 + 1, '&'), kRefused, ""},
      {std::string(3000, ' '), kRefused, ""},  // fits raw, not once escaped
      {std::string(100000, 'n'), kRefused, ""},
  };
  for (const auto& c : cases) {
    // Names run up to 100000 characters, so the trace shows a length and the first character
    // instead of the name.
    SCOPED_TRACE(testing::Message() << c.name.size() << " x " << c.name[0]);
    Rig rig;
    rig.request.ClientName = c.name.c_str();
    // Version 0 writes version="1", the text that fixed was measured with; "1.1" would take two
    // bytes more and move the limit.
    const Code result = rig.Run(kSessions.kind, 0, {Data(HttpOk(""))}, 0);
    switch (c.outcome) {
      case kSent:
        EXPECT_EQ(result, kCodeOk);
        EXPECT_EQ(rig.SentBody(),
                  kDeclaration1252 + std::string(kDoctype) + SessionsBodyV1(c.escaped));
        break;
      case kTransportRefuses:
        EXPECT_EQ(result, kCodeFailed);
        // One connect call is what tells this case from a request that never fitted the buffer.
        EXPECT_EQ(rig.host.sockets.CountCalls(SockSlotConnectSocket), 1);
        break;
      case kRefused:
        EXPECT_EQ(result, kCodeUnwritableRequest);
        EXPECT_EQ(rig.host.sockets.CountCalls(SockSlotConnectSocket), 0);
        EXPECT_EQ(rig.host.sockets.CountCalls(SockSlotSendSocket), 0);
        break;
    }
  }
}

TEST(NameExchangeRequest, MissingClientNameIsRefused) {
  Rig rig;
  // A null name is refused like one that is too long, with the same code, and is not sent as an
  // empty ClientName.
  rig.request.ClientName = nullptr;
  EXPECT_EQ(rig.Run(kSessions.kind, 0, {Data(HttpOk(""))}), kCodeUnwritableRequest);
  EXPECT_EQ(rig.host.sockets.CountCalls(SockSlotSendSocket), 0);
}

// ---- answers, however they arrive ----------------------------------------------

struct AnswerCase {
  // One answer body with the code it must give and, on success, the exact bytes of the list.
  const char* what;
  ClassKind kind;
  std::string body;
  Code result;
  std::string list;  // on success
};

// The NameList bytes of the names; the empty list is two NULs.
std::string L(std::initializer_list<const char*> names) {
  // Without this return the empty list would come out as a single NUL, since the loop adds nothing
  // and only the final terminator is left.
  if (names.size() == 0) return std::string(2, '\0');
  std::string out;
  // Each name ends in its own NUL and one more ends the list: A and B give A, NUL, B, NUL, NUL.
  for (const char* n : names) out += std::string(n) + '\0';
  return out + '\0';
}

// Builds the answer and the list expected from it side by side. The fill of i % 17 characters
// varies the item lengths, so that the ends of buffers and chunks fall at different places in
// them; item 18 is named SRV-18-x.
std::string ManyServers(int n, std::string* list) {
  std::string items;
  list->clear();
  for (int i = 0; i < n; ++i) {
    const std::string name =
        "SRV-" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i % 17), 'x');
    // The spaces around the name must be trimmed, &amp; must become &, and the Load element must
    // not reach the list.
    items += "<ServerData><ServerName> " + name + "&amp;co </ServerName><Load>" +
             std::to_string(i) + "</Load></ServerData>\r\n";
    *list += name + "&co" + '\0';
  }
  *list += '\0';
  return Doc("<ResponseServerData>" + items + "</ResponseServerData>");
}

// The table holds for each way of delivery, so a case may not depend on where the bytes are cut.
// An empty body is a success with no names, while a body that has content needs the DOCTYPE, the
// root and the response element of the class asked for.
std::vector<AnswerCase> AnswerCases() {
  // An application without InName is passed over when a later InName follows and fails the call
  // when none does. Sessions are listed with 1: for applications and 2: for servers, and the
  // DataType is matched in any case. A reference such as &#256; stays text because its low byte is
  // 0, which would end the name early. The body with a NUL inside is built with its length, 69,
  // since it would otherwise stop at that NUL.
  std::vector<AnswerCase> cases = {
      {"servers", kServers,
       Doc("<ResponseServerData><ServerName>ALPHA</ServerName><ServerName> R&amp;D &#65;&#x42; "
           "</ServerName></ResponseServerData>"),
       kCodeOk, L({"ALPHA", "R&D AB"})},
      {"applications", kApps,
       Doc("<ResponseAppData><AppData><InName>Word</InName><Folder>x</Folder></AppData>"
           "<AppData attr=\"1\"><InName>R&amp;D Tools</InName></AppData></ResponseAppData>"),
       kCodeOk, L({"Word", "R&D Tools"})},
      {"farms", kFarms,
       Doc("<ResponseServerFarmData><ServerFarmName>East</ServerFarmName>"
           "<ServerFarmName>&lt;West&gt;</ServerFarmName></ResponseServerFarmData>"),
       kCodeOk, L({"East", "<West>"})},
      {"sessions", kSessions,
       Doc("<ResponseDiscSessionData><AppData><DataType value=\"app\" /><InName>Mail</InName>"
           "</AppData><AppData><DataType value=\"server\"/><InName>S1</InName></AppData>"
           "<AppData><DataType   VALUE=\"SERVER\" /><InName>S&amp;2</InName></AppData>"
           "<AppData><DataType value=\"Application\"></DataType><InName>A:1</InName></AppData>"
           "</ResponseDiscSessionData>"),
       kCodeOk, L({"1:Mail", "2:S1", "2:S&2", "1:A:1"})},
      {"servers, no items", kServers, Doc("<ResponseServerData></ResponseServerData>"), kCodeOk,
       L({})},
      {"applications, no items", kApps, Doc("<ResponseAppData />"), kCodeOk, L({})},
      {"farms, no items", kFarms, Doc("<ResponseServerFarmData/>"), kCodeOk, L({})},
      {"sessions, no items", kSessions,
       Doc("<ResponseDiscSessionData>\r\n</ResponseDiscSessionData>"), kCodeOk, L({})},
      {"empty body, servers", kServers, "", kCodeOk, L({})},
      {"empty body, sessions", kSessions, "", kCodeOk, L({})},
      {"application without InName skipped", kApps,
       Doc("<ResponseAppData><AppData><Folder>f</Folder></AppData><AppData><InName>Second</InName>"
           "</AppData></ResponseAppData>"),
       kCodeOk, L({"Second"})},
      {"application without any InName after it", kApps,
       Doc("<ResponseAppData><AppData><InName>First</InName></AppData><AppData><Folder>f</Folder>"
           "</AppData></ResponseAppData>"),
       kCodeUnusableAnswer, ""},
      {"empty server name", kServers,
       Doc("<ResponseServerData><ServerName>A</ServerName><ServerName> \t </ServerName>"
           "</ResponseServerData>"),
       kCodeUnusableAnswer, ""},
      {"empty InName", kApps,
       Doc("<ResponseAppData><AppData><InName></InName></AppData></ResponseAppData>"),
       kCodeUnusableAnswer, ""},
      {"no DOCTYPE", kServers,
       "<?xml version=\"1.0\"?>\r\n<TarvoProtocol><ResponseServerData><ServerName>A</ServerName>"
       "</ResponseServerData></TarvoProtocol>",
       kCodeUnusableAnswer, ""},
      {"no root element", kServers,
       std::string(kDoctype) +
           "<ResponseServerData><ServerName>A</ServerName></ResponseServerData>",
       kCodeUnusableAnswer, ""},
      {"other class's element", kFarms,
       Doc("<ResponseServerData><ServerName>A</ServerName></ResponseServerData>"),
       kCodeUnusableAnswer, ""},
      {"session of type desktop", kSessions,
       Doc("<ResponseDiscSessionData><AppData><DataType value=\"desktop\" /><InName>D</InName>"
           "</AppData></ResponseDiscSessionData>"),
       kCodeUnusableAnswer, ""},
      {"session without DataType", kSessions,
       Doc("<ResponseDiscSessionData><AppData><InName>D</InName></AppData></"
           "ResponseDiscSessionData>"),
       kCodeUnusableAnswer, ""},
      {"session DataType without value", kSessions,
       Doc("<ResponseDiscSessionData><AppData><DataType kind=\"app\" /><InName>D</InName></AppData>"
           "</ResponseDiscSessionData>"),
       kCodeUnusableAnswer, ""},
      {"ErrorId, servers", kServers, Doc("<ErrorId>version-mismatch</ErrorId>"),
       Code::Service(ResultVersionMismatch), ""},
      {"ErrorId, applications", kApps, Doc("<ErrorId>Unspecified</ErrorId>"),
       Code::Service(ResultUnspecified), ""},
      {"ErrorId, farms", kFarms, Doc("<ErrorId>no-alt-address</ErrorId>"),
       Code::Service(ResultNoAltAddress), ""},
      {"ErrorId, sessions", kSessions, Doc("<ErrorId>failed-credentials</ErrorId>"),
       Code::Service(ResultBadRequest), ""},
      {"BrowserError", kServers, Doc("<BrowserError>13</BrowserError>"), Code::Service(19), ""},
      {"references whose byte would be 0 stay text", kServers,
       Doc("<ResponseServerData><ServerName>&#0;</ServerName><ServerName>x&#256;y&#x;</ServerName>"
           "<ServerName>after</ServerName></ResponseServerData>"),
       kCodeOk, L({"&#0;", "x&#256;y&#x;", "after"})},
      {"a body byte of 0 in a name", kServers,
       Doc(std::string("<ResponseServerData><ServerName>a\0b</ServerName></ResponseServerData>",
                       69)),
       kCodeUnusableAnswer, ""},
      {"a body byte of 0 after the items", kApps,
       Doc("<ResponseAppData><AppData><InName>A</InName></AppData></ResponseAppData>") +
           std::string("\0", 1),
       kCodeUnusableAnswer, ""},
      {"BrowserError 0 is no error", kServers,
       Doc("<BrowserError>0</BrowserError><ResponseServerData><ServerName>A</ServerName>"
           "</ResponseServerData>"),
       kCodeOk, L({"A"})},
  };
  // Added apart from the table because body and list come from one call. Each item takes at least
  // 81 bytes, so 400 of them pass 32000 and the walk has to refill many times.
  AnswerCase many{"servers, answer larger than the buffer", kServers, "", kCodeOk, ""};
  many.body = ManyServers(400, &many.list);
  cases.push_back(many);
  return cases;
}

// A way to cut one body into socket events. The lambdas below capture nothing, which is what lets
// them be held as plain function pointers.
struct Delivery {
  const char* name;
  Answer (*make)(const std::string& body);
};

// Chunks of 40 bytes whose size lines carry an extension, so that each line is longer
// than ten bytes.
std::string ChunkedWithExtensions(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += 40) {
    const std::string chunk = body.substr(i, 40);
    char line[32];
    std::snprintf(line, sizeof line, "%zx;name=value\r\n", chunk.size());
    out += line + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}
// Puts a would-block after each piece, the last one included, so the reader must be able to stop
// and resume at any of the cuts.
Answer WithPauses(const std::string& bytes, size_t piece) {
  Answer out;
  for (const Event& e : Pieces(bytes, piece)) {
    out.push_back(e);
    out.push_back(WouldBlock(5));
  }
  return out;
}

// The pieces of 12 bytes are shorter than the 15-byte size line of a full chunk, so each such line
// is interrupted by a pause at least once. The plain and the chunked forms must lead to the same
// results.
const Delivery kDeliveries[] = {
    {"at once", [](const std::string& b) { return Answer{Data(HttpOk(b))}; }},
    {"one socket byte a receive", [](const std::string& b) { return Pieces(HttpOk(b), 1); }},
    {"chunks of 7", [](const std::string& b) { return ChunkedAnswer(b, 7); }},
    {"chunks of 300", [](const std::string& b) { return ChunkedAnswer(b, 300); }},
    {"one byte a chunk", [](const std::string& b) { return ChunkedAnswer(b, 1); }},
    {"extended chunks a byte a receive",
     [](const std::string& b) { return Pieces(ChunkedWithExtensions(b), 1); }},
    {"extended chunks with pauses",
     [](const std::string& b) { return WithPauses(ChunkedWithExtensions(b), 12); }},
};

// Lets GoogleTest print the name of a failing parameter instead of the raw bytes of its two
// pointers.
void PrintTo(const Delivery& d, std::ostream* os) { *os << d.name; }

class NameExchangeAnswer : public ::testing::TestWithParam<Delivery> {};

TEST_P(NameExchangeAnswer, SameListOrCodeHoweverTheAnswerArrives) {
  for (const auto& c : AnswerCases()) {
    SCOPED_TRACE(c.what);
    // A new Rig for each case: its server has just this answer queued, and its destructor checks
    // the blocks of this case alone.
    Rig rig;
    // Needed by the session cases, which are refused without a client name; the other classes do
    // not write it.
    rig.request.ClientName = "C";
    const Code result = rig.Run(c.kind.kind, c.kind.flags, GetParam().make(c.body));
    EXPECT_EQ(result, c.result);
    // A failed exchange hands over no list, so the result is read only after success.
    if (result.ok()) {
      EXPECT_EQ(rig.List(), c.list);
    }
  }
}

// Applies to every TEST_P of the suite, those further down included, so the buffer limits are also
// tried with each delivery.
INSTANTIATE_TEST_SUITE_P(Deliveries, NameExchangeAnswer, ::testing::ValuesIn(kDeliveries),
                         [](const ::testing::TestParamInfo<Delivery>& param) {
                           // GoogleTest takes no spaces in a test name, so "chunks of 7" becomes
                           // chunksof7. Names in the table must still differ once stripped this
                           // way.
                           std::string name;
                           for (const char* p = param.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// ---- buffer limits ---------------------------------------------------------------

TEST_P(NameExchangeAnswer, ItemLargerThanTheBufferFailsTheCall) {
  // The name of 5000 bytes stands between two short ones. The call must fail as a whole: neither a
  // list with A alone nor one that skips the long name will do, and the Rig checks that what was
  // gathered is released.
  const std::string body =
      Doc("<ResponseServerData><ServerName>A</ServerName><ServerName>" + std::string(5000, 'b') +
          "</ServerName><ServerName>C</ServerName>"
          "</ResponseServerData>");
  Rig rig;
  EXPECT_EQ(rig.Run(kServers.kind, 0, GetParam().make(body)), kCodeUnusableAnswer);
}

TEST_P(NameExchangeAnswer, ItemAlmostAsLargeAsTheBufferIsTaken) {
  // With its tags this item takes 3925 bytes. The C after it shows that the walk goes on correctly
  // once so large an item has been taken.
  const std::string big(3900, 'b');
  const std::string body = Doc("<ResponseServerData><ServerName>A</ServerName><ServerName>" + big +
                               "</ServerName><ServerName>C</ServerName></ResponseServerData>");
  Rig rig;
  ASSERT_EQ(rig.Run(kServers.kind, 0, GetParam().make(body)), kCodeOk);
  EXPECT_EQ(rig.List(), L({"A", big.c_str(), "C"}));
}

TEST(NameExchangeAnswerStart, NoResponseElementInAFullFirstBufferFails) {
  Rig rig;
  // The 5000 spaces push the response element out of the first buffer. A long answer is refilled
  // while its items are walked, but the element that starts the walk has to be found before that,
  // so this valid document is refused.
  const std::string body = Doc(std::string(5000, ' ') +
                               "<ResponseServerData><ServerName>A</ServerName>"
                               "</ResponseServerData>");
  EXPECT_EQ(rig.Run(kServers.kind, 0, {Data(HttpOk(body))}), kCodeUnusableAnswer);
}

// ---- transport failures ---------------------------------------------------------

TEST(NameExchangeFailure, SendAndReceiveCodesComeBackUnchanged) {
  const std::string body =
      Doc("<ResponseServerData><ServerName>A</ServerName><ServerName>B</ServerName>"
          "</ResponseServerData>");
  Answer cut = ChunkedAnswer(body, 40);
  // The body has 230 bytes and goes out in six chunks. Dropping the last data chunk and the end
  // chunk leaves 200 bytes, which hold both names, and then the receive fails. The socket's code
  // must come back even so, and not the names already read.
  cut.resize(cut.size() - 2);
  cut.push_back(Fail(1100002));
  const struct {
    const char* what;
    Answer answer;
    Code result;
  } cases[] = {
      {"closed before the head", {Closed()}, kCodeFailed},
      {"status 500", {Data("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n")}, kCodeFailed},
      {"refill fails", cut, Code::Socket(1100002)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    EXPECT_EQ(rig.Run(kServers.kind, 0, c.answer), c.result);
  }
  Rig rig;
  // The answer queued is a good one, so the code can only come from the send, and it must keep its
  // number.
  rig.host.sockets.sendFailures[1] = 1000054;
  EXPECT_EQ(rig.Run(kServers.kind, 0, {Data(HttpOk(body))}), Code::Socket(1000054));
}

// ---- memory -----------------------------------------------------------------------

TEST(NameExchangeMemory, EveryAllocationFailureGives1001AndLeaksNothing) {
  // Forty items sent in chunks of 200 bytes make the exchange allocate while the answer is still
  // coming in, so that failures also strike with a list half built.
  std::string manyList;
  const std::string many = ManyServers(40, &manyList);
  const struct {
    const char* what;
    ClassKind kind;
    std::string body;
    std::string list;
  } answers[] = {
      {"many names", kServers, many, manyList},
      {"empty list", kApps, Doc("<ResponseAppData></ResponseAppData>"), L({})},
  };
  for (const auto& a : answers) {
    // Fails the first allocation, then the second in a new Rig, and so on until the exchange
    // finishes before reaching the one marked. If it makes three allocations, rounds 1 to 3 fail
    // and round 4 succeeds and ends the loop.
    for (int32_t n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << a.what << ", allocation " << n);
      Rig rig;
      // Counted from the present total, so that allocations made while the Rig was set up do not
      // use up the count.
      rig.host.platform.failAllocationAt = rig.host.platform.allocations + n;
      const Code result = rig.Run(a.kind.kind, a.kind.flags, ChunkedAnswer(a.body, 200));
      // The marked allocation was never reached, so this run met no failure and must give the full
      // list.
      if (rig.host.platform.allocations < rig.host.platform.failAllocationAt) {
        ASSERT_EQ(result, kCodeOk);
        EXPECT_EQ(rig.List(), a.list);
        // Success in the first round would mean that no allocation had been failed and nothing
        // tested.
        EXPECT_GT(n, 1);
        break;
      }
      ASSERT_EQ(result, kCodeNoMemory);
      // Ends the test if the failures never stop, where the loop itself has no bound.
      ASSERT_LT(n, 1000);
    }
  }
}

// ---- the batch callback -----------------------------------------------------------

struct CallbackLog {
  // The list class given at each call, in order, so both the number of calls and their argument
  // can be checked.
  std::vector<uint32_t> classes;
};

TEST(NameExchangeCallback, ServersAndApplicationsOnlyOncePerPass) {
  // The argument is 32-bit; a table of logs indexed by it works on 64-bit hosts too.
  static CallbackLog logs[4];
  // Captures nothing, so it converts to the plain function pointer the request takes; the static
  // logs can be used without a capture. The argument is the index of the case, which must stay
  // below 4.
  auto callback = [](uint32_t arg, uint32_t* listClass) -> int32_t {
    logs[arg].classes.push_back(*listClass);
    return 0;
  };
  const struct {
    ClassKind kind;
    std::string body;
    uint32_t listClass;  // 0: never called
  } cases[] = {
      {kServers, Doc("<ResponseServerData><ServerName>A</ServerName></ResponseServerData>"), 1},
      {kApps, Doc("<ResponseAppData><AppData><InName>A</InName></AppData></ResponseAppData>"), 2},
      {kFarms,
       Doc("<ResponseServerFarmData><ServerFarmName>A</ServerFarmName></ResponseServerFarmData>"),
       0},
      {kSessions,
       Doc("<ResponseDiscSessionData><AppData><DataType value=\"app\"/><InName>A</InName>"
           "</AppData></ResponseDiscSessionData>"),
       0},
  };
  for (uint32_t i = 0; i < 4; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    {
      Rig rig;
      rig.request.ClientName = "C";
      rig.request.BatchCallback = callback;
      rig.request.BatchCallbackArg = i;
      // The logs are static and outlive each Rig, so they are emptied before each of the two runs.
      logs[i].classes.clear();
      ASSERT_EQ(rig.Run(c.kind.kind, c.kind.flags, {Data(HttpOk(c.body))}), kCodeOk);
      // At once: one pass, then the refill that ends the body.
      EXPECT_EQ(logs[i].classes,
                c.listClass == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.listClass});
    }
    {
      Rig rig;
      rig.request.ClientName = "C";
      rig.request.BatchCallback = callback;
      rig.request.BatchCallbackArg = i;
      logs[i].classes.clear();
      // Ten bytes a chunk spread the walk over many receives, where the run above had the whole
      // body in one.
      Answer chunks = ChunkedAnswer(c.body, 10);
      // The first event is the head of the answer and carries no body, so it is not counted. The
      // server case has a body of 204 bytes: 21 data chunks and the last chunk, 22 receives.
      const size_t receives = chunks.size() - 1;  // data chunks and the last chunk
      ASSERT_EQ(rig.Run(c.kind.kind, c.kind.flags, chunks), kCodeOk);
      if (c.listClass == 0) {
        EXPECT_TRUE(logs[i].classes.empty());
      } else {
        // One pass per receive of the walk, none for the receives that gathered the
        // start of the answer.
        EXPECT_GT(logs[i].classes.size(), 1u);
        // The declaration, the DOCTYPE and the root's start tag take 119 bytes, so eleven full
        // chunks pass before the response element begins. Those receives make no call, which keeps
        // the count below the total.
        EXPECT_LT(logs[i].classes.size(), receives);
        for (uint32_t v : logs[i].classes) EXPECT_EQ(v, c.listClass);
      }
    }
  }
}

}  // namespace
}  // namespace xmlenum::test

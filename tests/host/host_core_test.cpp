// The reference host's options, configuration record, name output and messages.
#include "host/host_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "xmlenum/result_codes.h"

namespace xmlenum::host {
namespace {

// One command line and its expected fate. For accepted lines errorPart is empty and is not looked
// at.
struct ParseCase {
  std::vector<std::string> arguments;
  bool ok;
  const char* errorPart;  // ok == false: text the error must contain
};

// GoogleTest finds this by argument type and uses it to show the parameter. The brackets make an
// empty argument visible: {"sessions", ""} prints as [sessions][].
void PrintTo(const ParseCase& c, std::ostream* os) {
  for (const std::string& a : c.arguments) *os << '[' << a << ']';
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  Options options;
  std::string error;
  EXPECT_EQ(ParseArguments(c.arguments, &options, &error), c.ok) << error;
  if (!c.ok) {
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    // The message has to fit on one line, whatever argument it quotes.
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
}

// The two sides of the length limit for a --server value: 64 characters are accepted and 65 are
// refused.
const std::string k64(64, 'a');
const std::string k65(65, 'a');

// The rows pair each limit with its neighbour: --timeout takes 1 and 65535 but not 0 or 65536, nor
// a number with a unit behind it. After a bare "--" an argument that starts with dashes is an
// ordinary one, so "--odd-client" becomes the client. Empty values are refused in both spellings,
// as "--server=" and as a separate empty argument.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    ::testing::Values(ParseCase{{"servers"}, true, ""}, ParseCase{{"apps"}, true, ""},
                      ParseCase{{"farms"}, true, ""}, ParseCase{{"sessions", "PC-12"}, true, ""},
                      ParseCase{{"--help"}, true, ""}, ParseCase{{"--version"}, true, ""},
                      ParseCase{{"servers", "--json"}, true, ""},
                      ParseCase{{"--timeout", "1", "servers"}, true, ""},
                      ParseCase{{"--timeout=65535", "servers"}, true, ""},
                      ParseCase{{"--server", k64, "servers"}, true, ""},
                      ParseCase{{"--", "sessions", "--odd-client"}, true, ""},
                      ParseCase{{}, false, "no list"},
                      ParseCase{{"printers"}, false, "unknown list \"printers\""},
                      ParseCase{{"sessions"}, false, "sessions needs a CLIENT"},
                      ParseCase{{"sessions", ""}, false, "sessions needs a CLIENT"},
                      ParseCase{{"servers", "extra"}, false, "unexpected argument \"extra\""},
                      ParseCase{{"sessions", "a", "b"}, false, "unexpected argument \"b\""},
                      ParseCase{{"--bogus", "servers"}, false, "unknown option --bogus"},
                      ParseCase{{"servers", "--server"}, false, "--server needs a value"},
                      ParseCase{{"--server=", "servers"}, false, "--server needs HOST[:PORT]"},
                      ParseCase{{"--server", k65, "servers"}, false, "at most 64 characters"},
                      ParseCase{{"--timeout", "0", "servers"}, false, "--timeout"},
                      ParseCase{{"--timeout", "65536", "servers"}, false, "--timeout"},
                      ParseCase{{"--timeout", "-5", "servers"}, false, "--timeout"},
                      ParseCase{{"--timeout", "12ms", "servers"}, false, "--timeout"},
                      ParseCase{{"--json=1", "servers"}, false, "--json takes no value"},
                      ParseCase{{"--driver", "", "servers"}, false, "--driver needs a path"}));

TEST(ParseArgumentsTest, ReadsEveryOption) {
  Options options;
  std::string error;
  // Options stand before, between and after the list name and its client, since their place must
  // not matter. The form with an equals sign carries a value that itself starts with dashes.
  ASSERT_TRUE(ParseArguments(
      {"--server", "dir1:81", "--dns", "--timeout", "250", "--verbose", "sessions", "PC-12",
       "--server=-----", "--json", "--driver", "/x/libxmlenum.so", "--server", "!"},
      &options, &error))
      << error;
  // Repeated --server options add up in the order given, which later becomes the order of the
  // entries in the configuration.
  EXPECT_EQ(options.servers, (std::vector<std::string>{"dir1:81", "-----", "!"}));
  EXPECT_TRUE(options.dns);
  EXPECT_TRUE(options.json);
  EXPECT_TRUE(options.verbose);
  EXPECT_EQ(options.timeoutMs, 250);
  EXPECT_EQ(options.driverPath, "/x/libxmlenum.so");
  EXPECT_EQ(options.kind, ListKind::Sessions);
  EXPECT_EQ(options.client, "PC-12");
}

TEST(ParseArgumentsTest, FifteenServersAtMost) {
  std::vector<std::string> arguments;
  for (int i = 0; i < 15; ++i) {
    arguments.push_back("--server");
    arguments.push_back("s" + std::to_string(i));
  }
  arguments.push_back("servers");
  Options options;
  std::string error;
  EXPECT_TRUE(ParseArguments(arguments, &options, &error)) << error;
  // Put in front so that "servers" stays the last argument; the line now has sixteen servers and
  // is otherwise the one just accepted.
  arguments.insert(arguments.begin(), {"--server", "one-too-many"});
  EXPECT_FALSE(ParseArguments(arguments, &options, &error));
  EXPECT_NE(error.find("at most 15"), std::string::npos) << error;
}

TEST(BuildConfigurationTest, EntriesInOrderRestEmpty) {
  Options options;
  options.servers = {"dir1:8080", "-----", "10.1.2.3", "!"};
  options.timeoutMs = 1234;
  options.dns = true;
  auto configuration = std::make_unique<Configuration>();
  // Fills the record with a pattern first, so that a byte BuildConfiguration leaves untouched
  // shows up as 0x55 in the checks below.
  std::memset(configuration.get(), 0x55, sizeof(Configuration));
  BuildConfiguration(options, configuration.get());
  const OpenParameters& p = configuration->parameters;
  // Both pointers lead into the record's own entries. A copy of the record would therefore still
  // point into the original, which has to stay in place and alive while the parameters are used.
  ASSERT_EQ(p.PrimaryServer, configuration->entries[0]);
  ASSERT_EQ(p.ServerListData, configuration->entries[0]);
  EXPECT_STREQ(p.PrimaryServer, "dir1:8080");
  const char* list = p.ServerListData;
  // The list is one flat block with a fixed stride: entry i starts at i * kEntrySize, however
  // short the text before it is.
  EXPECT_STREQ(list + 0 * kEntrySize, "dir1:8080");
  EXPECT_STREQ(list + 1 * kEntrySize, "-----");
  EXPECT_STREQ(list + 2 * kEntrySize, "10.1.2.3");
  EXPECT_STREQ(list + 3 * kEntrySize, "!");
  // Unused entries must be zero over their full width, not just in their first byte.
  for (int i = 4; i < kMaxServers; ++i) {
    for (int b = 0; b < kEntrySize; ++b) ASSERT_EQ(list[i * kEntrySize + b], 0) << i;
  }
  EXPECT_EQ(p.ReceiveTimeout, 1234);
  EXPECT_EQ(p.PreferDnsAddresses, 1);
  EXPECT_EQ(p.ConnectionMode, 0u);
  EXPECT_EQ(p.ConnectionModeText[0], '\0');
}

// The parser lets 64 characters through, so an entry needs room for 65 bytes. A strlen of exactly
// 64 shows that the terminator was written within the entry and the text was not cut.
TEST(BuildConfigurationTest, LongestEntryKeepsItsTerminator) {
  Options options;
  options.servers = {std::string(64, 'x')};
  auto configuration = std::make_unique<Configuration>();
  BuildConfiguration(options, configuration.get());
  EXPECT_EQ(std::strlen(configuration->entries[0]), 64u);
  EXPECT_EQ(configuration->parameters.PreferDnsAddresses, 0);
  EXPECT_EQ(configuration->parameters.ReceiveTimeout, kDefaultTimeoutMs);
}

// With no server given, the first entry gets the default and the second one is empty, which ends
// the list there.
TEST(BuildConfigurationTest, DefaultServerWhenNoneGiven) {
  auto configuration = std::make_unique<Configuration>();
  BuildConfiguration(Options{}, configuration.get());
  EXPECT_STREQ(configuration->entries[0], kDefaultServer);
  EXPECT_EQ(configuration->entries[1][0], '\0');
}

// Servers and apps share one kind and differ in the flag alone; farms and sessions have kinds of
// their own.
TEST(BuildRequestTest, KindsAndFlags) {
  struct Case {
    ListKind kind;
    uint16_t wantKind;
    uint8_t wantFlags;
  } cases[] = {{ListKind::Servers, EnumKindServerOrApp, 0},
               {ListKind::Apps, EnumKindServerOrApp, EnumFlagApps},
               {ListKind::Farms, EnumKindServerFarm, 0},
               {ListKind::Sessions, EnumKindDiscSession, 0}};
  for (const Case& c : cases) {
    Options options;
    options.kind = c.kind;
    // Set for all four kinds, to show that the client reaches the request for sessions and is
    // dropped for the others.
    options.client = "PC-12";
    EnumRequest request;
    // A request left partly unfilled would keep 0x55 bytes, and the null checks on Result and
    // BatchCallback would fail.
    std::memset(&request, 0x55, sizeof(request));
    BuildRequest(options, &request);
    EXPECT_EQ(request.Kind, c.wantKind);
    EXPECT_EQ(request.Flags, c.wantFlags);
    EXPECT_EQ(request.Result, nullptr);
    EXPECT_EQ(request.BatchCallback, nullptr);
    if (c.kind == ListKind::Sessions) {
      EXPECT_STREQ(request.ClientName, "PC-12");
    } else {
      EXPECT_EQ(request.ClientName, nullptr);
    }
  }
}

// The text after the last colon is taken as the port, so "a:b:82" gives "a:b". Leading blanks are
// dropped. Dotted addresses, the entries "-----" and "!", and an entry with nothing before the
// colon give an empty name, meaning there is nothing to remember.
TEST(HostNameOfTest, OnlyNamesWorthRemembering) {
  struct Case {
    const char* entry;
    const char* host;
  } cases[] = {{"dir1:8080", "dir1"},
               {"dir1", "dir1"},
               {"  dir1:81", "dir1"},
               {"a:b:82", "a:b"},
               {"-----", ""},
               {"!", ""},
               {"10.1.2.3:80", ""},
               {"10.1.2.3", ""},
               {"directory.example.net", "directory.example.net"},
               {":80", ""}};
  for (const Case& c : cases) EXPECT_EQ(HostNameOf(c.entry), c.host) << c.entry;
}

TEST(SplitNameListTest, EntriesUpToTheClosingNul) {
  // Each entry ends with a NUL and one more NUL closes the list: A, NUL, X, Y, NUL gives "A" and
  // "XY", and the sixth byte ends it.
  const char list[] = {'A', 0, 'X', 'Y', 0, 0};
  EXPECT_EQ(SplitNameList(list, 6), (std::vector<std::string>{"A", "XY"}));
  const char empty[] = {0, 0};
  EXPECT_TRUE(SplitNameList(empty, 2).empty());
  EXPECT_TRUE(SplitNameList(nullptr, 0).empty());
  // A block whose length ends inside an entry is not read past it.
  const char cut[] = {'A', 'B', 'C'};
  EXPECT_EQ(SplitNameList(cut, 3), (std::vector<std::string>{"ABC"}));
}

// A name as raw bytes in the given code page, with the text and the JSON expected for it, both in
// UTF-8.
struct NameCase {
  std::string bytes;
  uint32_t codePage;
  std::string text;
  std::string json;
};

// The bytes go through PrintToString, which escapes them, so that a failing case does not send
// control characters to the terminal.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.bytes) << " cp " << c.codePage;
}

class NameFormatTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameFormatTest, TextAndJson) {
  const NameCase& c = GetParam();
  EXPECT_EQ(TextName(c.bytes, c.codePage), c.text);
  EXPECT_EQ(JsonName(c.bytes, c.codePage), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameFormatTest,
    ::testing::Values(NameCase{"Word Pad", 1252, "Word Pad", "\"Word Pad\""},
                      NameCase{"caf\xE9", 1252, "caf\xC3\xA9", "\"caf\xC3\xA9\""},
                      NameCase{"\x80 \x99 \x9F", 1252, "\xE2\x82\xAC \xE2\x84\xA2 \xC5\xB8",
                               "\"\xE2\x82\xAC \xE2\x84\xA2 \xC5\xB8\""},
                      NameCase{"a\x81"
                               "b\x8D\x8F\x90\x9D",
                               1252, "a\\x81b\\x8D\\x8F\\x90\\x9D",
                               "\"a\\u0081b\\u008d\\u008f\\u0090\\u009d\""},
                      NameCase{std::string("x\x01\ty\x1B[2J\x7F", 9), 1252,
                               "x\\x01\\x09y\\x1B[2J\\x7F",
                               "\"x\\u0001\\u0009y\\u001b[2J\\u007f\""},
                      NameCase{"q\"b\\s", 1252, "q\"b\\s", "\"q\\\"b\\\\s\""},
                      NameCase{"\xFF\xA0", 1252, "\xC3\xBF\xC2\xA0", "\"\xC3\xBF\xC2\xA0\""},
                      NameCase{"\x82\xA0z", 932, "\\x82\\xA0z", "\"\\u0082\\u00a0z\""},
                      NameCase{"", 1252, "", "\"\""}));

// Whatever bytes a name holds, the JSON output is well formed UTF-8 without raw controls.
TEST(NameFormatTest, JsonOfEveryByteIsClean) {
  for (uint32_t codePage : {1252u, 932u}) {
    std::string all;
    // Zero is left out because it ends an entry in the name list and so cannot be part of a name.
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string json = JsonName(all, codePage);
    ASSERT_GE(json.size(), 2u);
    EXPECT_EQ(json.front(), '"');
    EXPECT_EQ(json.back(), '"');
    // Walks the characters between the outer quotes; the condition i + 1 < size stops before the
    // closing one.
    for (size_t i = 1; i + 1 < json.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(json[i]);
      ASSERT_GE(c, 0x20) << i;
      ASSERT_NE(c, 0x7F) << i;
      if (c == '\\') {
        // Steps onto the character that is escaped, so that an escaped quote is not taken for a
        // raw one. The four hex digits after a u are then checked as ordinary characters.
        ++i;
        ASSERT_TRUE(json[i] == '"' || json[i] == '\\' || json[i] == 'u') << i;
      } else if (c == '"') {
        FAIL() << "raw quote at " << i;
      } else if (c >= 0x80) {
        // The lead byte tells how many continuation bytes follow: 0xC3 has one, 0xE2 has two. The
        // range below rejects stray continuation bytes, the overlong leads 0xC0 and 0xC1, and
        // four-byte sequences, which neither code page leads to here.
        int extra = c >= 0xE0 ? 2 : 1;
        ASSERT_TRUE(c >= 0xC2 && c <= 0xEF) << i;
        for (int k = 0; k < extra; ++k) {
          ++i;
          ASSERT_EQ(static_cast<unsigned char>(json[i]) & 0xC0, 0x80) << i;
        }
      }
    }
    std::string text = TextName(all, codePage);
    for (char ch : text) {
      unsigned char c = static_cast<unsigned char>(ch);
      ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "raw control in text output";
    }
  }
}

// An empty list prints nothing as text, but in JSON it is still a document, "[]" on a line of its
// own.
TEST(FormatNamesTest, LinesAndJson) {
  std::vector<std::string> names = {"Alpha", "B\x01"};
  EXPECT_EQ(FormatNames(names, ListKind::Servers, false, 1252), "Alpha\nB\\x01\n");
  EXPECT_EQ(FormatNames(names, ListKind::Apps, true, 1252), "[\n  \"Alpha\",\n  \"B\\u0001\"\n]\n");
  EXPECT_EQ(FormatNames({}, ListKind::Farms, false, 1252), "");
  EXPECT_EQ(FormatNames({}, ListKind::Farms, true, 1252), "[]\n");
}

// The prefix 1: marks an app and 2: a server, and it is cut off. A bare "2:" is a server with an
// empty name. A name without such a prefix is still shown, with no label in text and a null type
// in JSON.
TEST(FormatNamesTest, SessionsShowTheirType) {
  std::vector<std::string> names = {"1:Word", "2:SRV-01", "2:", "odd"};
  EXPECT_EQ(FormatNames(names, ListKind::Sessions, false, 1252),
            "app: Word\nserver: SRV-01\nserver: \nodd\n");
  EXPECT_EQ(FormatNames(names, ListKind::Sessions, true, 1252),
            "[\n"
            "  {\"type\": \"app\", \"name\": \"Word\"},\n"
            "  {\"type\": \"server\", \"name\": \"SRV-01\"},\n"
            "  {\"type\": \"server\", \"name\": \"\"},\n"
            "  {\"type\": null, \"name\": \"odd\"}\n"
            "]\n");
  // Outside a sessions list the prefix is part of the name.
  EXPECT_EQ(FormatNames({"1:Word"}, ListKind::Servers, false, 1252), "1:Word\n");
}

// A result code with what the host knew about the failure, and the full message expected from the
// two.
struct MessageCase {
  uint32_t code;
  FailureContext context;
  const char* message;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << "code " << c.code; }

class FailureMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FailureMessageTest, NamesCodeAndMeaning) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(FailureMessage(c.code, c.context), c.message);
}

FailureContext Refused() {
  FailureContext c;
  c.socketFailure = "connection to 127.0.0.1:8080 refused";
  return c;
}

FailureContext Stalled() {
  FailureContext c;
  c.stalledPeer = "127.0.0.1:8080";
  c.timeoutMs = 200;
  return c;
}

// The same code reads differently by context: 1034 tells of the socket failure, of the stalled
// peer, or, with neither known, of an unusable answer. Codes with a meaning of their own, such as
// 33, keep it even when a socket failure is at hand. A code without a name, such as 77, is shown
// by its number.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureMessageTest,
    ::testing::Values(
        MessageCase{1034, Refused(), "1034 ResultFailed: connection to 127.0.0.1:8080 refused"},
        MessageCase{1201, Refused(),
                    "1201 ResultSocketError: connection to 127.0.0.1:8080 refused"},
        MessageCase{
            1201, {}, "1201 ResultSocketError: the host's socket library failed (code 1201)"},
        MessageCase{1034, Stalled(),
                    "1034 ResultFailed: no answer from 127.0.0.1:8080 within 200 ms"},
        MessageCase{1034, {}, "1034 ResultFailed: the service's answer could not be used"},
        MessageCase{33, Refused(),
                    "33 ResultServerOverloaded: the directory service is overloaded"},
        MessageCase{50,
                    {},
                    "50 ResultVersionMismatch: the service does not speak a protocol version we "
                    "know"},
        MessageCase{
            1071, {}, "1071 ResultBrowserError19: the directory service reported browser error 19"},
        MessageCase{1072, {}, "1072 ResultNoSocket: no socket could be made"},
        MessageCase{
            23, {}, "23 ResultOpenNoSocket: the socket system could not start or make a socket"},
        MessageCase{77, {}, "77: the service reported error 77"},
        MessageCase{1289, Refused(), "1289: the service reported error 1289"}));

TEST(FailureMessageTest, EveryNamedCodeHasItsOwnMeaning) {
  const uint32_t codes[] = {3,    4,    23,   33,   35,   37,   48,   49,   50,   51,  52,
                            1001, 1004, 1011, 1015, 1032, 1034, 1071, 1072, 1073, 1200};
  for (uint32_t code : codes) {
    std::string message = FailureMessage(code, {});
    std::string prefix = std::to_string(code) + " " + XmlenumResultName(code) + ": ";
    EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    // The general wording "reported error N" is meant for codes without a name; finding it here
    // would mean that a named code has no text of its own.
    EXPECT_EQ(message.find("reported error " + std::to_string(code)), std::string::npos) << message;
  }
}

// Zero and codes without a name print as the bare number, so the line does not end in a stray
// blank or an empty name.
TEST(ResultLineTest, ZeroHasNoName) {
  EXPECT_EQ(ResultLine("Open", 0), "Open -> 0");
  EXPECT_EQ(ResultLine("Enumerate", 1034), "Enumerate -> 1034 ResultFailed");
  EXPECT_EQ(ResultLine("Enumerate", 77), "Enumerate -> 77");
}

}  // namespace
}  // namespace xmlenum::host

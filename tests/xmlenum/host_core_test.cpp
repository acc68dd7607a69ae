// The reference host's options, configuration record, name output and messages.
#include "host_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "name_encoding.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::host {
namespace {

struct ParseCase {
  std::vector<std::string> arguments;
  bool ok;
  const char* errorPart;  // ok == false: text the error must contain
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  for (const std::string& a : c.arguments) *os << '[' << a << ']';
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  Options options;
  std::string error;
  EXPECT_EQ(ParseArguments(c.arguments, nullptr, &options, &error), c.ok) << error;
  if (!c.ok) {
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
}

const std::string k64(64, 'a');
const std::string k65(65, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    ::testing::Values(ParseCase{{"servers"}, true, ""}, ParseCase{{"apps"}, true, ""},
                      ParseCase{{"farms"}, true, ""}, ParseCase{{"sessions", "PC-12"}, true, ""},
                      ParseCase{{"--help"}, true, ""}, ParseCase{{"--version"}, true, ""},
                      ParseCase{{"-h"}, true, ""}, ParseCase{{"-V"}, true, ""},
                      ParseCase{{"servers", "--json"}, true, ""},
                      ParseCase{{"servers", "-jv"}, true, ""},
                      ParseCase{{"--timeout", "1", "servers"}, true, ""},
                      ParseCase{{"--timeout=65535", "servers"}, true, ""},
                      ParseCase{{"-t65535", "servers"}, true, ""},
                      ParseCase{{"--max-time", "0", "servers"}, true, ""},
                      ParseCase{{"--max-time=2147483647", "servers"}, true, ""},
                      ParseCase{{"--server", k64, "servers"}, true, ""},
                      ParseCase{{"--serv", "dir1", "servers"}, true, ""},
                      ParseCase{{"-s", "-----", "-s", "!", "servers"}, true, ""},
                      ParseCase{{"--", "sessions", "--odd-client"}, true, ""},
                      ParseCase{{}, false, "no list"},
                      ParseCase{{"printers"}, false, "unknown list \"printers\""},
                      ParseCase{{"-j"}, false, "no list"},
                      ParseCase{{"sessions"}, false, "sessions needs a CLIENT"},
                      ParseCase{{"sessions", ""}, false, "sessions needs a CLIENT"},
                      ParseCase{{"servers", "extra"}, false, "unexpected argument \"extra\""},
                      ParseCase{{"sessions", "a", "b"}, false, "unexpected argument \"b\""},
                      ParseCase{{"--bogus", "servers"}, false, "unknown option --bogus"},
                      ParseCase{{"--bogus=1", "servers"}, false, "unknown option --bogus"},
                      ParseCase{{"-x", "servers"}, false, "unknown option -x"},
                      ParseCase{{"-jx", "servers"}, false, "unknown option -x"},
                      ParseCase{{"--json", "-xj", "servers"}, false, "unknown option -x"},
                      ParseCase{{"--d", "x", "servers"}, false, "ambiguous option --d"},
                      ParseCase{{"servers", "--server"}, false, "--server needs a value"},
                      ParseCase{{"servers", "-s"}, false, "-s needs a value"},
                      ParseCase{{"servers", "--max-time"}, false, "--max-time needs a value"},
                      ParseCase{{"--server=", "servers"}, false, "--server needs HOST[:PORT]"},
                      ParseCase{{"--server", k65, "servers"}, false, "at most 64 characters"},
                      ParseCase{{"--timeout", "0", "servers"}, false, "--timeout"},
                      ParseCase{{"--timeout", "65536", "servers"}, false, "--timeout"},
                      ParseCase{{"--timeout", "-5", "servers"}, false, "--timeout"},
                      ParseCase{{"--timeout", "12ms", "servers"}, false, "--timeout"},
                      ParseCase{{"--max-time", "2147483648", "servers"}, false, "--max-time takes"},
                      ParseCase{{"--max-time", "1s", "servers"}, false, "--max-time takes"},
                      ParseCase{{"--json=1", "servers"}, false, "--json takes no value"},
                      ParseCase{{"--js=1", "servers"}, false, "--json takes no value"},
                      ParseCase{{"--driver", "", "servers"}, false, "--driver needs a path"}));

INSTANTIATE_TEST_SUITE_P(
    Tls, ParseTest,
    ::testing::Values(
        ParseCase{{"--tls", "servers"}, true, ""},
        ParseCase{{"--tls", "--cacert", "ca.pem", "--insecure", "servers"}, true, ""},
        ParseCase{{"--tls", "-s", std::string(60, 'a'), "servers"}, true, ""},
        ParseCase{{"--tls", "-s", std::string(61, 'a'), "servers"},
                  false,
                  "with the :443 that --tls adds"},
        ParseCase{{"--tls", "-s", std::string(61, 'a') + ":44", "servers"}, true, ""},
        ParseCase{{"--cacert", "ca.pem", "servers"}, false, "--cacert goes with --tls"},
        ParseCase{{"--insecure", "servers"}, false, "--insecure goes with --tls"},
        ParseCase{{"--tls", "--cacert=", "servers"}, false, "--cacert needs a file"},
        ParseCase{{"--tls", "servers", "--cacert"}, false, "--cacert needs a value"}));

// Every entry that is refused says what is accepted.
TEST(CheckServerEntryTest, AcceptedFormsAndRefusals) {
  struct Case {
    const char* entry;
    const char* errorPart;  // null: accepted
  } cases[] = {
      {"dir1", nullptr},
      {"dir1:8080", nullptr},
      {"directory.example.net:1", nullptr},
      {"10.1.2.3:65535", nullptr},
      {"my_host-2", nullptr},
      {"-----", nullptr},
      {"!", nullptr},
      {"foo:bar", "no port from 1 to 65535"},
      {"127.0.0.1:99999", "no port from 1 to 65535"},
      {"127.0.0.1:0", "no port from 1 to 65535"},
      {"127.0.0.1:", "no port from 1 to 65535"},
      {"127.0.0.1:-80", "no port from 1 to 65535"},
      {"[::1]:8080", "IPv6"},
      {"::1", "IPv6"},
      {"fe80::1", "IPv6"},
      {"http://dir1:8080/", "URL"},
      {"dir1/scripts", "URL"},
      {":80", "not a host name"},
      {" dir1", "not a host name"},
      {"dir 1", "not a host name"},
      {"", "empty"},
  };
  for (const Case& c : cases) {
    std::string error;
    bool ok = CheckServerEntry(c.entry, &error);
    EXPECT_EQ(ok, c.errorPart == nullptr) << c.entry << ": " << error;
    if (c.errorPart == nullptr) continue;
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_NE(error.find("HOST[:PORT]: an IPv4 address or a host name, and a port from 1 to 65535"),
              std::string::npos)
        << error;
  }
}

TEST(ParseArgumentsTest, ReadsEveryOption) {
  Options options;
  std::string error;
  ASSERT_TRUE(ParseArguments({"--server", "dir1:81", "--dns", "--timeout", "250", "--verbose",
                              "sessions", "PC-12", "--server=-----", "--json", "--driver",
                              "/x/libxmlenum.so", "--server", "!", "--max-time", "9000"},
                             nullptr, &options, &error))
      << error;
  EXPECT_EQ(options.servers, (std::vector<std::string>{"dir1:81", "-----", "!"}));
  EXPECT_TRUE(options.dns);
  EXPECT_TRUE(options.json);
  EXPECT_TRUE(options.verbose);
  EXPECT_EQ(options.timeoutMs, 250);
  EXPECT_EQ(options.maxTimeMs, 9000u);
  EXPECT_EQ(options.driverPath, "/x/libxmlenum.so");
  EXPECT_EQ(options.kind, ListKind::Sessions);
  EXPECT_EQ(options.client, "PC-12");
}

TEST(ParseArgumentsTest, ShortOptionsMeanTheLongOnes) {
  Options options;
  std::string error;
  ASSERT_TRUE(ParseArguments({"-s", "dir1:81", "-t250", "-jv", "-sdir2", "apps"}, nullptr, &options,
                             &error))
      << error;
  EXPECT_EQ(options.servers, (std::vector<std::string>{"dir1:81", "dir2"}));
  EXPECT_EQ(options.timeoutMs, 250);
  EXPECT_TRUE(options.json);
  EXPECT_TRUE(options.verbose);
  EXPECT_FALSE(options.dns);
  EXPECT_EQ(options.kind, ListKind::Apps);
  // A second parse in the same process starts afresh.
  ASSERT_TRUE(ParseArguments({"farms"}, nullptr, &options, &error)) << error;
  EXPECT_TRUE(options.servers.empty());
  EXPECT_FALSE(options.json);
  EXPECT_EQ(options.maxTimeMs, kDefaultMaxTimeMs);
  EXPECT_EQ(options.kind, ListKind::Farms);
}

TEST(ParseArgumentsTest, ServersFromTheEnvironmentUnlessGiven) {
  Options options;
  std::string error;
  ASSERT_TRUE(ParseArguments({"servers"}, "dir1:81, dir2,,-----\tdir3", &options, &error)) << error;
  EXPECT_EQ(options.servers, (std::vector<std::string>{"dir1:81", "dir2", "-----", "dir3"}));
  EXPECT_TRUE(options.serversFromEnvironment);

  ASSERT_TRUE(ParseArguments({"-s", "dir9", "servers"}, "dir1:81", &options, &error)) << error;
  EXPECT_EQ(options.servers, (std::vector<std::string>{"dir9"}));
  EXPECT_FALSE(options.serversFromEnvironment);

  ASSERT_TRUE(ParseArguments({"servers"}, " ", &options, &error)) << error;
  EXPECT_TRUE(options.servers.empty());

  EXPECT_FALSE(ParseArguments({"servers"}, "dir1:0", &options, &error));
  EXPECT_NE(error.find("(in XMLENUM_SERVER)"), std::string::npos) << error;
  // The environment is not read for --help, nor when --server is given.
  EXPECT_TRUE(ParseArguments({"--help"}, "dir1:0", &options, &error));
  EXPECT_TRUE(ParseArguments({"-s", "dir1", "farms"}, "dir1:0", &options, &error));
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
  EXPECT_TRUE(ParseArguments(arguments, nullptr, &options, &error)) << error;
  arguments.insert(arguments.begin(), {"--server", "one-too-many"});
  EXPECT_FALSE(ParseArguments(arguments, nullptr, &options, &error));
  EXPECT_NE(error.find("at most 15"), std::string::npos) << error;
}

TEST(BuildConfigurationTest, EntriesInOrderRestEmpty) {
  Options options;
  options.servers = {"dir1:8080", "-----", "10.1.2.3", "!"};
  options.timeoutMs = 1234;
  options.dns = true;
  auto configuration = std::make_unique<Configuration>();
  std::memset(configuration.get(), 0x55, sizeof(Configuration));
  BuildConfiguration(options, configuration.get());
  const OpenParameters& p = configuration->parameters;
  ASSERT_EQ(p.PrimaryServer, configuration->entries[0]);
  ASSERT_EQ(p.ServerListData, configuration->entries[0]);
  EXPECT_STREQ(p.PrimaryServer, "dir1:8080");
  const char* list = p.ServerListData;
  EXPECT_STREQ(list + 0 * kEntrySize, "dir1:8080");
  EXPECT_STREQ(list + 1 * kEntrySize, "-----");
  EXPECT_STREQ(list + 2 * kEntrySize, "10.1.2.3");
  EXPECT_STREQ(list + 3 * kEntrySize, "!");
  for (int i = 4; i < kMaxServers; ++i) {
    for (int b = 0; b < kEntrySize; ++b) ASSERT_EQ(list[i * kEntrySize + b], 0) << i;
  }
  EXPECT_EQ(p.ReceiveTimeout, 1234);
  EXPECT_EQ(p.PreferDnsAddresses, 1);
  EXPECT_EQ(p.ConnectionMode, 0u);
  EXPECT_EQ(p.ConnectionModeText[0], '\0');
}

TEST(BuildConfigurationTest, TlsGivesPort443ToEntriesWithoutOne) {
  Options options;
  options.tls = true;
  options.servers = {"dir1", "dir2:8443", "-----", "10.1.2.3", "!", "dir3"};
  auto configuration = std::make_unique<Configuration>();
  BuildConfiguration(options, configuration.get());
  const char* expected[] = {"dir1:443", "dir2:8443", "-----", "10.1.2.3:443", "!", "dir3:443"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(configuration->entries[i], expected[i]) << i;
}

TEST(BuildConfigurationTest, LongestEntryKeepsItsTerminator) {
  Options options;
  options.servers = {std::string(64, 'x')};
  auto configuration = std::make_unique<Configuration>();
  BuildConfiguration(options, configuration.get());
  EXPECT_EQ(std::strlen(configuration->entries[0]), 64u);
  EXPECT_EQ(configuration->parameters.PreferDnsAddresses, 0);
  EXPECT_EQ(configuration->parameters.ReceiveTimeout, kDefaultTimeoutMs);
}

TEST(BuildConfigurationTest, DefaultServerWhenNoneGiven) {
  auto configuration = std::make_unique<Configuration>();
  BuildConfiguration(Options{}, configuration.get());
  EXPECT_STREQ(configuration->entries[0], kDefaultServer);
  EXPECT_EQ(configuration->entries[1][0], '\0');
}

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
    options.client = "PC-12";
    EnumRequest request;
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

bool AppendToString(void* context, const char* data, size_t size) {
  static_cast<std::string*>(context)->append(data, size);
  return true;
}

// What `write` puts through an Output, as one string.
template <typename F>
std::string Render(F write) {
  std::string text;
  auto out = std::make_unique<Output>(&AppendToString, &text);
  write(*out);
  EXPECT_TRUE(out->Flush());
  return text;
}

// Text in UTF-8, whatever the locale the tests run in; a test that sets another
// character set sets this one back.
const bool kTextInUtf8 = (SetTextCharset("UTF-8"), true);

std::string TextName(const std::string& name, uint32_t codePage) {
  return Render([&](Output& out) { WriteTextName(out, name.data(), name.size(), codePage); });
}

std::string JsonName(const std::string& name, uint32_t codePage) {
  return Render([&](Output& out) { WriteJsonName(out, name.data(), name.size(), codePage); });
}

std::string Names(const std::string& list, ListKind kind, bool json, const std::string& server = "",
                  const std::string& protocol = "", const std::string& address = "") {
  ListFacts facts;
  facts.kind = kind;
  facts.server = server;
  facts.address = address;
  facts.protocol = protocol;
  // In a block of exactly its size, so that a read past the length is caught.
  std::vector<char> block(list.begin(), list.end());
  return Render([&](Output& out) {
    WriteNames(out, block.empty() ? nullptr : block.data(), static_cast<uint32_t>(block.size()),
               facts, json, 1252);
  });
}

struct NameCase {
  std::string bytes;
  uint32_t codePage;
  std::string text;
  std::string json;
};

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
    ::testing::Values(
        NameCase{"Word Pad", 1252, "Word Pad", "\"Word Pad\""},
        NameCase{"caf\xE9", 1252, "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        NameCase{"\x80 \x99 \x9F", 1252, "\xE2\x82\xAC \xE2\x84\xA2 \xC5\xB8",
                 "\"\xE2\x82\xAC \xE2\x84\xA2 \xC5\xB8\""},
        NameCase{"a\x81"
                 "b\x8D\x8F\x90\x9D",
                 1252, "a\\x81b\\x8D\\x8F\\x90\\x9D", "\"a\\u0081b\\u008d\\u008f\\u0090\\u009d\""},
        NameCase{std::string("x\x01\ty\x1B[2J\x7F", 9), 1252, "x\\x01\\x09y\\x1B[2J\\x7F",
                 "\"x\\u0001\\u0009y\\u001b[2J\\u007f\""},
        NameCase{"q\"b\\s", 1252, "q\"b\\s", "\"q\\\"b\\\\s\""},
        NameCase{"\xFF\xA0", 1252, "\xC3\xBF\xC2\xA0", "\"\xC3\xBF\xC2\xA0\""},
        NameCase{"", 1252, "", "\"\""},
        // Other code pages through the system's tables: 0xE9 is \u0439 and
        // 0xF9 \u0449 in 1251, whose 0x98 is no character.
        NameCase{"\xE9\xF9", 1251, "\xD0\xB9\xD1\x89", "\"\xD0\xB9\xD1\x89\""},
        NameCase{"a\x98z", 1251, "a\\x98z", "\"a\\u0098z\""},
        // 932: a double-byte character (its second byte may be ASCII), a
        // single-byte katakana, a lead byte without its second byte.
        NameCase{"\x82\xA0z", 932, "\xE3\x81\x82z", "\"\xE3\x81\x82z\""},
        NameCase{"\x83\x41\xB1", 932, "\xE3\x82\xA2\xEF\xBD\xB1", "\"\xE3\x82\xA2\xEF\xBD\xB1\""},
        NameCase{"a\x82", 932, "a\\x82", "\"a\\u0082\""},
        NameCase{"\x82 z", 932, "\\x82 z", "\"\\u0082 z\""},
        // A code page the system does not know: as before, ASCII alone.
        NameCase{"caf\xE9", 64999, "caf\\xE9", "\"caf\\u00e9\""},
        NameCase{"caf\xC3\xA9", 65001, "caf\xC3\xA9", "\"caf\xC3\xA9\""}));

// Text goes out in the locale's character set: what that set lacks is escaped.
TEST(NameFormatTest, TextInTheLocalesCharacterSet) {
  struct Case {
    const char* charset;
    std::string bytes;
    uint32_t codePage;
    std::string text;
  } cases[] = {
      {"ISO-8859-1", "caf\xE9", 1252, "caf\xE9"},
      {"ISO-8859-1", "\x80 1", 1252, "\\x80 1"},
      {"ISO-8859-1", "\xF9", 1251, "\\xF9"},
      {"ISO-8859-5", "\xF9", 1251, "\xE9"},
      {"EUC-JP", "\x82\xA0", 932, "\xA4\xA2"},
      {"UTF-8", "\xF9", 1251, "\xD1\x89"},
      // The C locale's ASCII would escape every name beyond it: UTF-8 instead.
      {"ANSI_X3.4-1968", "caf\xE9", 1252, "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SetTextCharset("UTF-8");
    const std::string json = JsonName(c.bytes, c.codePage);
    SetTextCharset(c.charset);
    EXPECT_EQ(TextName(c.bytes, c.codePage), c.text) << c.charset << " " << c.codePage;
    // JSON stays UTF-8.
    EXPECT_EQ(JsonName(c.bytes, c.codePage), json) << c.charset;
  }
  SetTextCharset("UTF-8");
}

// Whatever bytes a name holds, the JSON output is well formed UTF-8 without raw controls.
TEST(NameFormatTest, JsonOfEveryByteIsClean) {
  for (uint32_t codePage : {1252u, 932u}) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string json = JsonName(all, codePage);
    ASSERT_GE(json.size(), 2u);
    EXPECT_EQ(json.front(), '"');
    EXPECT_EQ(json.back(), '"');
    for (size_t i = 1; i + 1 < json.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(json[i]);
      ASSERT_GE(c, 0x20) << i;
      ASSERT_NE(c, 0x7F) << i;
      if (c == '\\') {
        ++i;
        ASSERT_TRUE(json[i] == '"' || json[i] == '\\' || json[i] == 'u') << i;
      } else if (c == '"') {
        FAIL() << "raw quote at " << i;
      } else if (c >= 0x80) {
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

TEST(WriteNamesTest, LinesAndJson) {
  const std::string list("Alpha\0B\x01\0\0", 10);
  EXPECT_EQ(Names(list, ListKind::Servers, false), "Alpha\nB\\x01\n");
  EXPECT_EQ(Names(list, ListKind::Apps, true, "localhost:8080", "1.1", "127.0.0.1:8080"),
            "{\"version\": 1, \"list\": \"apps\", \"server\": \"localhost:8080\", "
            "\"address\": \"127.0.0.1:8080\", \"protocol\": \"1.1\", \"names\": [\n  "
            "\"Alpha\",\n  \"B\\u0001\"\n]}\n");
  // What is not known is left out.
  EXPECT_EQ(
      Names(list, ListKind::Farms, true),
      "{\"version\": 1, \"list\": \"farms\", \"names\": [\n  \"Alpha\",\n  \"B\\u0001\"\n]}\n");
  EXPECT_EQ(Names(std::string("\0\0", 2), ListKind::Farms, false), "");
  EXPECT_EQ(Names(std::string("\0\0", 2), ListKind::Farms, true, "h:1", "1"),
            "{\"version\": 1, \"list\": \"farms\", \"server\": \"h:1\", \"protocol\": \"1\", "
            "\"names\": []}\n");
  EXPECT_EQ(Names("", ListKind::Servers, true),
            "{\"version\": 1, \"list\": \"servers\", \"names\": []}\n");
}

TEST(WriteNamesTest, StopsAtTheFirstEmptyEntryAndTheLength) {
  EXPECT_EQ(Names(std::string("A\0\0B\0\0", 6), ListKind::Servers, false), "A\n");
  // A block whose length ends inside an entry is not read past it.
  EXPECT_EQ(Names("ABC", ListKind::Servers, false), "ABC\n");
  EXPECT_EQ(Names(std::string("A\0BC", 4), ListKind::Servers, false), "A\nBC\n");
}

TEST(WriteNamesTest, SessionsShowTheirType) {
  const std::string list(
      "1:Word\0"
      "2:SRV-01\0"
      "2:\0"
      "odd\0\0",
      25);
  EXPECT_EQ(Names(list, ListKind::Sessions, false), "app: Word\nserver: SRV-01\nserver: \nodd\n");
  EXPECT_EQ(Names(list, ListKind::Sessions, true),
            "{\"version\": 1, \"list\": \"sessions\", \"names\": [\n"
            "  {\"type\": \"app\", \"name\": \"Word\"},\n"
            "  {\"type\": \"server\", \"name\": \"SRV-01\"},\n"
            "  {\"type\": \"server\", \"name\": \"\"},\n"
            "  {\"type\": null, \"name\": \"odd\"}\n"
            "]}\n");
  // Outside a sessions list the prefix is part of the name.
  EXPECT_EQ(Names(std::string("1:Word\0\0", 8), ListKind::Servers, false), "1:Word\n");
}

// Long lists go out in blocks: whatever falls across a block's edge (a name, a NUL,
// an escaped byte, an empty entry, the list's end with or without its closing NUL)
// comes out as it does name by name.
TEST(WriteNamesTest, LongListsAsNameByName) {
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 400; ++round) {
    std::string list;
    std::string want;
    bool ended = false;
    const uint32_t names = next(60);
    for (uint32_t k = 0; k < names; ++k) {
      std::string name;
      const uint32_t size = round % 4 == 0 ? 15 + next(3) : next(40);
      for (uint32_t c = 0; c < size; ++c) {
        const uint32_t pick = next(100);
        name.push_back(pick == 0 ? '\x01' : pick == 1 ? '\xE9' : static_cast<char>('a' + next(26)));
      }
      list += name;
      list.push_back('\0');
      if (name.empty()) ended = true;
      if (!ended) want += TextName(name, 1252) + "\n";
    }
    if (next(4) != 0) {
      list.push_back('\0');
    } else {
      // No closing NUL: the last name runs to the length.
      list += "zz";
      if (!ended) want += "zz\n";
    }
    ASSERT_EQ(Names(list, ListKind::Apps, false), want) << "round " << round;
  }
}

// Output larger than the buffer arrives whole and in order.
TEST(OutputTest, LongOutputCrossesTheBuffer) {
  std::string list;
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    list += "name-" + std::to_string(i) + "\xE9";
    list.push_back('\0');
    want += "name-" + std::to_string(i) + "\xC3\xA9\n";
  }
  list.push_back('\0');
  std::string got = Names(list, ListKind::Apps, false);
  ASSERT_GT(got.size(), 3 * 32768u);
  EXPECT_EQ(got, want);
}

struct FailingSink {
  size_t accepted;  // bytes taken before the failure
  size_t limit;
  int calls;
};

bool FailAfter(void* context, const char* /*data*/, size_t size) {
  auto* s = static_cast<FailingSink*>(context);
  ++s->calls;
  if (s->accepted + size > s->limit) {
    errno = ENOSPC;
    return false;
  }
  s->accepted += size;
  return true;
}

TEST(OutputTest, TheFirstWriteErrorIsKeptAndLaterOutputDropped) {
  FailingSink sink{0, 40000, 0};
  auto out = std::make_unique<Output>(&FailAfter, &sink);
  std::string line(1000, 'x');
  for (int i = 0; i < 100; ++i) out->Append(line);
  EXPECT_TRUE(out->failed());
  EXPECT_FALSE(out->Flush());
  EXPECT_EQ(out->error(), ENOSPC);
  EXPECT_EQ(sink.calls, 2) << "nothing more is written after the failure";
  EXPECT_EQ(sink.accepted, 32768u);

  FailingSink none{0, 0, 0};
  auto quiet = std::make_unique<Output>(&FailAfter, &none);
  EXPECT_TRUE(quiet->Flush()) << "nothing to write is no failure";
  EXPECT_EQ(none.calls, 0);
  quiet->Put('x');
  EXPECT_FALSE(quiet->Flush());
}

TEST(OutputTest, DescriptorSinkReportsErrno) {
  int fd = -1;
  EXPECT_FALSE(WriteToDescriptor(&fd, "x", 1));
  EXPECT_EQ(errno, EBADF);
}

TEST(JsonTextTest, ControlsQuotesAndBadUtf8) {
  auto json = [](const std::string& text) {
    return Render([&](Output& out) { WriteJsonText(out, text); });
  };
  EXPECT_EQ(json("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json("x\ny\x7F"), "\"x\\u000ay\\u007f\"");
  EXPECT_EQ(json("Caf\xC3\xA9 \xE2\x82\xAC"), "\"Caf\xC3\xA9 \xE2\x82\xAC\"");
  EXPECT_EQ(json("Caf\xE9!"), "\"Caf\\ufffd!\"");
  EXPECT_EQ(json("\xC3"), "\"\\ufffd\"");
}

TEST(CodePageTest, TheDriversRuleAndAWordOnOthers) {
  struct Case {
    const char* text;
    uint32_t codePage;
    bool usable;
  } cases[] = {{nullptr, 1252, true}, {"", 1252, true},     {"932", 932, true},
               {"1252", 1252, true},  {"abc", 1252, false}, {"932x", 1252, false},
               {" 932", 932, true}};
  for (const Case& c : cases) {
    bool usable = !c.usable;
    EXPECT_EQ(CodePageFrom(c.text, &usable), c.codePage) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(usable, c.usable) << (c.text ? c.text : "(unset)");
  }
}

// Warned exactly where the driver's requests cannot name the code page.
TEST(CodePageTest, WarnedWhereTheRequestsCannotNameIt) {
  struct Case {
    const char* text;
    const char* warning;  // after "xmlenum: warning: XMLENUM_ACP "
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"932", ""},
      {"850", ""},
      {"2", ""},
      {"65535", ""},
      {"latin1", "\"latin1\" is not a code page number; names are read as code page 1252\n"},
      {"0", "\"0\" names no code page; the requests declare no encoding\n"},
      {"1", "\"1\" names no code page; the requests declare no encoding\n"},
      {"65536",
       "\"65536\" is no code page (they run up to 65535); the requests declare the encoding "
       "\"Windows-65536\", which no service knows\n"},
      {"99999",
       "\"99999\" is no code page (they run up to 65535); the requests declare the encoding "
       "\"Windows-99999\", which no service knows\n"},
  };
  for (const Case& c : cases) {
    std::string expected =
        *c.warning == '\0' ? "" : std::string("xmlenum: warning: XMLENUM_ACP ") + c.warning;
    EXPECT_EQ(CodePageWarning(c.text), expected) << (c.text ? c.text : "(unset)");
  }
}

TEST(EntriesInUseTest, SeparatorsSkippedTerminatorEnds) {
  EXPECT_EQ(EntriesInUse({"a", "-----", "b", "!", "c"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(EntriesInUse({"!", "a"}).empty());
}

TEST(InAnswerWaitTest, SixtySecondsOrTenTimesTheTimeout) {
  EXPECT_EQ(InAnswerWaitMs(200), 60000u);
  EXPECT_EQ(InAnswerWaitMs(6009), 60000u);
  EXPECT_EQ(InAnswerWaitMs(6010), 60100u);
  EXPECT_EQ(InAnswerWaitMs(65535), 655300u);
}

ServerAttempt Attempt(const std::string& peer) {
  ServerAttempt a;
  a.peer = peer;
  return a;
}

ServerAttempt Refused(const std::string& peer) {
  ServerAttempt a = Attempt(peer);
  a.connectError = "refused";
  return a;
}

ServerAttempt Stalled(const std::string& peer, Stall stall, bool inAnswer, uint32_t ms) {
  ServerAttempt a = Attempt(peer);
  a.stall = stall;
  a.inAnswer = inAnswer;
  a.stallMs = ms;
  return a;
}

ServerAttempt Status(const std::string& peer, const std::string& line) {
  ServerAttempt a = Attempt(peer);
  a.statusLine = line;
  return a;
}

ServerAttempt ErrorText(const std::string& peer, const std::string& text,
                        const std::string& element = "") {
  ServerAttempt a = Attempt(peer);
  a.errorElement = element;
  a.errorText = text;
  return a;
}

ServerAttempt Closed(const std::string& peer, bool inAnswer) {
  ServerAttempt a = Attempt(peer);
  a.closed = true;
  a.inAnswer = inAnswer;
  return a;
}

ServerAttempt TlsFailed(const std::string& peer, ServerAttempt::Tls tls, const std::string& text) {
  ServerAttempt a = Attempt(peer);
  a.tls = tls;
  a.tlsText = text;
  a.otherError = "failed in TLS";
  return a;
}

ServerAttempt Received(const std::string& peer, uint64_t bytes) {
  ServerAttempt a = Attempt(peer);
  a.bytesReceived = bytes;
  return a;
}

struct FailureCase {
  const char* label;
  uint32_t code;
  std::vector<ServerAttempt> attempts;
  std::vector<std::string> unresolved;
  bool memoryAvailable;
  std::string socketFailure;
  int exitCode;
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class DescribeFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DescribeFailureTest, MessageAndExitCode) {
  const FailureCase& c = GetParam();
  FailureContext context;
  context.attempts = c.attempts;
  context.unresolved = c.unresolved;
  context.memoryAvailable = c.memoryAvailable;
  context.socketFailure = c.socketFailure;
  context.timeoutMs = 200;
  context.maxTimeMs = 1500;
  Failure f = DescribeFailure(c.code, context);
  EXPECT_EQ(f.message, c.message);
  EXPECT_EQ(f.exitCode, c.exitCode);
  EXPECT_TRUE(f.hasCode);
  EXPECT_EQ(f.code, c.code);
  EXPECT_EQ(f.message.find('\n'), std::string::npos);
  // The meaning is the message without its code.
  ASSERT_LE(f.meaning.size(), f.message.size());
  EXPECT_EQ(f.message.substr(f.message.size() - f.meaning.size()), f.meaning);
}

const char kA[] = "127.0.0.1:8080";
const char kB[] = "127.0.0.2:8081";

INSTANTIATE_TEST_SUITE_P(
    Table, DescribeFailureTest,
    ::testing::Values(
        FailureCase{"refused",
                    1034,
                    {Refused(kA)},
                    {},
                    true,
                    "",
                    kExitConnect,
                    "1034 ResultFailed: connection to 127.0.0.1:8080 refused"},
        FailureCase{"every_server_named",
                    1034,
                    {Refused(kA), Stalled(kB, Stall::BeforeAnswer, false, 210)},
                    {"dir9.invalid"},
                    true,
                    "",
                    kExitTimeout,
                    "1034 ResultFailed: connection to 127.0.0.1:8080 refused; no answer from "
                    "127.0.0.2:8081 within 200 ms (--timeout); dir9.invalid does not resolve"},
        FailureCase{"last_attempt_of_each_server",
                    1034,
                    {Received(kA, 300), Refused(kB), Closed(kA, false)},
                    {},
                    true,
                    "",
                    kExitConnect,
                    "1034 ResultFailed: 127.0.0.1:8080 closed the connection without answering; "
                    "connection to 127.0.0.2:8081 refused"},
        FailureCase{"stall_in_answer",
                    1034,
                    {Stalled(kA, Stall::InAnswer, true, 60010)},
                    {},
                    true,
                    "",
                    kExitTimeout,
                    "1034 ResultFailed: the answer from 127.0.0.1:8080 stopped in the middle: no "
                    "more bytes within 60 s, the driver's wait within an answer"},
        FailureCase{"stall_in_head_start",
                    1034,
                    {Stalled(kA, Stall::InAnswer, true, 205)},
                    {},
                    true,
                    "",
                    kExitTimeout,
                    "1034 ResultFailed: the answer from 127.0.0.1:8080 stopped at its start: no "
                    "more bytes within 200 ms (--timeout)"},
        FailureCase{"max_time_in_answer",
                    1034,
                    {Stalled(kA, Stall::Deadline, true, 90)},
                    {},
                    true,
                    "",
                    kExitTimeout,
                    "1034 ResultFailed: the answer from 127.0.0.1:8080 was not complete when "
                    "--max-time 1500 ms ran out"},
        FailureCase{"max_time_before_answer",
                    1034,
                    {Stalled(kA, Stall::Deadline, false, 1500)},
                    {},
                    true,
                    "",
                    kExitTimeout,
                    "1034 ResultFailed: no answer from 127.0.0.1:8080 when --max-time 1500 ms ran "
                    "out"},
        FailureCase{"http_status",
                    1034,
                    {Status(kA, "HTTP/1.1 503 Service Unavailable")},
                    {},
                    true,
                    "",
                    kExitService,
                    "1034 ResultFailed: 127.0.0.1:8080 answered \"HTTP/1.1 503 Service "
                    "Unavailable\""},
        FailureCase{"closed_in_answer",
                    1034,
                    {Closed(kA, true)},
                    {},
                    true,
                    "",
                    kExitConnect,
                    "1034 ResultFailed: 127.0.0.1:8080 closed the connection in the middle of "
                    "its answer"},
        FailureCase{"unusable",
                    1034,
                    {Received(kA, 99)},
                    {},
                    true,
                    "",
                    kExitAnswer,
                    "1034 ResultFailed: 127.0.0.1:8080 sent an answer that could not be used"},
        FailureCase{"no_record_but_socket_text",
                    1034,
                    {},
                    {},
                    true,
                    "connection to 127.0.0.1:8080 refused",
                    kExitConnect,
                    "1034 ResultFailed: connection to 127.0.0.1:8080 refused"},
        FailureCase{"no_record",
                    1034,
                    {},
                    {},
                    true,
                    "",
                    kExitAnswer,
                    "1034 ResultFailed: the service's answer could not be used"},
        FailureCase{"socket_code",
                    1201,
                    {},
                    {},
                    true,
                    "",
                    kExitConnect,
                    "1201 ResultSocketError: the host's socket library failed (code 1201)"},
        FailureCase{"error_id",
                    33,
                    {ErrorText(kA, "qzserver-overloaded", "ErrorId")},
                    {},
                    true,
                    "",
                    kExitService,
                    "33 ResultServerOverloaded: the directory service is overloaded "
                    "(127.0.0.1:8080 answered with ErrorId \"qzserver-overloaded\")"},
        FailureCase{"service_code_after_refusal",
                    50,
                    {Refused(kA), ErrorText(kB, "version-mismatch")},
                    {},
                    true,
                    "",
                    kExitService,
                    "50 ResultVersionMismatch: connection to 127.0.0.1:8080 refused; "
                    "127.0.0.2:8081 answered with the error \"version-mismatch\" (the service "
                    "does not speak a protocol version we know)"},
        FailureCase{"service_code_after_http_status",
                    33,
                    {Status(kA, "HTTP/1.0 501 Not Implemented"),
                     ErrorText(kB, "qzserver-overloaded", "ErrorId")},
                    {},
                    true,
                    "",
                    kExitService,
                    "33 ResultServerOverloaded: 127.0.0.1:8080 answered \"HTTP/1.0 501 Not "
                    "Implemented\"; 127.0.0.2:8081 answered with ErrorId \"qzserver-overloaded\" "
                    "(the directory service is overloaded)"},
        FailureCase{"service_code_before_an_unresolved_name",
                    33,
                    {ErrorText(kA, "qzserver-overloaded", "ErrorId")},
                    {"dir2"},
                    true,
                    "",
                    kExitService,
                    "33 ResultServerOverloaded: 127.0.0.1:8080 answered with ErrorId "
                    "\"qzserver-overloaded\" (the directory service is overloaded); dir2 does "
                    "not resolve"},
        FailureCase{"unmapped_browser_error",
                    31,
                    {ErrorText(kA, "1f")},
                    {},
                    true,
                    "",
                    kExitService,
                    "31: the service reported error 31 (127.0.0.1:8080 answered with the error "
                    "\"1f\")"},
        FailureCase{"list_limit",
                    1001,
                    {Received(kA, 20000000)},
                    {},
                    true,
                    "",
                    kExitMemory,
                    "1001 ResultNoMemory: the names exceed the driver's 16 MiB list limit"},
        FailureCase{"memory_on_a_long_answer",
                    1001,
                    {Received(kA, 20000000)},
                    {},
                    false,
                    "",
                    kExitMemory,
                    "1001 ResultNoMemory: memory ran out"},
        FailureCase{"memory_on_a_short_answer",
                    1001,
                    {Received(kA, 4000)},
                    {},
                    true,
                    "",
                    kExitMemory,
                    "1001 ResultNoMemory: memory ran out"},
        FailureCase{"memory_code_from_the_service",
                    1001,
                    {ErrorText(kA, "3e9")},
                    {},
                    true,
                    "",
                    kExitService,
                    "1001 ResultNoMemory: the directory service reported an error that the "
                    "driver reports as memory running out (127.0.0.1:8080 answered with the "
                    "error \"3e9\")"},
        FailureCase{"service_code_without_its_text",
                    33,
                    {Received(kA, 300)},
                    {},
                    true,
                    "",
                    kExitService,
                    "33 ResultServerOverloaded: the directory service is overloaded"},
        FailureCase{"open_socket_system",
                    23,
                    {},
                    {},
                    true,
                    "",
                    kExitFailure,
                    "23 ResultOpenNoSocket: the socket system could not start or make a socket"},
        FailureCase{"open_memory",
                    4,
                    {},
                    {},
                    true,
                    "",
                    kExitMemory,
                    "4 ResultOpenNoMemory: memory ran out while the server addresses were "
                    "prepared"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
      return std::string(param.param.label);
    });

INSTANTIATE_TEST_SUITE_P(
    Tls, DescribeFailureTest,
    ::testing::Values(
        FailureCase{
            "untrusted",
            1034,
            {TlsFailed(kA, ServerAttempt::Tls::Untrusted, "certificate of A is not trusted")},
            {},
            true,
            "",
            kExitTlsUntrusted,
            "1034 ResultFailed: certificate of A is not trusted (--cacert FILE names a CA "
            "to trust)"},
        FailureCase{"name_mismatch",
                    1034,
                    {TlsFailed(kA, ServerAttempt::Tls::NameMismatch,
                               "certificate of A does not match the name dir1")},
                    {},
                    true,
                    "",
                    kExitTlsName,
                    "1034 ResultFailed: certificate of A does not match the name dir1"},
        FailureCase{"expired",
                    1034,
                    {TlsFailed(kA, ServerAttempt::Tls::Expired, "certificate of A has expired")},
                    {},
                    true,
                    "",
                    kExitTlsExpired,
                    "1034 ResultFailed: certificate of A has expired"},
        FailureCase{"refused",
                    1034,
                    {TlsFailed(kA, ServerAttempt::Tls::Refused, "TLS handshake with A refused")},
                    {},
                    true,
                    "",
                    kExitTlsRefused,
                    "1034 ResultFailed: TLS handshake with A refused"},
        FailureCase{"not_tls",
                    1034,
                    {TlsFailed(kA, ServerAttempt::Tls::NotTls, "A answered in plain HTTP")},
                    {},
                    true,
                    "",
                    kExitTlsNotTls,
                    "1034 ResultFailed: A answered in plain HTTP (leave out --tls for a plain "
                    "HTTP service)"},
        FailureCase{"timeout_after_a_refusal",
                    1034,
                    {Refused(kB),
                     TlsFailed(kA, ServerAttempt::Tls::Timeout, "TLS handshake with A timed out")},
                    {},
                    true,
                    "",
                    kExitTimeout,
                    "1034 ResultFailed: connection to 127.0.0.2:8081 refused; TLS handshake with "
                    "A timed out (--timeout)"},
        // A handshake that fails for another reason, or TLS that fails after it.
        FailureCase{"other_tls_failure",
                    1034,
                    {TlsFailed(kA, ServerAttempt::Tls::Other,
                               "TLS with A failed after the handshake, while receiving the "
                               "answer: bad record type")},
                    {},
                    true,
                    "",
                    kExitTlsRefused,
                    "1034 ResultFailed: TLS with A failed after the handshake, while receiving "
                    "the answer: bad record type"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
      return std::string(param.param.label);
    });

TEST(DescribeFailureTest, EveryNamedCodeHasItsOwnMeaning) {
  const uint32_t codes[] = {3,    4,    23,   33,   35,   37,   48,   49,   50,   51,  52,
                            1001, 1004, 1011, 1015, 1032, 1034, 1071, 1072, 1073, 1200};
  for (uint32_t code : codes) {
    std::string message = DescribeFailure(code, {}).message;
    std::string prefix = std::to_string(code) + " " + XmlenumResultName(code) + ": ";
    EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    EXPECT_EQ(message.find("reported error " + std::to_string(code)), std::string::npos) << message;
  }
}

TEST(JsonFailureTest, CodeNameMeaningExitAndServer) {
  FailureContext context;
  context.attempts = {Refused("127.0.0.1:1")};
  context.attempts[0].address = "127.0.0.1:1";
  EXPECT_EQ(Render([&](Output& out) { WriteJsonFailure(out, DescribeFailure(1034, context)); }),
            "{\"error\": {\"code\": 1034, \"name\": \"ResultFailed\", \"message\": "
            "\"connection to 127.0.0.1:1 refused\", \"exit\": 4, \"kind\": \"connect\", "
            "\"server\": \"127.0.0.1:1\", \"address\": \"127.0.0.1:1\"}}\n");
  // The server as the user wrote it, beside the address it resolved to.
  ServerAttempt named = Stalled("localhost (127.0.0.1:8080)", Stall::BeforeAnswer, false, 200);
  named.name = "localhost";
  named.address = "127.0.0.1:8080";
  context.attempts = {named};
  context.servers = {"LocalHost:8080"};
  context.timeoutMs = 200;
  EXPECT_EQ(Render([&](Output& out) { WriteJsonFailure(out, DescribeFailure(1034, context)); }),
            "{\"error\": {\"code\": 1034, \"name\": \"ResultFailed\", \"message\": "
            "\"no answer from localhost (127.0.0.1:8080) within 200 ms (--timeout)\", "
            "\"exit\": 5, \"kind\": \"timeout\", \"server\": \"LocalHost:8080\", "
            "\"address\": \"127.0.0.1:8080\"}}\n");
  EXPECT_EQ(Render([&](Output& out) { WriteJsonFailure(out, DescribeFailure(77, {})); }),
            "{\"error\": {\"code\": 77, \"name\": null, \"message\": "
            "\"the service reported error 77\", \"exit\": 6, \"kind\": \"service\"}}\n");
  Failure own = HostFailure(kExitResolve, "dir \"9\" does not resolve");
  EXPECT_EQ(own.exitCode, kExitResolve);
  EXPECT_EQ(Render([&](Output& out) { WriteJsonFailure(out, own); }),
            "{\"error\": {\"code\": null, \"name\": null, \"message\": "
            "\"dir \\\"9\\\" does not resolve\", \"exit\": 3, \"kind\": \"resolve\"}}\n");
}

// Scripts tell failures apart by the word: one for each status, and the help names
// each beside its number.
TEST(ExitKindTest, OneWordPerStatusAndInTheHelp) {
  const std::string usage = UsageText();
  std::vector<std::string> seen;
  for (int code = kExitFailure; code <= kExitProxyAuth; ++code) {
    const std::string kind = ExitKind(code);
    EXPECT_EQ(kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << kind;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kind), 0) << kind;
    seen.push_back(kind);
    char line[32];
    std::snprintf(line, sizeof(line), "\n  %2d %-9s ", code, kind.c_str());
    EXPECT_NE(usage.find(line), std::string::npos) << "--help lacks \"" << line + 1 << "\"";
  }
}

struct AsGivenCase {
  const char* label;
  std::vector<std::string> servers;
  bool tls;
  const char* name;
  const char* address;
  const char* expected;
};

class ServerAsGivenTest : public ::testing::TestWithParam<AsGivenCase> {};

TEST_P(ServerAsGivenTest, TheEntryThatNamesTheAddress) {
  const AsGivenCase& c = GetParam();
  EXPECT_EQ(ServerAsGiven(c.servers, c.tls, c.name, c.address), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerAsGivenTest,
    ::testing::Values(
        AsGivenCase{"name_and_port",
                    {"localhost:8080"},
                    false,
                    "localhost",
                    "127.0.0.1:8080",
                    "localhost:8080"},
        AsGivenCase{"address", {"127.0.0.1:8080"}, false, "", "127.0.0.1:8080", "127.0.0.1:8080"},
        AsGivenCase{"default_port", {"dir"}, false, "dir", "10.0.0.5:80", "dir"},
        AsGivenCase{"default_tls_port", {"dir"}, true, "dir", "10.0.0.5:443", "dir"},
        AsGivenCase{"second_entry", {"a:1", "-----", "b:2"}, false, "b", "10.0.0.6:2", "b:2"},
        AsGivenCase{"other_port", {"dir:8080"}, false, "dir", "10.0.0.5:8081", "dir:8081"},
        AsGivenCase{
            "named_by_the_service", {"127.0.0.1:8080"}, false, "", "10.9.9.9:80", "10.9.9.9:80"},
        AsGivenCase{"after_the_end", {"!", "dir:80"}, false, "dir", "10.0.0.5:80", "dir:80"}),
    [](const ::testing::TestParamInfo<AsGivenCase>& param) {
      return std::string(param.param.label);
    });

TEST(ResultLineTest, ZeroHasNoName) {
  EXPECT_EQ(ResultLine("Open", 0), "Open -> 0");
  EXPECT_EQ(ResultLine("Enumerate", 1034), "Enumerate -> 1034 ResultFailed");
  EXPECT_EQ(ResultLine("Enumerate", 77), "Enumerate -> 77");
}

// --- Proxies ---

ServerAttempt ProxyFailed(const std::string& peer, int exitCode, const std::string& text) {
  ServerAttempt a = Attempt(peer);
  a.proxyExit = exitCode;
  a.proxyText = text;
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, DescribeFailureTest,
    ::testing::Values(
        FailureCase{"unreachable",
                    1034,
                    {ProxyFailed(kA, kExitProxy, "connection to proxy http://p:1 refused (for A)")},
                    {},
                    true,
                    "",
                    kExitProxy,
                    "1034 ResultFailed: connection to proxy http://p:1 refused (for A)"},
        FailureCase{"credentials",
                    1034,
                    {ProxyFailed(kA, kExitProxyAuth, "proxy http://p:1 wants credentials: ...")},
                    {},
                    true,
                    "",
                    kExitProxyAuth,
                    "1034 ResultFailed: proxy http://p:1 wants credentials: ... (the proxy URL "
                    "takes them: http://USER:PASSWORD@HOST:PORT)"},
        FailureCase{"stalled",
                    1034,
                    {ProxyFailed(kA, kExitTimeout, "no answer from proxy http://p:1 ...")},
                    {},
                    true,
                    "",
                    kExitTimeout,
                    "1034 ResultFailed: no answer from proxy http://p:1 ..."},
        // The last server decides; each one is told.
        FailureCase{"then_direct",
                    1034,
                    {ProxyFailed(kA, kExitProxy, "proxy http://p:1 answered \"HTTP/1.1 403 x\""),
                     Refused(kB)},
                    {},
                    true,
                    "",
                    kExitConnect,
                    "1034 ResultFailed: proxy http://p:1 answered \"HTTP/1.1 403 x\"; "
                    "connection to 127.0.0.2:8081 refused"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
      return std::string(param.param.label);
    });

TEST(ProxyOptionsTest, OptionThenVariablesAndTheirRefusals) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    bool ok;
    const char* url;  // or a piece of the error
    const char* origin;
    const char* noProxy;
  };
  const Case cases[] = {
      {"none", {}, {}, true, "", "", ""},
      {"--proxy",
       {"--proxy", "http://u:p@h:3"},
       {{"http_proxy", "x"}},
       true,
       "http://u:p@h:3",
       "--proxy",
       ""},
      {"--proxy \"\"", {"--proxy", ""}, {{"http_proxy", "x"}}, true, "", "--proxy", ""},
      {"http_proxy",
       {},
       {{"http_proxy", "h:3"}, {"no_proxy", "a,b"}},
       true,
       "h:3",
       "http_proxy",
       "a,b"},
      {"https_proxy with --tls",
       {"--tls"},
       {{"http_proxy", "h:3"}, {"https_proxy", "s:4"}},
       true,
       "s:4",
       "https_proxy",
       ""},
      {"--noproxy", {"--noproxy", "c"}, {{"no_proxy", "a"}}, true, "", "", "c"},
      {"--noproxy \"\"", {"--noproxy", ""}, {{"NO_PROXY", "a"}}, true, "", "", ""},
      {"bad --proxy",
       {"--proxy", "ftp://h"},
       {},
       false,
       "--proxy: proxy \"ftp://\" is not supported",
       "",
       ""},
      {"bad variable",
       {},
       {{"all_proxy", "h:0"}},
       false,
       "all_proxy: proxy \"h:0\" has no port from 1 to 65535",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    static const std::vector<std::pair<std::string, std::string>>* environment = nullptr;
    environment = &c.environment;
    auto lookup = [](const char* name) -> const char* {
      for (const auto& [key, value] : *environment)
        if (key == name) return value.c_str();
      return nullptr;
    };
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("farms");
    Options options;
    std::string error;
    const bool parsed = ParseArguments(arguments, nullptr, &options, &error);
    ProxyChoice choice;
    const bool ok = parsed && ChooseProxy(options, lookup, &choice, &error);
    EXPECT_EQ(ok, c.ok) << error;
    if (!ok) {
      EXPECT_NE(error.find(c.url), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(choice.url, c.url);
    EXPECT_EQ(choice.origin, c.origin);
    EXPECT_EQ(choice.noProxy, c.noProxy);
  }
  Options options;
  std::string error;
  ASSERT_TRUE(ParseArguments({"--proxy", "alice:s3cret@h", "farms"}, nullptr, &options, &error));
  ProxyChoice choice;
  ASSERT_TRUE(ChooseProxy(
      options, [](const char*) -> const char* { return nullptr; }, &choice, &error));
  EXPECT_EQ(choice.shown, "http://***@h:1080");
}

}  // namespace
}  // namespace xmlenum::host

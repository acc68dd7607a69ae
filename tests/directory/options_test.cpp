// The command line and the farm file: what is accepted, and what is refused.
#include "options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "farm.h"

namespace xmlenum::directory {
namespace {

// Pins down what the command line and the farm JSON accept, and what they turn away with a reason.
// ParseOptions fills an Options object and returns whether to run, show help or report an error;
// ParseFarm and LoadFarm fill a Farm and return success. The refusal tests use a new target and a
// new error string for each case, so nothing carries over from one to the next. The last test
// compares the option names in the manual page with those in the usage text, so an option added to
// one must be added to the other.
TEST(Options, Defaults) {
  Options options;
  std::string error;
  ASSERT_EQ(ParseOptions({}, options, error), OptionsOutcome::kRun);
  ASSERT_EQ(options.listens.size(), 1u);
  EXPECT_EQ(options.listens[0].host, "127.0.0.1");
  EXPECT_EQ(options.listens[0].port, 8080);
  EXPECT_EQ(options.answer.versions, (std::vector<std::string>{"1", "1.1", "4.1"}));
  EXPECT_EQ(options.answer.address.mode, AddressSetting::Mode::kNoChange);
  EXPECT_FALSE(options.framing.chunked);
  EXPECT_FALSE(options.closeEach);
  EXPECT_EQ(options.stallMs, 0u);
  EXPECT_TRUE(options.farmPath.empty());
}

TEST(Options, ReadsEveryOption) {
  Options options;
  std::string error;
  // Values are given both as a separate argument and after an equals sign, since both forms must
  // work.
  ASSERT_EQ(ParseOptions({"--farm", "f.json", "--listen", "127.0.0.1:0", "--listen=127.1.2.3:81",
                          "--versions", "4.1,1", "--address", "dns:dir.example:8443",
                          "--framing=chunked:16", "--close", "--error-id", "unspecified",
                          "--browser-error", "0x3E9", "--stall-ms", "250", "--quiet"},
                         options, error),
            OptionsOutcome::kRun)
      << error;
  EXPECT_EQ(options.farmPath, "f.json");
  // Two, not three: listeners named on the command line replace the default one, and they keep
  // their order.
  ASSERT_EQ(options.listens.size(), 2u);
  EXPECT_EQ(options.listens[0].port, 0);
  EXPECT_EQ(options.listens[1].host, "127.1.2.3");
  EXPECT_EQ(options.listens[1].port, 81);
  // Given as "4.1,1" but stored in ascending order, so callers may not rely on the order typed.
  EXPECT_EQ(options.answer.versions, (std::vector<std::string>{"1", "4.1"}));
  EXPECT_EQ(options.answer.address.mode, AddressSetting::Mode::kDns);
  EXPECT_EQ(options.answer.address.host, "dir.example");
  EXPECT_EQ(options.answer.address.port, 8443);
  EXPECT_TRUE(options.framing.chunked);
  EXPECT_EQ(options.framing.chunkSize, 16u);
  EXPECT_TRUE(options.closeEach);
  EXPECT_EQ(options.answer.errorId, "unspecified");
  // The code is kept as the text that was typed, not converted to a number.
  EXPECT_EQ(options.answer.browserError, "0x3E9");
  EXPECT_EQ(options.stallMs, 250u);
  EXPECT_TRUE(options.quiet);

  // The same object is used again on purpose. The port falls from 8443 to 0, which here means that
  // none was given, and the chunk size goes from 16 to the default of 16384, so values of the
  // earlier call do not leak into these settings.
  ASSERT_EQ(ParseOptions({"--address", "dot:127.0.0.2", "--framing", "chunked"}, options, error),
            OptionsOutcome::kRun);
  EXPECT_EQ(options.answer.address.mode, AddressSetting::Mode::kDot);
  EXPECT_EQ(options.answer.address.host, "127.0.0.2");
  EXPECT_EQ(options.answer.address.port, 0);
  EXPECT_EQ(options.framing.chunkSize, 16384u);
  EXPECT_EQ(ParseOptions({"--help"}, options, error), OptionsOutcome::kHelp);
}

TEST(Options, RefusesBadValues) {
  // Several rows sit right at an edge. Port 65536 is one above the highest possible, and a lone
  // "--listen" lacks its value. An address port of 0 is refused although a listener may use 0,
  // because in the address setting 0 stands for no port. "--close" is a plain switch, so giving it
  // a value is an error. Each row needs at least one argument, because the failure message prints
  // the first.
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "10.0.0.1:80"},  // not loopback
      {"--listen", "0.0.0.0:80"},
      {"--listen", "127.0.0.1"},  // port required
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "localhost:80"},
      {"--listen"},
      {"--versions", "1,2"},
      {"--versions", ""},
      {"--versions", "1,,1.1"},
      {"--address", "dot:10.0.0"},
      {"--address", "dot:1.2.3.4:0"},
      {"--address", "dns:"},
      {"--address", "dns:bad name"},
      {"--address", "ipv6:x"},
      {"--framing", "chunked:0"},
      {"--framing", "chunked:x"},
      {"--framing", "lines"},
      {"--browser-error", "zz"},
      {"--browser-error", "123456789"},
      {"--error-id", ""},
      {"--stall-ms", "-1"},
      {"--stall-ms", "soon"},
      {"--close=yes"},
      {"--farm", ""},
      {"--verbose"},
      {"extra"},
  };
  for (const auto& args : cases) {
    Options options;
    std::string error;
    EXPECT_EQ(ParseOptions(args, options, error), OptionsOutcome::kError) << args[0];
    // A refusal without a reason would leave the user with nothing to act on.
    EXPECT_FALSE(error.empty());
  }
}

TEST(FarmFile, ReadsTheSchema) {
  Farm farm;
  std::string error;
  // An application may be a bare string or an object with a name and a folder; both end up as the
  // same kind of entry.
  ASSERT_TRUE(ParseFarm(R"({"servers": ["S1"], "farms": ["F"],
      "applications": ["Plain", {"name": "R&D", "folder": "Eng"}],
      "sessions": {"WS 1": [{"type": "server", "name": "S1"}, {"type": "app", "name": "R&D"}]}})",
                        farm, error))
      << error;
  EXPECT_EQ(farm.servers, (std::vector<std::string>{"S1"}));
  EXPECT_EQ(farm.farms, (std::vector<std::string>{"F"}));
  ASSERT_EQ(farm.applications.size(), 2u);
  EXPECT_EQ(farm.applications[0].name, "Plain");
  EXPECT_EQ(farm.applications[1].folder, "Eng");
  // The farm says "WS 1" and the lookup "ws 1", so client names match without regard to case.
  const auto* sessions = FindSessions(farm, "ws 1");
  // An unknown client gives a null pointer, so this must hold before the list is used.
  ASSERT_NE(sessions, nullptr);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].type, SessionItem::Type::kServer);
  EXPECT_EQ((*sessions)[1].name, "R&D");
  EXPECT_EQ(FindSessions(farm, "WS 2"), nullptr);
  // No key is required: an empty object is a valid farm.
  EXPECT_TRUE(ParseFarm("{}", farm, error));
}

TEST(FarmFile, RefusesWhatTheDriverCouldNotList) {
  // Unknown keys such as "server" or "icon" are errors rather than ignored, so a misspelt key
  // cannot silently drop a list. A name of spaces only counts as empty, and a client name may not
  // be empty either.
  const char* cases[] = {
      "[]",
      "{\"servers\": [\"ok\",",
      "{\"server\": []}",
      "{\"servers\": \"S1\"}",
      "{\"servers\": [1]}",
      "{\"servers\": [\"  \"]}",  // the driver fails a whole list on an empty item
      "{\"farms\": [\"\"]}",
      "{\"applications\": [{\"folder\": \"x\"}]}",
      "{\"applications\": [{\"name\": \"a\", \"icon\": \"x\"}]}",
      "{\"sessions\": []}",
      "{\"sessions\": {\"WS\": [{\"type\": \"desktop\", \"name\": \"x\"}]}}",
      "{\"sessions\": {\"WS\": [{\"type\": \"app\"}]}}",
      "{\"sessions\": {\"\": []}}",
  };
  for (const char* json : cases) {
    Farm farm;
    std::string error;
    EXPECT_FALSE(ParseFarm(json, farm, error)) << json;
    EXPECT_FALSE(error.empty()) << json;
  }
}

TEST(FarmFile, TheExampleFarmLoads) {
  Farm farm;
  std::string error;
  ASSERT_TRUE(LoadFarm(XMLENUM_TEST_FARM, farm, error)) << error;
  // Some counts are lower bounds, so the example can gain servers and applications without
  // breaking this test; the numbers of farms and of clients with sessions are exact.
  EXPECT_GE(farm.servers.size(), 3u);
  EXPECT_EQ(farm.farms.size(), 2u);
  EXPECT_GE(farm.applications.size(), 12u);
  EXPECT_EQ(farm.sessions.size(), 2u);
  EXPECT_TRUE(UnencodableNames(farm).empty());

  // These three bytes are one character, U+65E5 in UTF-8, which Windows-1252 lacks. It is added as
  // an application and as a server but expected once, so the result holds no duplicates.
  farm.applications.push_back({"\xE6\x97\xA5", ""});
  farm.servers.push_back("\xE6\x97\xA5");
  EXPECT_EQ(UnencodableNames(farm), (std::vector<std::string>{"\xE6\x97\xA5"}));
  EXPECT_FALSE(LoadFarm("/nonexistent/farm.json", farm, error));
}

// The manual page names every option --help lists, and the other way round.
TEST(Options, TheManualPageHasEveryOption) {
  std::ifstream file(XMLENUM_TEST_MAN);
  ASSERT_TRUE(file.good()) << XMLENUM_TEST_MAN;
  std::stringstream text;
  text << file.rdbuf();
  std::string manual = text.str();
  // roff writes each hyphen of an option as "\-".
  for (size_t pos = 0; (pos = manual.find("\\-", pos)) != std::string::npos;) {
    // The position stays where it is: it now points at the hyphen, and the next search goes on
    // from there. Each round removes one backslash, so the loop ends.
    manual.replace(pos, 2, "-");
  }
  // Collects each "--" that is followed by letters, digits or hyphens. In "--stall-ms 250" the
  // name stops at the space and gives "--stall-ms". The result is a set, so it does not matter how
  // often or in what order a text mentions an option.
  const auto longOptions = [](const std::string& from) {
    std::set<std::string> found;
    for (size_t pos = 0; (pos = from.find("--", pos)) != std::string::npos; pos += 2) {
      size_t end = pos + 2;
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // can hold for bytes above 127.
      while (end < from.size() &&
             (std::isalnum(static_cast<unsigned char>(from[end])) != 0 || from[end] == '-')) {
        ++end;
      }
      // A bare "--" with no name behind it is skipped.
      if (end > pos + 2) found.insert(from.substr(pos, end - pos));
    }
    return found;
  };
  EXPECT_EQ(longOptions(manual), longOptions(Usage("xmlenum-directory")));
}

}  // namespace
}  // namespace xmlenum::directory

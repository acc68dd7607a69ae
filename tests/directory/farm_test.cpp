// Bad farm files: each refused with the place of the fault, by the reader and by the
// program (exit 1, the file named), and the farm found without --farm.
#include "farm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/processes.h"

namespace xmlenum::directory {
namespace {

using namespace std::chrono_literals;

// Checks that broken farm JSON is turned down with a reason that locates the fault, first in
// process and then by running the real program. Each row of a table feeds one parameterised test,
// which gives the same text to ParseFarm as a string and to LoadFarm as a file. The program tests
// start a child process, send its stderr to a log in a temporary directory, and read that log once
// the child has ended. The last test adds files one at a time and watches which default farm path
// wins.
struct BadFarm {
  const char* name;
  // A std::string rather than a char pointer, because one row holds a NUL byte in the middle of
  // its text.
  std::string json;
  std::string place;  // must appear in the reason
};

// Columns count from 1 and point at the byte where reading failed. In {"servers":[1e999]} the
// number fills columns 13 to 17 and the fault is put at its last character, so the minus sign
// moves it to 18. The nul_byte row passes its length, 20, because a string built from the bare
// literal would end at the NUL.
const BadFarm kBadFarms[] = {
    {"number_overflow", R"({"servers":[1e999]})", "line 1, column 17: number overflow"},
    {"negative_overflow", R"({"servers":[-1e999]})", "line 1, column 18: number overflow"},
    {"overflow_in_a_name", R"({"applications": [{"name": 1e400}]})", "line 1, column"},
    {"duplicated_top_key", R"({"servers": ["a"], "servers": ["b"]})",
     "the key \"servers\" is given twice"},
    {"duplicated_member", R"({"applications": [{"name": "a", "name": "b"}]})",
     "applications[0]: the key \"name\" is given twice"},
    {"duplicated_client", R"({"sessions": {"WS": [], "WS": []}})",
     "sessions: the key \"WS\" is given twice"},
    {"duplicated_session_field",
     R"({"sessions": {"WS": [{"type": "app", "name": "x", "type": "server"}]}})",
     "sessions.WS[0]: the key \"type\" is given twice"},
    {"trailing_comma", "{\n  \"servers\": [\n    \"a\",\n  ]\n}", "line 4, column 3"},
    {"empty_file", "", "line 1, column 0"},
    {"ill_formed_utf8", "{\"servers\": [\"\xff\"]}", "line 1, column 15"},
    {"nul_byte", std::string("{\"servers\": [\"a\0b\"]}", 20), "line 1, column"},
    {"content_after", "{}\nx", "line 2, column"},
    {"deep_nesting", std::string(100, '['), "nested deeper than 32 levels"},
    {"name_not_a_string", R"({"applications": [{"name": 5}]})",
     "applications[0].name: a name must be a string"},
    {"blank_name", R"({"servers": ["ok", " "]})", "servers[1]: a name must not be empty"},
};

class BadFarmTest : public testing::TestWithParam<BadFarm> {};

TEST_P(BadFarmTest, IsRefusedWithItsPlace) {
  const BadFarm& c = GetParam();
  Farm farm;
  std::string error;
  EXPECT_FALSE(ParseFarm(c.json, farm, error));
  EXPECT_NE(error.find(c.place), std::string::npos) << error;

  // From a file, the reason starts with the file.
  test::TempDir dir;
  // The same bytes go through a real file, so the file reader must report the same place as the
  // string parser.
  const std::string path = dir.Write("farm.json", c.json);
  EXPECT_FALSE(LoadFarm(path, farm, error));
  // rfind with start 0 can only match at offset 0, so this is a "starts with" test. The variable
  // still held the reason from ParseFarm, which has no path in front, so LoadFarm must have
  // replaced it.
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(c.place), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Files, BadFarmTest, testing::ValuesIn(kBadFarms),
                         [](const testing::TestParamInfo<BadFarm>& param) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must differ, so a new row needs a unique name of that form.
                           return std::string(param.param.name);
                         });

const char kService[] = XMLENUM_TEST_SERVICE;

// A file that cannot be opened gives an empty string, which then fails the caller's check on the
// message.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(FarmProgram, ABadFarmFileExitsWithOneAndNamesIt) {
  test::TempDir dir;
  // This path is never written, so the program meets a file that does not exist.
  const std::string missing = dir.path() + "/missing.json";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.Write("overflow.json", R"({"servers":[1e999]})"), "line 1, column 17"},
      {dir.Write("twice.json", R"({"farms": [], "farms": []})"), "given twice"},
      {dir.Write("array.json", "[]"), "must be a JSON object"},
      {missing, "cannot be read"},
      {dir.path(), "is a directory, not a farm file"},
  };
  for (const auto& [farm, place] : cases) {
    test::Child program;
    const std::string log = dir.path() + "/stderr.txt";
    // Port 0 lets the system pick a free port, so a busy port cannot be the cause of the exit. The
    // log path is the same in each round, and the check at offset 0 needs every start to begin it
    // afresh.
    ASSERT_TRUE(program.Start({kService, "--farm", farm, "--listen", "127.0.0.1:0"}, log));
    int status = 0;
    ASSERT_TRUE(program.Wait(20s, &status)) << farm << " did not make it exit";
    // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is ruled out first.
    ASSERT_TRUE(WIFEXITED(status)) << farm << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << farm;
    const std::string message = ReadFile(log);
    EXPECT_EQ(message.rfind("xmlenum-directory: " + farm + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(place), std::string::npos) << message;
  }
}

// A name with a NUL is served (as "?"), and the warning about it shows the NUL
// escaped rather than ending there.
TEST(FarmProgram, TheWarningAboutANulNameIsWhole) {
  test::TempDir dir;
  const std::string farm = dir.Write(
      "nul.json", R"({"servers": ["A\u0000B"], "farms": [], "applications": [], "sessions": {}})");
  const std::string log = dir.path() + "/stderr.txt";
  test::Child program;
  ASSERT_TRUE(program.Start({kService, "--farm", farm, "--listen", "127.0.0.1:0"}, log));
  std::string line;
  // Waiting for this line lets start-up finish before the program is stopped, and the log is read
  // only after that.
  ASSERT_TRUE(program.WaitForLine("listening on", 20s, &line));
  program.Stop();
  const std::string message = ReadFile(log);
  // The expected text runs to the newline, so a message cut off at the NUL would not match.
  EXPECT_NE(message.find("xmlenum-directory: \"A\\u0000B\" has characters Windows-1252 cannot "
                         "hold; they are sent as \"?\"\n"),
            std::string::npos)
      << message;
}

// The default farm comes from the installed layout or from beside the program, never
// from the tree the program was built in.
TEST(FarmProgram, TheDefaultFarmIsFoundBesideTheProgram) {
  test::TempDir dir;
  const std::string program = dir.path() + "/bin/xmlenum-directory";
  dir.Write("bin/xmlenum-directory", "");
  // No farm file exists in the directory yet, so this shows the fallback path.
  const std::string fallback = DefaultFarmPath(program);
  EXPECT_EQ(fallback.find(XMLENUM_TEST_FARM), std::string::npos) << fallback;
  EXPECT_EQ(fallback.rfind('/', 0), 0u) << "an absolute installed path: " << fallback;

  dir.Write("bin/farm.json", "{}");
  EXPECT_EQ(DefaultFarmPath(program), dir.path() + "/bin/farm.json");
  // bin/farm.json is still there, so the next check proves that the share directory is preferred
  // over the program's own.
  dir.Write("share/xmlenum/farm.json", "{}");
  EXPECT_EQ(DefaultFarmPath(program), dir.path() + "/bin/../share/xmlenum/farm.json");
}

}  // namespace
}  // namespace xmlenum::directory

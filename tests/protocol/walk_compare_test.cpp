// The driver's answer walk against the reference walk: the same code, list and
// callbacks for every answer, whether it comes at once, one byte a receive or in
// random pieces; and the reference's own results where they were chosen on purpose.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/reference_walk.h"
#include "support/fakes.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {
namespace {

// Builds answers of every list class, cuts them into pieces and checks that the driver's walk and
// the plain reference walk end with equal outcomes. The builders wrap items in a complete
// document, the case table names the odd inputs, and Deliveries decides where each receive stops.
// Agreement alone would miss a mistake common to both walks, so a second test pins some of the
// reference's results to written-out values. The remaining tests use large answers to reach the
// list's size limit, failing allocations and the way the list grows.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
    "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n<TarvoProtocol version=\"1.1\">";

// The reference looks for SYSTEM, then TarvoProtocol after it, then the response element after
// that. The name inside the DOCTYPE stands before SYSTEM and does not count, so the opening root
// tag in the head is the one that satisfies the search.
std::string Doc(const std::string& inner) { return kHead + inner + "</TarvoProtocol>\r\n"; }

// The wrapper must be the response element the walk expects for the class; a body wrapped for
// another class fails, which one of the cases relies on.
std::string Servers(const std::string& items) {
  return Doc("<ResponseServerData>" + items + "</ResponseServerData>");
}
std::string Apps(const std::string& items) {
  return Doc("<ResponseAppData>" + items + "</ResponseAppData>");
}
std::string Farms(const std::string& items) {
  return Doc("<ResponseServerFarmData>" + items + "</ResponseServerFarmData>");
}
// Sessions use the same AppData items as applications, so the wrapper differs, and each item needs
// a DataType besides its InName.
std::string Sessions(const std::string& items) {
  return Doc("<ResponseDiscSessionData>" + items + "</ResponseDiscSessionData>");
}

// Every name ends in two references, ten bytes in the answer that decode to the two bytes "&A", so
// the list entry is eight bytes shorter than its source. With width 3 the first name is "S0xxx&A".
// The decoration goes into the opening tag only, and the Load element is text the walk must step
// over.
std::string ServerItems(int n, size_t width, const std::string& decorate = "") {
  std::string items;
  for (int i = 0; i < n; ++i)
    items += "<ServerName" + decorate + ">S" + std::to_string(i) + std::string(width, 'x') +
             "&amp;&#65;</ServerName><Load>" + std::to_string(i % 97) + "</Load>\r\n";
  return items;
}

// The run of n's is width % 13 + i % 5 long, so a width of 40 gives one to five of them, not
// forty. The changing lengths, and a Folder in every third item, make the buffer's end fall at
// different places within the items.
std::string AppItems(int n, size_t width) {
  std::string items;
  for (int i = 0; i < n; ++i)
    items += "<AppData><InName>App " + std::to_string(i) +
             std::string(width % 13 + static_cast<size_t>(i % 5), 'n') +
             "</InName><FName>F</FName>" + (i % 3 == 0 ? "<Folder>\\x</Folder>" : "") +
             "</AppData>";
  return items;
}

// Even items are "Server" and get the prefix 2, odd ones are "app" and get 1. The capital S also
// needs the comparison to ignore case. Item 0 becomes "2:Ses<0>" and item 1 becomes "1:Ses<1>".
std::string SessionItems(int n) {
  std::string items;
  for (int i = 0; i < n; ++i)
    items += std::string("<AppData><DataType value=\"") + (i % 2 ? "app" : "Server") +
             "\" /><InName>Ses&lt;" + std::to_string(i) + "&gt;</InName></AppData>";
  return items;
}

struct Case {
  const char* what;
  ListClass listClass;
  // A string with its own length, because some bodies hold a byte of 0; those are built with an
  // explicit count, as a plain literal would end at the NUL.
  std::string body;
};

// No expected results stand here: whatever the reference walk gives is the expectation, failures
// included. Sizes are chosen around the 4096-byte buffer, which takes 4095 bytes of text. The head
// is 119 bytes long, so after 3900 blanks the response element ends at byte 4039 and is found,
// while after 5000 blanks it lies out of reach of the first buffer and the call fails.
std::vector<Case> Cases() {
  return {
      // Names and their decoding.
      {"servers", ListServers,
       Servers("<ServerName>A</ServerName><ServerName> R&amp;D &#65;&#x42; </ServerName>")},
      {"entities in any case", ListServers,
       Servers("<ServerName>&AMP;&Lt;&gT;&apos;&QUOT;&amp;lt;</ServerName>")},
      {"numeric references", ListServers,
       Servers("<ServerName>&#321;&#x141;&#X4a;&#65x&#x4g1;&#x;x&#;y&#a</ServerName>")},
      {"references whose byte is 0", ListServers,
       Servers(
           "<ServerName>&#0;</ServerName><ServerName>x&#0;y</ServerName><ServerName>&#256;&#x100;"
           "&#x;&#;</ServerName><ServerName>&#x00;z&#512;</ServerName><ServerName>after</"
           "ServerName>")},
      {"references cut off by the name's end", ListServers,
       Servers("<ServerName>a&#65</ServerName><ServerName>b&#x41</ServerName><ServerName>c&am</"
               "ServerName>"
               "<ServerName>d&#</ServerName><ServerName>&</ServerName>")},
      {"bytes above 0x7F", ListServerFarms,
       Farms("<ServerFarmName>\xE9t\xE9 \x82\xA0</ServerFarmName>")},
      // Which occurrences of a tag name count.
      {"tags with blanks and attributes", ListServers,
       Servers("<ServerName >A</ServerName "
               "><ServerName\tid=\"1\">B</ServerName\r\n><ServerName\n\n>C</ServerName>")},
      {"names that do not count", ListServers,
       Servers("<ServerNameX>no</ServerNameX><ServerName/><ServerName <b>ServerName</b> ServerName"
               "<ServerName>yes</ServerName>")},
      {"a name in the text closes the item", ListServers,
       Servers("<ServerName>one ServerName> two</ServerName><ServerName>three</ServerName>")},
      {"name followed by blanks then '<'", ListServers,
       Servers("<ServerName  <ServerName>A</ServerName>")},
      {"item name inside longer names", ListApplications,
       Doc("<ResponseAppData><AppData><InName>A</InName></AppData><XAppData><InName>B</InName></"
           "XAppData>"
           "</ResponseAppData>")},
      {"empty server name", ListServers,
       Servers("<ServerName>A</ServerName><ServerName> \t </ServerName>")},
      {"server name without '>'", ListServers, Servers("<ServerName id=1/ServerName>")},
      // Applications and sessions.
      {"applications", ListApplications, Apps(AppItems(30, 7))},
      {"application without InName skipped", ListApplications,
       Apps("<AppData><Folder>f</Folder></AppData><AppData><InName>Second</InName></AppData>")},
      {"application without any InName after it", ListApplications,
       Apps("<AppData><InName>First</InName></AppData><AppData><Folder>f</Folder></AppData>")},
      {"InName running past its item", ListApplications,
       Apps("<AppData><InName>x</AppData><AppData>y</InName></AppData><AppData><InName>z</InName></"
            "AppData>")},
      {"empty InName", ListApplications, Apps("<AppData><InName></InName></AppData>")},
      {"sessions", ListDiscSessions, Sessions(SessionItems(40))},
      {"session DataType forms", ListDiscSessions,
       Sessions(
           "<AppData><DataType   VALUE=\"SERVER\" /><InName>S</InName></AppData><AppData><DataType "
           "value=\"Application\"></DataType><InName>A:1</InName></"
           "AppData><AppData><DataTypes><DataType"
           " value=\"app\"><InName>T</InName></AppData>")},
      {"session of type desktop", ListDiscSessions,
       Sessions("<AppData><DataType value=\"desktop\" /><InName>D</InName></AppData>")},
      {"session DataType behind a high byte", ListDiscSessions,
       Sessions("<AppData><DataType \xC3 value=\"app\" /><InName>D</InName></AppData>")},
      {"session without DataType", ListDiscSessions,
       Sessions("<AppData><InName>D</InName></AppData>")},
      {"session skipped without InName", ListDiscSessions,
       Sessions("<AppData><DataType value=\"app\"/></AppData><AppData><DataType value=\"app\"/>"
                "<InName>N</InName></AppData>")},
      // The answer's start and service errors.
      {"no items", ListServerFarms, Farms("")},
      {"empty body", ListApplications, ""},
      {"no DOCTYPE", ListServers,
       "<?xml version=\"1.0\"?>\r\n<TarvoProtocol><ResponseServerData><ServerName>A</ServerName>"
       "</ResponseServerData></TarvoProtocol>"},
      {"other class's element", ListServerFarms, Servers("<ServerName>A</ServerName>")},
      {"response element far in", ListServers,
       Doc(std::string(5000, ' ') +
           "<ResponseServerData><ServerName>A</ServerName></ResponseServerData>")},
      {"response element just inside the first buffer", ListServers,
       Doc(std::string(3900, ' ') +
           "<ResponseServerData><ServerName>A</ServerName></ResponseServerData>")},
      {"ErrorId", ListApplications, Doc("<ErrorId>version-mismatch</ErrorId>")},
      {"BrowserError after the response element", ListServers,
       Servers("<ServerName>A</ServerName>") + "<BrowserError>13</BrowserError><BrowserError>"},
      {"BrowserError 0", ListServers,
       Doc("<BrowserError>0</BrowserError><ResponseServerData><ServerName>A</ServerName></"
           "ResponseServerData>")},
      // Bytes of 0.
      {"NUL in a name", ListServers, Servers(std::string("<ServerName>a\0b</ServerName>", 27))},
      {"NUL before the response element", ListServers,
       std::string("\0", 1) + Servers("<ServerName>A</ServerName>")},
      {"NUL after the last item", ListServers,
       Servers(ServerItems(200, 3)) + std::string("\0tail", 5)},
      // Answers larger than the buffer.
      {"many servers", ListServers, Servers(ServerItems(700, 9))},
      {"many servers with attributes", ListServers, Servers(ServerItems(300, 20, " kind=\"a b\""))},
      {"many applications", ListApplications, Apps(AppItems(800, 11))},
      {"many sessions", ListDiscSessions, Sessions(SessionItems(500))},
      {"item almost as large as the buffer", ListServers,
       Servers("<ServerName>A</ServerName><ServerName>" + std::string(3900, 'b') +
               "</ServerName><ServerName>C</ServerName>")},
      {"item larger than the buffer", ListServers,
       Servers("<ServerName>A</ServerName><ServerName>" + std::string(5000, 'b') +
               "</ServerName>")},
      {"text larger than the buffer between items", ListServers,
       Servers("<ServerName>A</ServerName>" + std::string(6000, '.') +
               "<ServerName>B</ServerName>")},
      {"tags larger than the buffer between items", ListServerFarms,
       Farms("<ServerFarmName>A</ServerFarmName>" + std::string(2000, '>') +
             std::string(3000, '<') + "<ServerFarmName>B</ServerFarmName>")},
  };
}

// The pieces for each way of delivering: whole, one byte a receive, fixed sizes, and
// random cuts.
std::vector<std::pair<std::string, std::vector<std::string>>> Deliveries(const std::string& body) {
  // 4095 is the most one receive can put into an empty buffer, since a byte is kept for the NUL.
  // Larger pieces, such as the whole body, are therefore handed out over several receives.
  std::vector<std::pair<std::string, std::vector<std::string>>> out = {
      {"at once", Whole(body)},           {"one byte a receive", EveryN(body, 1)},
      {"7 bytes", EveryN(body, 7)},       {"300 bytes", EveryN(body, 300)},
      {"4095 bytes", EveryN(body, 4095)},
  };
  // Seeded with the body's length, so a failing round comes back with the same cuts on the next
  // run. The generator's numbers are fixed by the standard, and taking the remainder directly
  // avoids distributions, whose results differ between libraries.
  std::mt19937 random(static_cast<uint32_t>(body.size()));
  for (int round = 0; round < 4; ++round) {
    std::vector<size_t> cuts;
    // The first two rounds step 1 to 16 bytes and cut inside tags and references; the last two
    // step up to 700 and leave several items in a piece.
    const size_t most = round < 2 ? 16 : 700;
    // The added 1 keeps the loop moving when the remainder is 0. The first cut, at 0, yields no
    // piece because CutAt drops empty ones.
    for (size_t at = 0; at < body.size(); at += 1 + random() % most) cuts.push_back(at);
    out.emplace_back("random pieces " + std::to_string(round), CutAt(body, cuts));
  }
  return out;
}

TEST(WalkCompare, DriverMatchesTheReferenceHoweverTheAnswerArrives) {
  FakePlatform platform;
  for (const Case& c : Cases()) {
    for (const auto& [how, pieces] : Deliveries(c.body)) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << how);
      // Both walks must get the same pieces: the batch callback is made once a pass, so its count
      // depends on how the answer was cut and not just on its content.
      const WalkOutcome reference = ReferenceWalk(pieces, c.listClass);
      // DriverWalk adds 1000 to the callback count for each callback that got the wrong list
      // class, so this one comparison covers that as well. Callbacks made before a failure are
      // compared too.
      EXPECT_EQ(DriverWalk(pieces, c.listClass, platform.Get()), reference);
      // Checked after every delivery, as DriverWalk has released a successful list by now and a
      // failed walk must not leave one behind.
      EXPECT_EQ(platform.liveBlocks, 0);
    }
  }
}

// The NameList bytes of the names; the empty list is two NULs.
std::string L(std::initializer_list<std::string> names) {
  // Without this the empty list would come out as the single closing NUL.
  if (names.size() == 0) return std::string(2, '\0');
  std::string out;
  // Each name brings its own NUL and the return adds one more, so "A" and "B" give A, NUL, B, NUL,
  // NUL.
  for (const auto& n : names) out += n + '\0';
  return out + '\0';
}

TEST(WalkCompare, ReferenceResultsChosenOnPurpose) {
  // In the second row 321 is 0x141, whose low byte is "A"; the hexadecimal 4a is "J"; a decimal
  // reference ends at whatever follows its digits, so "&#65x" is "A" and swallows the x.
  // "&amp;lt;" becomes "&lt;" and stays so, because the scan goes on after the byte just written.
  // In the first row 256 and 0x100 have a low byte of 0 and remain text.
  const struct {
    const char* what;
    ListClass listClass;
    std::string body;
    uint32_t code;
    std::string list;
  } cases[] = {
      {"a reference whose byte is 0 stays text, later names are kept", ListServers,
       Servers("<ServerName>&#0;</ServerName><ServerName>x&#0;y</"
               "ServerName><ServerName>&#256;&#x100;&#x;"
               "&#;</ServerName><ServerName>after</ServerName>"),
       0, L({"&#0;", "x&#0;y", "&#256;&#x100;&#x;&#;", "after"})},
      {"other references decode", ListServers,
       Servers("<ServerName>&#321;&#X4a;&#65x&amp;lt;</ServerName>"), 0, L({"AJA&lt;"})},
      {"a body byte of 0 fails", ListServers,
       Servers(std::string("<ServerName>a\0b</ServerName>", 27)), ResultFailed, ""},
      {"a byte of 0 after the items fails too", ListServers,
       Servers("<ServerName>a</ServerName>") + std::string("\0", 1), ResultFailed, ""},
      {"an item larger than the buffer fails", ListServers,
       Servers("<ServerName>A</ServerName><ServerName>" + std::string(5000, 'b') + "</ServerName>"),
       ResultFailed, ""},
      {"the InName of a later item skips this one", ListApplications,
       Apps("<AppData><Folder>f</Folder></AppData><AppData><InName>Second</InName></AppData>"), 0,
       L({"Second"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One byte a receive makes items wait across passes, so the results are shown not to depend on
    // everything being in the buffer at once.
    for (const auto& pieces : {Whole(c.body), EveryN(c.body, 1)}) {
      const WalkOutcome outcome = ReferenceWalk(pieces, c.listClass);
      EXPECT_EQ(outcome.code, c.code);
      // A failed walk leaves the list empty even when names were gathered before the failure,
      // hence the empty strings in those rows.
      EXPECT_EQ(outcome.list, c.list);
    }
  }
}

// Names of one width filling the list to `used` bytes with one last name of `last`
// characters, some of them references.
std::string FullList(uint32_t used, size_t lastLength, bool lastHasReferences) {
  // With its tags such an item takes 4025 bytes, which still fits the buffer; a noticeably wider
  // name would fail as too large before the list limit is reached.
  const size_t width = 4000;
  std::string items;
  uint32_t filled = 0;
  // Each name costs its width and a NUL, 4001 bytes, and the loop stops before passing the
  // requested size. The list is filled exactly only when that size is a multiple of 4001, as the
  // caller makes it.
  for (int i = 0; filled + width + 1 <= used; ++i) {
    std::string name(width, 'n');
    // The number overwrites as many characters as it has digits, so names differ while the width
    // stays 4000.
    name.replace(0, std::to_string(i).size(), std::to_string(i));
    items += "<ServerName>" + name + "</ServerName>";
    filled += static_cast<uint32_t>(width + 1);
  }
  std::string last(lastLength, 'z');
  if (lastHasReferences)
    for (size_t i = 0; i + 5 <= lastLength; i += 10) last.replace(i, 5, "&amp;");
  // The references replace five characters with five, so the last name keeps its raw length and
  // shrinks only when decoded.
  items += "<ServerName>" + last + "</ServerName>";
  return Servers(items);
}

TEST(WalkCompare, TheListLimitCountsNamesBeforeDecoding) {
  constexpr uint32_t kLimit = 0xFFFFFF;
  // Rounded down to whole names: 4193 of them take 16776193 of the 16777215 bytes and leave 1022.
  // A last name of 1021 characters plus its NUL fills that exactly, and one of 1022 is a byte
  // over. With references the latter would decode to 614 characters and fit, yet it must fail,
  // because room is asked for before decoding.
  const uint32_t full = kLimit / 4001 * 4001;
  const struct {
    const char* what;
    size_t last;
    bool references;
    uint32_t code;
  } cases[] = {
      {"exactly at the limit", kLimit - full - 1, false, 0},
      {"one byte over", kLimit - full, false, ResultNoMemory},
      {"over before decoding, under after", kLimit - full, true, ResultNoMemory},
  };
  FakePlatform platform;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = FullList(full, c.last, c.references);
    const WalkOutcome reference = ReferenceWalk(Whole(body), ListServers);
    EXPECT_EQ(reference.code, c.code);
    if (c.code == 0) {
      // The limit covers the entries with their NULs; the NUL that closes the list comes on top.
      EXPECT_EQ(reference.list.size(), size_t{kLimit} + 1);
    }
    EXPECT_EQ(DriverWalk(Whole(body), ListServers, platform.Get()), reference);
    EXPECT_EQ(platform.liveBlocks, 0);
  }
}

TEST(WalkCompare, EveryAllocationFailureGives1001AndFreesTheList) {
  const std::string body = Apps(AppItems(3000, 40));
  // Cut into the same 999-byte pieces as the driver's runs below, or the callback counts could not
  // be equal.
  const WalkOutcome reference = ReferenceWalk(EveryN(body, 999), ListApplications);
  // Stops here if the answer does not walk cleanly, since the last round compares against this
  // outcome as the successful one.
  ASSERT_EQ(reference.code, 0u);
  // The loop has no end of its own: n moves the failure one allocation further each round, until
  // the walk finishes with fewer allocations than n and the failure was never reached.
  for (int32_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // A new platform each round starts the allocation count afresh, so n counts from the beginning
    // of the walk.
    FakePlatform platform;
    platform.failAllocationAt = n;
    const WalkOutcome outcome = DriverWalk(EveryN(body, 999), ListApplications, platform.Get());
    EXPECT_EQ(platform.liveBlocks, 0);
    if (platform.allocations < n) {
      EXPECT_EQ(outcome, reference);
      // Ending at n means the walk made n - 1 allocations, so this asks for at least two: the
      // first block and one growth.
      EXPECT_GT(n, 2) << "the list grows in steps, but it does grow";
      break;
    }
    // An assertion that leaves the test, because carrying on after a wrong code could keep the
    // open loop running.
    ASSERT_EQ(outcome.code, uint32_t{ResultNoMemory});
    // With 3000 entries, growth by the entry would take thousands of rounds; the bound stops that
    // early.
    ASSERT_LT(n, 40) << "the list grows one entry at a time";
  }
}

TEST(WalkCompare, TheListGrowsInStepsNotByTheEntry) {
  // Appending stays amortised constant even where every growth copies the list.
  const std::string body = Servers(ServerItems(20000, 2));
  FakePlatform platform;
  const WalkOutcome outcome = DriverWalk(Whole(body), ListServers, platform.Get());
  // The allocation count below says something only about a walk that went through the whole
  // answer, so a mismatch ends the test.
  ASSERT_EQ(outcome, ReferenceWalk(Whole(body), ListServers));
  // The 20000 entries take just under 209000 bytes, so fewer than 12 allocations means each growth
  // makes room for a great many entries.
  EXPECT_LT(platform.allocations, 12);
  EXPECT_EQ(platform.liveBlocks, 0);
}

}  // namespace
}  // namespace xmlenum::test

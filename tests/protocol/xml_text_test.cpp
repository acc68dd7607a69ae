// The XML text routines: declarations, escaping, decoding, tag search, trimming and
// the NameList builder, with inputs in exactly sized blocks.
#include "protocol/xml_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/requests.h"
#include "protocol/text_support.h"
#include "support/fakes.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {
namespace {

// ---- WriteXmlDeclaration ------------------------------------------------------

struct DeclarationCase {
  uint32_t codePage;
  const char* expected;
};

const DeclarationCase kDeclarations[] = {
    {1252, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"},
    {932, "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\r\n"},
    {936, "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n"},
    {949, "<?xml version=\"1.0\" encoding=\"ks_c_5601\"?>\r\n"},
    {950, "<?xml version=\"1.0\" encoding=\"big5\"?>\r\n"},
    {0, "<?xml version=\"1.0\"?>\r\n"},
    {1, "<?xml version=\"1.0\"?>\r\n"},
    {2, "<?xml version=\"1.0\" encoding=\"cp2\"?>\r\n"},
    {850, "<?xml version=\"1.0\" encoding=\"cp850\"?>\r\n"},
    {999, "<?xml version=\"1.0\" encoding=\"cp999\"?>\r\n"},
    {1000, "<?xml version=\"1.0\" encoding=\"Windows-1000\"?>\r\n"},
    {1250, "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\r\n"},
    {65001, "<?xml version=\"1.0\" encoding=\"Windows-65001\"?>\r\n"},
    // Ten digits: 53 characters and the NUL fill the 54 bytes exactly.
    {4294967295u, "<?xml version=\"1.0\" encoding=\"Windows-4294967295\"?>\r\n"},
};

TEST(WriteXmlDeclaration, OneDeclarationPerCodePageWithinFiftyFourBytes) {
  FakePlatform platform;
  for (const auto& c : kDeclarations) {
    SCOPED_TRACE(c.codePage);
    platform.codePage = c.codePage;
    HeapText out = ExactBlock(kDeclarationRoom);
    const int n = WriteXmlDeclaration(out.get(), platform.Get());
    EXPECT_EQ(std::string(out.get()), c.expected);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
  }
}

// ---- EscapeXmlText ------------------------------------------------------------

struct EscapeCase {
  uint32_t codePage;
  std::string source;
  std::string expected;
};

const EscapeCase kEscapes[] = {
    {1252, "a b", "a&#32;b"},
    {1252, "\t\r\n\v\f", "&#9;&#13;&#10;&#11;&#12;"},
    {1252, "&'\"<>", "&amp;&apos;&quot;&lt;&gt;"},
    {1252, "plain-Name_1.2", "plain-Name_1.2"},
    {1252, "\x82\xA0", "\x82\xA0"},  // no double-byte handling
    {1252, "\xA0", "\xA0"},          // 0xA0 is not whitespace
    {850, "\x82<", "\x82&lt;"},
    {932, "\x82\xA0", "\x82\xA0"},  // lead and trail copied together
    {932, "\x81\x40\x9F\xFC\xE0\x80", "\x81\x40\x9F\xFC\xE0\x80"},
    {932, "\x82<", "&lt;"},  // lead dropped, "<" escaped on its own
    {932, "\x82&", "&amp;"},
    {932, "\x82 ", "&#32;"},
    {932, "\x82\x7F", "\x7F"},              // 0x7F is no trail byte
    {932, "a\x82", "a"},                    // lead at the very end
    {932, "\x82\x82\xA0", "\x82\x82\xA0"},  // a lead byte is also a trail byte
    {932, "\xF0<", "\xF0&lt;"},             // 0xF0 is not a lead byte
    {932, "\x82<\x82\x41", "&lt;\x82\x41"},
};

TEST(EscapeXmlText, EscapesByCodePageWithinSixBytesPerByte) {
  FakePlatform platform;
  for (const auto& c : kEscapes) {
    SCOPED_TRACE(c.expected);
    platform.codePage = c.codePage;
    HeapText source = ExactText(c.source);
    HeapText out = ExactBlock(6 * c.source.size());
    const size_t n = EscapeXmlText(source.get(), out.get(), platform.Get());
    EXPECT_EQ(std::string(out.get(), n), c.expected);
  }
}

TEST(EscapeXmlText, BoundedVariantRefusesWhatDoesNotFitAndStaysInsideTheRoom) {
  FakePlatform platform;
  const std::string source = "R&D x";  // escapes to "R&amp;D&#32;x", 13 bytes
  HeapText text = ExactText(source);
  for (size_t room = 0; room <= 14; ++room) {
    SCOPED_TRACE(room);
    HeapText out = ExactBlock(room);
    const size_t n = EscapeXmlTextBounded(text.get(), out.get(), room, platform.Get());
    if (room >= 13) {
      EXPECT_EQ(std::string(out.get(), n), "R&amp;D&#32;x");
    } else {
      EXPECT_EQ(n, kEscapeNoRoom);
    }
  }
}

// ---- UnescapeXmlText ----------------------------------------------------------

struct UnescapeCase {
  std::string text;
  std::string expected;
};

const UnescapeCase kUnescapes[] = {
    {"A&amp;B", "A&B"},
    {"&AMP;", "&"},
    {"&Lt;&GT;&apos;&QuOt;", "<>'\""},
    {"&#X41;", "A"},
    {"&#x41;", "A"},
    {"&#65;", "A"},
    {"&#321;", "A"},  // only the low 8 bits remain
    {"&#x141;", "A"},
    {"&#x4g1;", "\x01"},  // a non-digit shifts but adds nothing
    {"&#65x", "A"},       // the character after the digits is consumed
    {"&foo;", "&foo;"},
    {"&amp;lt;", "&lt;"},  // a produced "&" starts no reference
    {"&&amp;", "&&"},
    // A byte of 0 would end the name: such references stay text.
    {"a&#0;b", "a&#0;b"},
    {"&#256;&#x100;&#x00;", "&#256;&#x100;&#x00;"},
    {"&#;x", "&#;x"},
    {"x&#x;", "x&#x;"},
    {"&#0;&amp;", "&#0;&"},
    // Cut off by the terminator: left as they are.
    {"&", "&"},
    {"&am", "&am"},
    {"&#", "&#"},
    {"&#6", "&#6"},
    {"a&#65", "a&#65"},
    {"&#x", "&#x"},
    {"&#x4", "&#x4"},
    {"&#x41", "&#x41"},
    {"&#65;&#x4", "A&#x4"},
    {"&amp;&#", "&&#"},
};

TEST(UnescapeXmlText, DecodesEveryReferenceFormAndNeverPassesTheTerminator) {
  for (const auto& c : kUnescapes) {
    SCOPED_TRACE(c.text);
    HeapText text = ExactText(c.text);
    UnescapeXmlText(text.get());
    EXPECT_EQ(std::string(text.get()), c.expected);
  }
}

// ---- FindBodyElement ----------------------------------------------------------

TEST(FindBodyElement, NeedsTheDoctypeKeywordAndTheRootBeforeTheElement) {
  const struct {
    const char* text;
    long offset;  // of the result, -1 for null
  } cases[] = {
      {"<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\"><TarvoProtocol><ResponseX>", 68},
      {"<TarvoProtocol><ResponseX>", -1},          // no SYSTEM
      {"SYSTEM <ResponseX>", -1},                  // no root after it
      {"<ResponseX> SYSTEM <TarvoProtocol>", -1},  // element before them
      {"SYSTEM TarvoProtocol ResponseX", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HeapText text = ExactText(c.text);
    const char* found = FindBodyElement(text.get(), "ResponseX");
    EXPECT_EQ(found == nullptr ? -1 : found - text.get(), c.offset);
  }
}

// ---- FindTag ------------------------------------------------------------------

struct FindTagCase {
  const char* text;
  const char* name;
  long result;  // offset of the result, -1 for null
  long cursor;  // offset of the moved cursor, -1 for null
};

const FindTagCase kFindTags[] = {
    {"<ServerName>a</ServerName>", "ServerName", 11, 15},
    {"<ServerName  >a</ServerName>", "ServerName", 11, 17},
    {"<ServerName id=\"1\">a</ServerName>", "ServerName", 11, 22},
    {"<ServerName\r\n>a</ServerName >", "ServerName", 11, 17},
    {"<ServerNameX>a</ServerNameX>", "ServerName", -1, -1},  // longer name
    {"<ServerName/>", "ServerName", -1, -1},                 // empty-element tag
    {"<ServerName <b>", "ServerName", -1, -1},               // blank, then "<"
    {"<ServerName a<b>", "ServerName", -1, -1},              // "<" before any ">"
    {"<ServerName a", "ServerName", -1, -1},                 // no ">" before the end
    {"<ServerName   ", "ServerName", -1, -1},
    {"ServerName", "ServerName", -1, -1},  // the end right after it
    {"<ServerNameX>1</ServerNameX><ServerName>2</ServerName>", "ServerName", 39, 43},
    {"<ServerName>only", "ServerName", 11, -1},         // no closing tag yet
    {"<ResponseAppData><AppData>", "AppData", 16, 18},  // a longer name ending in it
};

TEST(FindTag, QualifiesOnlyNamesFollowedByTheEndOfATag) {
  for (const auto& c : kFindTags) {
    SCOPED_TRACE(c.text);
    HeapText text = ExactText(c.text);
    const char* cursor = text.get();
    const char* r = FindTag(cursor, c.name);
    EXPECT_EQ(r == nullptr ? -1 : r - text.get(), c.result);
    EXPECT_EQ(cursor == nullptr ? -1 : cursor - text.get(), c.cursor);
  }
}

TEST(FindTag, FromTheCursorTheClosingTagComesFirst) {
  HeapText text = ExactText("<ServerName>a</ServerName><ServerName>b</ServerName>");
  const char* cursor = text.get();
  ASSERT_NE(FindTag(cursor, "ServerName"), nullptr);
  const char* closing = cursor;
  const char* r = FindTag(cursor, "ServerName");
  EXPECT_EQ(r, closing + std::strlen("ServerName"));
  EXPECT_EQ(cursor - text.get(), 27);  // the next opening tag
}

// ---- GetElementText -----------------------------------------------------------

TEST(GetElementText, TrimsTheTextBetweenTheTags) {
  const struct {
    const char* text;
    const char* expected;  // null for no text
  } cases[] = {
      {"<A>  x y  </A>", "x y"},
      {"<A>x</A>", "x"},
      {"<A b=\"c\"> v </A>", "v"},
      {"<A>\r\n\tname\r\n</A>", "name"},
      {"<A>   </A>", nullptr},
      {"<A></A>", nullptr},
      {"<A>\t</A>", nullptr},
      {"<A><B/></A>", "<B/>"},  // markup inside is text to this routine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HeapText text = ExactText(c.text);
    const char* cursor = text.get();
    const char* start = FindTag(cursor, "A");
    ASSERT_NE(start, nullptr);
    ASSERT_NE(cursor, nullptr);
    size_t length = 0;
    const char* t = GetElementText(start, cursor, &length);
    if (c.expected == nullptr) {
      EXPECT_EQ(t, nullptr);
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(std::string(t, length), c.expected);
    }
  }
}

TEST(GetElementText, NoTagEndBeforeTheEndGivesNothing) {
  HeapText text = ExactText("abc</A>");
  size_t length = 0;
  EXPECT_EQ(GetElementText(text.get(), text.get() + 5, &length), nullptr);  // no ">"
  EXPECT_EQ(GetElementText(text.get() + 5, text.get() + 5, &length), nullptr);
  HeapText open = ExactText(">abc");
  EXPECT_EQ(GetElementText(open.get(), open.get() + 4, &length), nullptr);  // no "<"
}

}  // namespace
}  // namespace xmlenum::test

// The text toolbox every subsystem shares: the standard conversions' number rules,
// case-blind prefixes within a length, the bounded builder, and the code page text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/code_page.h"
#include "platform/text.h"

namespace xmlenum::test {
namespace {

struct NumberCase {
  const char* text;
  int base;
  size_t digits;
  size_t end;
  uint32_t wrapped;    // atoi-style, sign applied, modulo 2^32
  uint64_t unsigned_;  // strtoull's answer
};

// Each row agrees with the C library's strtoull, checked below as well.
const NumberCase kNumbers[] = {
    {"42", 10, 2, 2, 42, 42},
    {" \t\n+17x", 10, 2, 6, 17, 17},
    {"-5", 10, 1, 2, 0xFFFFFFFBu, 0xFFFFFFFFFFFFFFFBull},
    {"4294967377", 10, 10, 10, 81, 4294967377ull},
    {"99999999999999999999999", 10, 23, 23, 4135583743u, UINT64_MAX},
    {"", 10, 0, 0, 0, 0},
    {"-", 10, 0, 0, 0, 0},
    {" x1", 10, 0, 0, 0, 0},
    {"1a", 16, 2, 2, 26, 26},
    {"0x1F;", 16, 2, 4, 31, 31},
    {"0X", 16, 1, 1, 0, 0},
    {"0xg", 16, 1, 1, 0, 0},
    {"-ff", 16, 2, 3, 0xFFFFFF01u, 0xFFFFFFFFFFFFFF01ull},
    {"\xb5"
     "1",
     10, 0, 0, 0, 0},  // bytes above 0x7F are never white space
};

TEST(TextToolbox, NumbersReadAsTheStandardConversionsReadThem) {
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.text);
    const ScannedNumber n = ScanNumber(c.text, kToNul, c.base);
    EXPECT_EQ(n.digits, c.digits);
    EXPECT_EQ(n.end, c.end);
    EXPECT_EQ(WrappedValue(n), c.wrapped);
    EXPECT_EQ(UnsignedValue(n), c.unsigned_);
#ifdef _WIN32
    // msvcrt's conversions take nothing of "0x" with no hex digit after it, where
    // the standard takes the 0; ScanNumber follows the standard.
    if (c.base == 16 && n.digits == 1 && (c.text[1] == 'x' || c.text[1] == 'X')) continue;
#endif
    char* stop = nullptr;
    const unsigned long long library = std::strtoull(c.text, &stop, c.base);
    EXPECT_EQ(UnsignedValue(n), library);
    EXPECT_EQ(n.digits == 0, stop == c.text);
  }
}

TEST(TextToolbox, ScansStayWithinTheLengthGiven) {
  // The length cuts a number, a prefix and white space; a block of exactly the length
  // shows any read past it.
  char* block = static_cast<char*>(std::malloc(3));
  std::memcpy(block, "123", 3);
  EXPECT_EQ(WrappedValue(ScanNumber(block, 3, 10)), 123u);
  EXPECT_EQ(WrappedValue(ScanNumber(block, 2, 10)), 12u);
  EXPECT_TRUE(StartsWithNoCase(block, 3, "123"));
  EXPECT_FALSE(StartsWithNoCase(block, 2, "123"));
  std::memcpy(block, "0x1", 3);
  EXPECT_EQ(ScanNumber(block, 2, 16).end, 1u) << "no hex digit after the prefix within 2";
  std::free(block);

  EXPECT_TRUE(StartsWithNoCase("Content-LENGTH: 3", "content-length"));
  EXPECT_FALSE(StartsWithNoCase("Content", "content-length"));
  EXPECT_TRUE(EqualsNoCase("CLOSE", 5, "close"));
  EXPECT_FALSE(EqualsNoCase("closed", 6, "close"));
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('G'), -1);
  for (char c : std::string(" \t\n\v\f\r")) EXPECT_TRUE(IsSpace(c));
  EXPECT_FALSE(IsSpace('\xa0'));
}

TEST(TextToolbox, BuilderNeverWritesPastItsSizeAndStopsAtTheFirstMiss) {
  char* block = static_cast<char*>(std::malloc(8));
  TextBuilder b(block, 8);
  EXPECT_TRUE(b.Append("abc"));
  EXPECT_TRUE(b.AppendDecimal(4294967295u) == false);
  EXPECT_FALSE(b.Append("d")) << "nothing after a piece that did not fit";
  EXPECT_EQ(b.used, 3u);
  EXPECT_FALSE(b.Terminate());
  std::free(block);

  char exact[6];
  TextBuilder full(exact, sizeof exact);
  EXPECT_TRUE(full.Append("ab:"));
  EXPECT_TRUE(full.AppendDecimal(80));
  EXPECT_TRUE(full.Terminate());
  EXPECT_STREQ(exact, "ab:80");
  EXPECT_TRUE(full.Append('x')) << "the NUL is not counted: the last byte may still be used";
  EXPECT_FALSE(full.Terminate());
}

TEST(TextToolbox, CodePageTextNamesA32BitNumberOrNothing) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t codePage;
  } cases[] = {
      {"932", true, 932},       {"0", true, 0},
      {" +1252", true, 1252},   {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"-5", false, 0},
      {"12x", false, 0},        {"932 ", false, 0},
      {"", false, 0},           {" ", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    uint32_t codePage = 7;
    EXPECT_EQ(ParseCodePageText(c.text, &codePage), c.ok);
    EXPECT_EQ(codePage, c.ok ? c.codePage : 7u);
  }
}

}  // namespace
}  // namespace xmlenum::test

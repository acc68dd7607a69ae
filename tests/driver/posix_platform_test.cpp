// The platform table over POSIX services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/fakes.h"

namespace xmlenum::test {
namespace {

// Sets or unsets XMLENUM_ACP for the life of the object and then restores what was there. The
// environment belongs to the whole process, so a value left behind would reach later tests in the
// same run.
class ScopedCodePage {
 public:
  // A null value unsets the variable, while "" sets it to an empty text. The old value is copied
  // into a string before the change, because setenv and unsetenv may invalidate the pointer getenv
  // returned.
  explicit ScopedCodePage(const char* value) {
    if (const char* old = std::getenv("XMLENUM_ACP")) saved_ = old, had_ = true;
    if (value != nullptr)
      setenv("XMLENUM_ACP", value, 1);
    else
      unsetenv("XMLENUM_ACP");
  }
  ~ScopedCodePage() {
    if (had_)
      setenv("XMLENUM_ACP", saved_.c_str(), 1);
    else
      unsetenv("XMLENUM_ACP");
  }

 private:
  std::string saved_;
  // Tells a variable that was unset from one that was set but empty; saved_ is empty in both
  // cases.
  bool had_ = false;
};

TEST(PosixPlatform, CodePageComesFromTheEnvironment) {
  const Platform& p = DefaultPlatform();
  struct Case {
    const char* value;
    uint32_t codePage;
  } cases[] = {{nullptr, 1252}, {"", 1252}, {"932", 932}, {"0", 0}, {"12x", 1252}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // The scope must outlive the call below, since the variable is read when AnsiCodePage is
    // called and not once for the process: the same table answers differently from case to case.
    ScopedCodePage scope(c.value);
    EXPECT_EQ(p.AnsiCodePage(), c.codePage);
  }
}

TEST(PosixPlatform, UpperCasesByCodePage) {
  const Platform& p = DefaultPlatform();
  {
    ScopedCodePage scope("1252");
    char text[] = "srv-\xe9t\xe9:81 \xf7\xff\x9a";
    p.UpperCase(text);
    // In this page 0xE9 becomes 0xC9, 0xFF becomes 0x9F and 0x9A becomes 0x8A, so no single offset
    // serves for every letter. 0xF7 is the division sign and has no upper case.
    EXPECT_STREQ(text, "SRV-\xc9T\xc9:81 \xf7\x9f\x8a");
  }
  {
    ScopedCodePage scope("932");
    char text[] = "srv\x82\xa0z";  // a double-byte character stays as it is
    p.UpperCase(text);
    EXPECT_STREQ(text, "SRV\x82\xa0Z");
  }
  {
    // A trail byte with the value of "a" is part of its character, as the system
    // upper-cases; a lead byte at the end leaves nothing after it to skip.
    ScopedCodePage scope("932");
    // The literal is split because a hex escape takes every hex digit that follows: "\x61b" would
    // be read as one escape, not as "a" and "b".
    char text[] =
        "a\x83\x61"
        "b\x81";
    p.UpperCase(text);
    EXPECT_STREQ(text,
                 "A\x83\x61"
                 "B\x81");
  }
}

TEST(PosixPlatform, ConvertsAndLooksUpAddresses) {
  const Platform& p = DefaultPlatform();
  EXPECT_EQ(p.DottedToAddress("10.1.2.3"), Ipv4("10.1.2.3"));
  EXPECT_EQ(p.DottedToAddress("srv1"), kAddressNone);
  // This address has the same bits as kAddressNone, so a caller cannot tell it from a failed
  // conversion.
  EXPECT_EQ(p.DottedToAddress("255.255.255.255"), kAddressNone);
  uint32_t found[4] = {};
  ASSERT_GE(p.LookUpHost("localhost", found, 4), 1);
  EXPECT_EQ(found[0] & 0xFF, 127u);  // 127.x.x.x in network order
  // The .invalid domain is reserved and never resolves, so the lookup has to store nothing and
  // answer 0.
  EXPECT_EQ(p.LookUpHost("no-such-host.invalid", found, 4), 0);
  OsVersion v{};
  ASSERT_NE(p.GetVersion(&v), 0);
  // The version is readable, but it must not be the one combination that Open takes for Windows
  // 95, which would bring in the second connect.
  EXPECT_FALSE(v.platformId == 1 && v.major == 4 && v.minor == 0);
}

// The forms a server list may hold: shortened, octal and hexadecimal numbers, and
// text after white space; anything else, and the all-ones address, is none.
TEST(PosixPlatform, ConvertsEveryFormOfDottedText) {
  const Platform& p = DefaultPlatform();
  const struct {
    const char* text;
    const char* address;  // null: kAddressNone
  } kCases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"127.1", "127.0.0.1"},
      {"10.1.65535", "10.1.255.255"},
      {"0x7f.1", "127.0.0.1"},
      {"017.0.0.1", "15.0.0.1"},
      {"4294967294", "255.255.255.254"},
      {"1.2.3.4 tail", "1.2.3.4"},
      {"1.2.3.4\tx", "1.2.3.4"},
      {"10.1.65536", nullptr},
      {"08.1.2.3", nullptr},
      {"256.1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4x", nullptr},
      {" 1.2.3.4", nullptr},
      {"-1", nullptr},
      {"255.255.255.255", nullptr},
      {"", nullptr},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(p.DottedToAddress(c.text), c.address != nullptr ? Ipv4(c.address) : kAddressNone)
        << '"' << c.text << '"';
}

}  // namespace
}  // namespace xmlenum::test

// The ServerAddress element of a negotiation answer: classification, the address and
// port it yields, the resolver and host-name calls, and the text left as it was.
#include "selection/server_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "support/fakes.h"

namespace xmlenum::test {
namespace {

// Filling the record with this non-zero byte lets the tests tell a record that was never written
// from one that was cleared to zero.
constexpr uint8_t kUntouched = 0xA5;

// One answer text and what parsing it must give. The type and the lookup count are compared for
// failing cases too, while the port counts only when an address is expected.
struct ParseCase {
  const char* name;
  const char* text;  // as it stands after "ResponseProtocol"
  bool ok;
  int32_t type;
  const char* address;  // expected dotted address, or null when the record stays untouched
  uint16_t port;
  // Exact number of resolver calls. It is 0 for a dotted host even under dns-port, and 1 for a
  // name that is unknown or resolves to a rejected address.
  int lookups;
};

// Every case runs with 80 as the default port, which a missing port or port 0 falls back to. Only
// the low 16 bits of a port count: 65617 is 65536 + 81, so 81 is expected. A failing case can
// still report a type: srv1.2nd has a digit after its last dot, so it is classed as AddressDot and
// fails without a lookup.
const ParseCase kParseCases[] = {
    {"no_change_empty_element",
     "><ServerAddress addresstype=\"no-change\" /></ResponseProtocol></TarvoProtocol>", true,
     AddressNoChange, nullptr, 0, 0},
    {"no_change_capitals", "><ServerAddress addresstype=\"NO-CHANGE\"></ServerAddress>", true,
     AddressNoChange, nullptr, 0, 0},
    {"dot_with_port", "><ServerAddress addresstype=\"dot-port\">10.1.2.3:443</ServerAddress>", true,
     AddressDot, "10.1.2.3", 443, 0},
    {"dot_without_port", "><ServerAddress addresstype=\"dot-port\">10.1.2.3</ServerAddress>", true,
     AddressDot, "10.1.2.3", 80, 0},
    {"dot_port_zero", "><ServerAddress addresstype=\"dot-port\">10.1.2.3:0</ServerAddress>", true,
     AddressDot, "10.1.2.3", 80, 0},
    {"dot_port_low_16_bits",
     "><ServerAddress addresstype=\"dot-port\">10.1.2.3:65617</ServerAddress>", true, AddressDot,
     "10.1.2.3", 81, 0},
    {"dot_ended_by_white_space",
     "><ServerAddress addresstype=\"Dot-Port\">\r\n  10.9.8.7:8080 \r\n</ServerAddress>", true,
     AddressDot, "10.9.8.7", 8080, 0},
    {"dns_with_numeric_host_is_dotted",
     "><ServerAddress addresstype=\"dns-port\">10.0.0.5</ServerAddress>", true, AddressDot,
     "10.0.0.5", 80, 0},
    {"dns_digit_after_last_dot_not_an_address",
     "><ServerAddress addresstype=\"dns-port\">srv1.2nd</ServerAddress>", false, AddressDot,
     nullptr, 0, 0},
    {"dns_name_first_address",
     "><ServerAddress addresstype=\"dns-port\">farm.example.test:8443</ServerAddress>", true,
     AddressDns, "192.0.2.7", 8443, 1},
    {"dns_name_unknown", "><ServerAddress addresstype=\"dns-port\">nowhere.test</ServerAddress>",
     false, AddressDns, nullptr, 0, 1},
    {"dot_all_ones_rejected",
     "><ServerAddress addresstype=\"dot-port\">255.255.255.255</ServerAddress>", false, AddressDot,
     nullptr, 0, 0},
    {"dot_all_zeros_rejected",
     "><ServerAddress addresstype=\"dot-port\">0.0.0.0:9000</ServerAddress>", false, AddressDot,
     nullptr, 0, 0},
    {"dns_name_of_all_zeros_rejected",
     "><ServerAddress addresstype=\"dns-port\">zero.example.test</ServerAddress>", false,
     AddressDns, nullptr, 0, 1},
    {"unknown_type", "><ServerAddress addresstype=\"ipv6\">::1</ServerAddress>", false, AddressNone,
     nullptr, 0, 0},
    {"no_element", "><Other addresstype=\"dot-port\">10.1.2.3</Other>", false, AddressNone, nullptr,
     0, 0},
    {"no_attribute", "><ServerAddress type=\"dot-port\">10.1.2.3</ServerAddress>", false,
     AddressNone, nullptr, 0, 0},
    {"no_tag_end", "><ServerAddress addresstype=\"dot-port\"", false, AddressDot, nullptr, 0, 0},
    {"only_white_space_after_tag", "><ServerAddress addresstype=\"dot-port\">  \r\n", false,
     AddressDot, nullptr, 0, 0},
    {"content_ends_with_text", "><ServerAddress addresstype=\"dot-port\">10.1.2.3:443", false,
     AddressDot, nullptr, 0, 0},
    {"empty_dot_content", "><ServerAddress addresstype=\"dot-port\"></ServerAddress>", false,
     AddressDot, nullptr, 0, 0},
    {"empty_dns_content", "><ServerAddress addresstype=\"dns-port\" /></ResponseProtocol>", false,
     AddressDns, nullptr, 0, 0},
    {"dns_port_without_host", "><ServerAddress addresstype=\"dns-port\">:443</ServerAddress>",
     false, AddressDns, nullptr, 0, 0},
};

// GoogleTest finds this overload through the namespace of ParseCase and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each case, so the recorded lookups and socket calls start
// empty and can be compared as exact counts.
class ParseServerAddressTest : public ::testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override {
    // Two addresses, so that dns_name_first_address proves the first one is taken.
    host.platform.hosts["farm.example.test"] = {"192.0.2.7", "192.0.2.8"};
    // This name resolves, so its case fails because of the address found and not because of the
    // lookup.
    host.platform.hosts["zero.example.test"] = {"0.0.0.0"};
    std::memset(&record, kUntouched, sizeof record);
    std::memset(&current, 0, sizeof current);
  }
  FakeHost host;
  ResolvedAddress record;
  ResolvedAddress current;
};

TEST_P(ParseServerAddressTest, Classifies) {
  const ParseCase& c = GetParam();
  // Exactly sized, so that a read past the NUL shows under AddressSanitizer.
  const size_t size = std::strlen(c.text) + 1;
  // The parser takes a writable buffer, so it gets a heap copy and not the string literal of the
  // case.
  char* text = static_cast<char*>(std::malloc(size));
  std::memcpy(text, c.text, size);
  int32_t type = 99;

  // The 80 is the default port and the 0 is a clear SubmitFlag, which is why no socket call may be
  // recorded below.
  const bool ok = ParseServerAddress(text, &type, &record, 80, 0, current, host.services);

  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(type, c.type);
  // On failure the text is not compared, so these cases promise nothing about its contents then.
  if (c.ok) {
    EXPECT_STREQ(text, c.text) << "the text is put back on success";
  }
  std::free(text);
  EXPECT_EQ(static_cast<int>(host.platform.lookups.size()), c.lookups);
  for (const std::string& asked : host.platform.lookups) EXPECT_FALSE(asked.empty());
  if (c.address != nullptr) {
    EXPECT_EQ(record.family, kFamilyIpv4);
    EXPECT_EQ(PortOf(record), c.port);
    EXPECT_EQ(AddressOf(record), Ipv4(c.address));
    // The record began as 0xA5 bytes, so zeros here show that the parser cleared the tail itself.
    for (uint8_t b : record.zero) EXPECT_EQ(b, 0);
  } else if (c.ok) {
    // Only successful no-change cases get here. The whole object is compared byte by byte, so a
    // write to any field shows; after a failed parse the record is not examined.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof record; ++i) EXPECT_EQ(bytes[i], kUntouched) << i;
  }
  EXPECT_TRUE(host.sockets.calls.empty()) << "no host call without SubmitFlag";
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, ParseServerAddressTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct SubmitCase {
  const char* name;
  const char* content;
  const char* type;
  int32_t hostNameCheck;
  uint32_t submitFlag;
  const char* submitted;  // null: nothing handed to slot 39
  // Expected calls of the host-name check. It is 1 even when nothing is submitted afterwards, and
  // 0 only with the flag clear.
  int slot40Calls;
};

const SubmitCase kSubmitCases[] = {
    {"same_dotted_not_submitted", "10.0.0.1:81", "dot-port", 0, 1, nullptr, 1},
    {"other_dotted_submitted_without_port", "10.0.0.2:81", "dot-port", 0, 1, "10.0.0.2", 1},
    {"dns_always_submitted", "farm.example.test:81", "dns-port", 0, 1, "farm.example.test", 1},
    {"check_nonzero_nothing_submitted", "10.0.0.2", "dot-port", 1, 1, nullptr, 1},
    {"flag_clear_no_host_calls", "farm.example.test", "dns-port", 0, 0, nullptr, 0},
};

void PrintTo(const SubmitCase& c, std::ostream* os) { *os << c.name; }

class SubmitFlagTest : public ::testing::TestWithParam<SubmitCase> {};

TEST_P(SubmitFlagTest, HandsTheHostNameOver) {
  const SubmitCase& c = GetParam();
  FakeHost host;
  host.platform.hosts["farm.example.test"] = {"192.0.2.7"};
  host.sockets.hostNameCheck = c.hostNameCheck;
  ResolvedAddress current{};
  current.family = kFamilyIpv4;
  // Matches no port in the cases, so a comparison that included the port would make the first case
  // submit.
  SetPort(current, 9999);
  SetAddress(current, Ipv4("10.0.0.1"));
  std::string text = std::string("><ServerAddress addresstype=\"") + c.type + "\">" + c.content +
                     "</ServerAddress></ResponseProtocol>";
  // Taken before the call because the parser works on the buffer of text itself.
  const std::string before = text;
  ResolvedAddress record{};
  int32_t type = -1;

  // Parsing succeeds in every case here, whether or not a name is submitted.
  ASSERT_TRUE(
      ParseServerAddress(&text[0], &type, &record, 80, c.submitFlag, current, host.services));

  EXPECT_EQ(text, before);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotHostNameCheck), c.slot40Calls);
  if (c.submitted == nullptr) {
    EXPECT_TRUE(host.sockets.submittedNames.empty());
  } else {
    // Must be an ASSERT, since the next line indexes the first element.
    ASSERT_EQ(host.sockets.submittedNames.size(), 1u);
    EXPECT_EQ(host.sockets.submittedNames[0], c.submitted);
  }
}

INSTANTIATE_TEST_SUITE_P(Slots, SubmitFlagTest, ::testing::ValuesIn(kSubmitCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace xmlenum::test

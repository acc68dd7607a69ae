// Service error elements and the mapping of failure codes to host result codes.
#include "protocol/service_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/text_support.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {
namespace {

// Runs two tables and a few single lookups through the pure text and number functions that turn a
// service's error into a result code. CheckServiceError gets a whole answer's text, finds an error
// element and yields its code, LookupErrorId gets the bare identifier, and MapResultCode turns the
// internal code into the one the host sees. The rows share no state, so their order is free; each
// is traced by its own input when it fails.
struct ServiceErrorCase {
  const char* text;
  uint32_t code;
};

// The BrowserError value is read as hexadecimal, so 13 gives 0x13 = 19. An element whose value is
// empty or unknown still reports an error, 48 for ErrorId and 5 for BrowserError, while text
// without a usable element gives 0.
const ServiceErrorCase kServiceErrors[] = {
    {"<ErrorId>qzserver-overloaded</ErrorId>", 33},
    {"<ErrorId>version-mismatch</ErrorId>", 50},
    {"<ErrorId>bad-request</ErrorId>", 51},
    {"<ErrorId>no-alt-address</ErrorId>", 35},
    {"<ErrorId>parser-error</ErrorId>", 52},
    {"<ErrorId>unspecified</ErrorId>", 49},
    {"<ErrorId>host-unreachable</ErrorId>", 37},
    {"<ErrorId>failed-credentials</ErrorId>", 51},
    {"<ErrorId>Version-Mismatch</ErrorId>", 50},
    {"<ErrorId>FAILED-CREDENTIALS</ErrorId>", 51},
    {"<ErrorId> bad-request</ErrorId>", 48},       // leading blanks are kept
    {"<ErrorId>bad-request  \r\n</ErrorId>", 51},  // trailing ones are dropped
    {"<ErrorId>bad-request-x</ErrorId>", 48},      // whole strings only
    {"<ErrorId>bad</ErrorId>", 48},
    {"<ErrorId>something-else</ErrorId>", 48},
    {"<ErrorId></ErrorId>", 48},
    {"<ErrorId kind=\"x\">parser-error</ErrorId>", 52},
    {"<BrowserError>3e9</BrowserError>", 0x3e9},  // 1001, which the host sees as is
    {"<BrowserError>13</BrowserError>", 19},
    {"<BrowserError> 0x1F </BrowserError>", 31},
    {"<BrowserError>0</BrowserError>", 0},
    {"<BrowserError>zz</BrowserError>", 5},
    {"<BrowserError></BrowserError>", 5},
    {"<BrowserError>4<ErrorId>bad-request</ErrorId></BrowserError>", 4},  // BrowserError wins
    {"BrowserError <ErrorId>bad-request</ErrorId>", 0},  // once only: ErrorId not looked at
    {"<ErrorId>bad-request", 0},                         // no closing tag in the buffer
    {"<TarvoProtocol><ResponseServerData/></TarvoProtocol>", 0},
    // Malformed: the ">" lies beyond the value's end, so the value is empty.
    {"<ErrorId x</ErrorId>", 48},
    {"<ErrorId x</ErrorId", 48},
    {"ErrorIdErrorId", 48},
    {"<BrowserError x</BrowserError>", 5},
    {"BrowserErrorBrowserError>1", 5},
};

TEST(CheckServiceError, FindsTheCodeAndLeavesTheTextAsItWas) {
  for (const auto& c : kServiceErrors) {
    SCOPED_TRACE(c.text);
    HeapText text = ExactText(c.text);
    EXPECT_EQ(CheckServiceError(text.get()), c.code);
    // The string is built up to the first NUL, so a terminator written into the text during the
    // search and left there would show up as a shorter string.
    EXPECT_EQ(std::string(text.get()), c.text);
  }
}

// The last two inputs are "unspecified" with one character added and one removed; a match by
// prefix in either direction would return 49 instead of 48.
TEST(LookupErrorId, WholeTextWithoutRegardToCase) {
  EXPECT_EQ(LookupErrorId("QZSERVER-OVERLOADED"), 33u);
  EXPECT_EQ(LookupErrorId("Host-Unreachable"), 37u);
  EXPECT_EQ(LookupErrorId(""), 48u);
  EXPECT_EQ(LookupErrorId("unspecifiedx"), 48u);
  EXPECT_EQ(LookupErrorId("unspecifie"), 48u);
}

struct MapCase {
  uint32_t code;
  int32_t firstSocketError;
  uint32_t expected;
};

// Each range keeps its offset: 1100002 is 2 past 1100000 and becomes 1300 + 2 = 1302. The rows
// take the ends of the ranges and their neighbours. Outside them, a socket error under code 5
// falls back to 1034, while the same number given as the code passes through unchanged.
const MapCase kMaps[] = {
    {5, 0, 1034},          {5, 1100002, 1302},
    {5, 1000000, 1200},    {5, 1000088, 1288},
    {5, 1000089, 1034},    {5, 999999, 1034},
    {5, 1200030, 1430},    {5, 1200031, 1034},
    {5, 10061, 1034},      {4, 0, 1001},
    {6, 0, 1034},          {6, 1000000, 1034},  // only 5 consults the socket error
    {19, 0, 1071},         {22, 0, 1072},
    {23, 0, 1072},         {24, 0, 1072},
    {1000000, 0, 1200},    {1000088, 0, 1288},
    {1000089, 0, 1000089}, {999999, 0, 999999},
    {1100000, 0, 1300},    {1100004, 0, 1304},
    {1100005, 0, 1100005}, {1199999, 0, 1199999},
    {1200000, 0, 1400},    {1200030, 0, 1430},
    {1200031, 0, 1200031}, {3, 0, 3},
    {48, 1000000, 48},     {1001, 0, 1001},
    {1034, 0, 1034},       {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
};

TEST(MapResultCode, ThreeSocketRangesAndTheInternalCodes) {
  for (const auto& c : kMaps) {
    SCOPED_TRACE(testing::Message() << c.code << " with " << c.firstSocketError);
    EXPECT_EQ(MapResultCode(c.code, c.firstSocketError), c.expected);
  }
}

}  // namespace
}  // namespace xmlenum::test

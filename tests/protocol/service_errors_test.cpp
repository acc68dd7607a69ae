// Service error elements and the mapping of failure codes to host result codes.
#include "protocol/service_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/text_support.h"
#include "support/fakes.h"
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
    EXPECT_EQ(CheckServiceError(text.get()).value(), c.code);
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

// The service's reading with its domain: an unreadable BrowserError is the driver's own
// failure, every other value the service's.
TEST(CheckServiceError, TellsTheServiceCodeFromTheDriversOwn) {
  const struct {
    const char* text;
    Code code;
  } cases[] = {
      {"<BrowserError>zz</BrowserError>", kCodeFailed},
      {"<BrowserError>5</BrowserError>", Code::Service(5)},
      {"<BrowserError>4</BrowserError>", Code::Service(4)},
      {"<BrowserError>0</BrowserError>", kCodeOk},
      {"<ErrorId>parser-error</ErrorId>", Code::Service(ResultParserError)},
      {"<TarvoProtocol/>", kCodeOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HeapText text = ExactText(c.text);
    EXPECT_EQ(CheckServiceError(text.get()), c.code);
  }
}

struct MapCase {
  Code code;
  int32_t firstSocketError;
  uint32_t expected;
};

const MapCase kMaps[] = {
    {kCodeOk, 0, ResultOk},
    {kCodeFailed, 0, ResultFailed},
    {kCodeFailed, 1100002, 1302},
    {kCodeFailed, 1000000, 1200},
    {kCodeFailed, 1000088, 1288},
    {kCodeFailed, 1000089, ResultFailed},
    {kCodeFailed, 999999, ResultFailed},
    {kCodeFailed, 1200030, 1430},
    {kCodeFailed, 1200031, ResultFailed},
    {kCodeFailed, 10061, ResultFailed},
    {kCodeNoMemory, 0, ResultNoMemory},
    {kCodeTimedOut, 0, ResultFailed},
    {kCodeTimedOut, 1000000, ResultFailed},  // only kCodeFailed consults the socket error
    {kCodeNoSocket, 0, ResultNoSocket},
    {kCodeSelectionRefused, 0, ResultSelectionRefused},
    {kCodeUnusableAnswer, 1000000, ResultFailed},
    {kCodeUnwritableRequest, 0, ResultFailed},
    {kCodeEnumerationRefused, 0, ResultSocketErrorLast2},
    {Code::Socket(1000000), 0, 1200},
    {Code::Socket(1000088), 0, 1288},
    {Code::Socket(1000089), 0, 1000089},
    {Code::Socket(1100000), 0, 1300},
    {Code::Socket(1100004), 0, 1304},
    {Code::Socket(1100005), 0, 1100005},
    {Code::Socket(1199999), 0, 1199999},
    {Code::Socket(1200000), 0, 1400},
    {Code::Socket(1200030), 0, 1430},
    {Code::Socket(1200031), 0, 1200031},
    {Code::Service(ResultServiceError), 1000000, ResultServiceError},
    {Code::Service(ResultParserError), 0, ResultParserError},
    {Code::Service(999999), 0, 999999},
    {Code::Service(1001), 0, 1001},
    {Code::Service(1034), 0, 1034},
    {Code::Service(0xFFFFFFFFu), 0, 0xFFFFFFFFu},
};

TEST(MapResultCode, ThreeSocketRangesAndTheInternalCodes) {
  for (const auto& c : kMaps) {
    SCOPED_TRACE(testing::Message()
                 << testing::PrintToString(c.code) << " with " << c.firstSocketError);
    EXPECT_EQ(MapResultCode(c.code, c.firstSocketError), c.expected);
  }
}

// The service's numbers that the host receives as another domain's code would reach it:
// each row of the mapping's collision table, at both ends of its range.
TEST(MapResultCode, ServiceCodesThatCollideWithTheDriversAndTheSocketLibrarys) {
  const struct {
    uint32_t value;
    int32_t firstSocketError;
    Code readAs;  // what the host cannot tell the service's value from
    uint32_t host;
  } cases[] = {
      {3, 0, kCodeSelectionRefused, ResultSelectionRefused},
      {4, 0, kCodeNoMemory, ResultNoMemory},
      {5, 0, kCodeFailed, ResultFailed},
      {5, 1100002, kCodeFailed, 1302},  // explained by the socket error on record
      {6, 1000000, kCodeTimedOut, ResultFailed},
      {22, 0, kCodeNoSocket, ResultNoSocket},
      {23, 0, kCodeNoSocket, ResultNoSocket},
      {24, 0, kCodeNoSocket, ResultNoSocket},
      {1000000, 0, Code::Socket(1000000), 1200},
      {1000088, 0, Code::Socket(1000088), 1288},
      {1100000, 0, Code::Socket(1100000), 1300},
      {1100004, 0, Code::Socket(1100004), 1304},
      {1200000, 0, Code::Socket(1200000), 1400},
      {1200030, 0, Code::Socket(1200030), 1430},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MapResultCode(Code::Service(c.value), c.firstSocketError), c.host);
    EXPECT_EQ(MapResultCode(c.readAs, c.firstSocketError), c.host);
  }
  // 19 has no code of the driver's own: only a service produces it.
  EXPECT_EQ(MapResultCode(Code::Service(19), 0), uint32_t{ResultBrowserError19});
  // Next to each row, the service's value reaches the host as it is.
  for (uint32_t value : {2u, 7u, 18u, 20u, 21u, 25u, 999999u, 1000089u, 1100005u, 1200031u}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(MapResultCode(Code::Service(value), 1000000), value);
  }
}

}  // namespace
}  // namespace xmlenum::test

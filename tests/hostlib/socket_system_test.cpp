// The system services the host library writes out for itself, against the system's own.
#include "hostlib/socket_system.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "support/processes.h"

namespace xmlenum::hostlib {
namespace {

TEST(SocketSystem, DottedTextIsTheSystemsOwn) {
  std::mt19937 random(20261224);
  for (int i = 0; i < 100000; ++i) {
    uint8_t address[4];
    const uint32_t bits =
        i < 256 ? 0x01010101u * static_cast<uint32_t>(i) : static_cast<uint32_t>(random());
    std::memcpy(address, &bits, sizeof(address));
    char ours[16];
    char theirs[INET_ADDRSTRLEN];
    sys::FormatDotted(address, ours);
    ASSERT_STREQ(ours, inet_ntop(AF_INET, address, theirs, sizeof(theirs)));
    uint8_t back[4] = {};
    ASSERT_TRUE(sys::ParseDotted(ours, back)) << ours;
    ASSERT_EQ(std::memcmp(back, address, 4), 0) << ours;
  }
  // Digits are 40 of the 48 characters and dots six, so near misses are common; the index leaves
  // out the closing NUL.
  const char alphabet[] = "0123456789012345678901234567890123456789......x ";
  for (int i = 0; i < 200000; ++i) {
    std::string text(random() % 18, ' ');
    for (char& c : text) c = alphabet[random() % (sizeof(alphabet) - 1)];
    // Both sides start from the same four bytes, so a refused text must also leave the output as
    // inet_pton leaves it.
    uint8_t ours[4] = {1, 2, 3, 4};
    uint8_t theirs[4] = {1, 2, 3, 4};
    const bool parsed = sys::ParseDotted(text.c_str(), ours);
    ASSERT_EQ(parsed, inet_pton(AF_INET, text.c_str(), theirs) == 1) << '"' << text << '"';
    ASSERT_EQ(std::memcmp(ours, theirs, 4), 0) << '"' << text << '"';
  }
}

TEST(SocketSystem, ClockIsTheMonotonicOne) {
  // Both read the same system clock; only the call between them separates them.
  const auto ours = sys::Clock::now().time_since_epoch();
  const auto theirs = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_LT(std::chrono::abs(theirs - ours), std::chrono::seconds(1));
  auto last = sys::Clock::now();
  for (int i = 0; i < 1000; ++i) {
    const auto now = sys::Clock::now();
    ASSERT_GE(now, last);
    last = now;
  }
}

// The answer has to follow the affinity at each call: one kept from the first call would fail
// inside the block wherever several processors are allowed.
TEST(SocketSystem, ManyProcessorsFollowsTheProcessorsAllowed) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(sys::ManyProcessors(), CPU_COUNT(&allowed) > 1);
  {
    const test::OneProcessor one;
    ASSERT_TRUE(one.Pinned());
    EXPECT_FALSE(sys::ManyProcessors());
  }
  EXPECT_EQ(sys::ManyProcessors(), CPU_COUNT(&allowed) > 1) << "the processors are given back";
}

}  // namespace
}  // namespace xmlenum::hostlib

// Whole-body reads through ReceiveBody, checked call by call.
#include "support/body_reading.h"

#include <gtest/gtest.h>

namespace xmlenum::test {

// Gathers a body by calling ReceiveBody until the count is 0, a call fails or maxCalls runs out,
// which fails the test.
Reading ReadWholeBody(ConnectionState& c, const Services& services, uint32_t size, int maxCalls) {
  Reading out;
  std::vector<char> destination(size);
  for (int i = 0; i < maxCalls; ++i) {
    uint32_t count = 12345;
    out.result = ReceiveBody(c, services, destination.data(), size, &count);
    if (!out.result.ok()) return out;
    EXPECT_LT(count, size);
    // EXPECT_LT reports but does not stop, so this return keeps destination[count] inside the
    // block.
    if (count >= size) return out;
    EXPECT_EQ(destination[count], '\0');
    out.counts.push_back(count);
    if (count == 0) return out;
    out.body.append(destination.data(), count);
  }
  ADD_FAILURE() << "the body did not end";
  return out;
}

}  // namespace xmlenum::test

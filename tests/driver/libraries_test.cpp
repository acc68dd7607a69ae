// Binding the host's six service libraries.
#include "host/libraries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes.h"

namespace xmlenum::test {
namespace {

// Position carries meaning here: entry i names both the library asked for at step i and the one
// whose table lands in tables[i].
const std::vector<std::string> kOrder = {"QDXLOG", "QDXCLIB", "QDXOS",
                                         "QDXMEM", "QDXPATH", "QDXASOCK"};

TEST(BindLibrariesTest, BindsTheSixInOrderAndHoldsTheirTables) {
  FakeHost host;
  HostLibraries libraries{};
  // Success is -1 because 0 to 5 are taken: a failure answers the index of the library that could
  // not be bound.
  EXPECT_EQ(BindLibraries(host.binder.Table(), libraries), -1);
  EXPECT_EQ(host.binder.bound, kOrder);
  EXPECT_EQ(host.binder.reserved, std::vector<int32_t>(kLibraryCount, 0));
  for (int i = 0; i < kLibraryCount; ++i) {
    EXPECT_EQ(libraries.tables[i], host.binder.tables[kOrder[static_cast<size_t>(i)]])
        << kOrder[static_cast<size_t>(i)];
  }
}

TEST(BindLibrariesTest, StopsAtTheFirstLibraryWithoutATable) {
  for (int missing = 0; missing < kLibraryCount; ++missing) {
    SCOPED_TRACE(kOrder[static_cast<size_t>(missing)]);
    FakeHost host;
    host.binder.missing = {kOrder[static_cast<size_t>(missing)]};
    HostLibraries libraries{};
    EXPECT_EQ(BindLibraries(host.binder.Table(), libraries), missing);
    // The missing library is itself asked for, hence the + 1: with missing = 2 the binder sees
    // QDXLOG, QDXCLIB and QDXOS, and nothing after them.
    EXPECT_EQ(host.binder.bound,
              std::vector<std::string>(kOrder.begin(), kOrder.begin() + missing + 1));
    for (int i = 0; i < kLibraryCount; ++i) {
      // Slots filled before the failure keep their tables; the failed slot and those after it stay
      // null.
      const HostProc* expected =
          i < missing ? host.binder.tables[kOrder[static_cast<size_t>(i)]] : nullptr;
      EXPECT_EQ(libraries.tables[i], expected) << "slot " << i;
    }
  }
}

}  // namespace
}  // namespace xmlenum::test

// The server list: entry parsing, statuses, address arrays, the pass order and
// out-of-memory behaviour.
#include "selection/server_list.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "selection/server_list_state.h"
#include "support/fakes.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {
namespace {

std::string Dotted(const ResolvedAddress& a) {
  return std::to_string(a.address[0]) + "." + std::to_string(a.address[1]) + "." +
         std::to_string(a.address[2]) + "." + std::to_string(a.address[3]);
}

// "10.<entry>.<k/256>.<k%256>": distinct, recognisable addresses for a name.
std::vector<std::string> Addresses(int entry, int count) {
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) {
    out.push_back("10." + std::to_string(entry) + "." + std::to_string(k / 256) + "." +
                  std::to_string(k % 256));
  }
  return out;
}

bool ZeroTail(const ResolvedAddress& a) {
  for (uint8_t b : a.zero)
    if (b != 0) return false;
  return true;
}

class ServerListTest : public ::testing::Test {
 protected:
  void SetUp() override { InitServerList(list); }
  void TearDown() override {
    ReleaseAddressArrays(list, platform.Get());
    EXPECT_EQ(platform.liveBlocks, 0);
  }

  void Set(int i, const std::string& text) {
    ASSERT_LT(text.size(), sizeof list.entries[i]);
    std::memset(list.entries[i], 0, sizeof list.entries[i]);
    std::memcpy(list.entries[i], text.data(), text.size());
  }
  // skip follows SkipNegotiation as Open keeps it: cleared once a walk asks to negotiate.
  Code Prepare() {
    bool negotiate = false;
    const Code r = PrepareServerList(list, negotiate, platform.Get());
    if (negotiate) skip = 0;
    return r;
  }

  // Every address of one pass, from a reset, as "a.b.c.d:port".
  std::vector<std::string> Pass() {
    std::vector<std::string> out;
    StartServerPass(list);
    for (int guard = 0; guard < 2000; ++guard) {
      ResolvedAddress* a = NextServerAddress(list);
      if (a == nullptr) return out;
      out.push_back(AddressKey(a));
    }
    ADD_FAILURE() << "the pass does not end";
    return out;
  }

  FakePlatform platform;
  ServerList list;
  uint32_t skip = 1;
};

// ---- ResolveServerEntry --------------------------------------------------------

struct ParseCase {
  const char* entry;
  const char* lookup;  // the name asked of the resolver; "" when none is asked
  const char* address;
  uint16_t port;
};

const ParseCase kParseCases[] = {
    {"fs1:81", "FS1", "10.0.0.1", 81},
    {"fs1:0", "FS1", "10.0.0.1", 80},
    {"fs1:abc", "FS1", "10.0.0.1", 80},
    {"fs1", "FS1", "10.0.0.1", 80},
    {"fs1:", "FS1", "10.0.0.1", 80},
    {"fs1:65616", "FS1", "10.0.0.1", 80},  // 65536 + 80: only the low 16 bits count
    {"fs1:65617", "FS1", "10.0.0.1", 81},
    {"fs1:4294967377", "FS1", "10.0.0.1", 81},  // beyond 32 bits: still the low 16 bits
    {"fs1:-1", "FS1", "10.0.0.1", 65535},
    {"fs1: \t+82x9", "FS1", "10.0.0.1", 82},  // white space, sign, digits up to the first other
    {"a:b:82", "A:B", "10.0.0.2", 82},        // split at the last colon
    {"   10.1.2.3", "", "10.1.2.3", 80},
    {"10.1.2.3:83", "", "10.1.2.3", 83},
    {"255.255.255.255", "255.255.255.255", "10.0.0.3", 80},  // the failure value of the conversion
    {"fs1.example.com:8080", "FS1.EXAMPLE.COM", "10.0.0.4", 8080},
    {"Server", "SERVER", "10.0.0.5", 80},
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.entry << '"'; }

class ParseTest : public ServerListTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTest, EntryGivesAddressPortAndLookup) {
  const ParseCase& c = GetParam();
  platform.hosts = {{"FS1", {"10.0.0.1"}},
                    {"A:B", {"10.0.0.2"}},
                    {"255.255.255.255", {"10.0.0.3"}},
                    {"FS1.EXAMPLE.COM", {"10.0.0.4"}},
                    {"SERVER", {"10.0.0.5"}}};
  ResolvedAddress record;
  std::memset(&record, 0xEE, sizeof record);
  AddressList found;
  found.count = 99;
  ASSERT_TRUE(ResolveServerEntry(c.entry, record, found, platform.Get()));
  EXPECT_EQ(record.family, kFamilyIpv4);
  EXPECT_EQ(PortOf(record), c.port);
  EXPECT_EQ(Dotted(record), c.address);
  EXPECT_TRUE(ZeroTail(record));
  EXPECT_EQ(found.count, 0);
  std::vector<std::string> expected;
  if (*c.lookup != '\0') expected.emplace_back(c.lookup);
  EXPECT_EQ(platform.lookups, expected);
}

INSTANTIATE_TEST_SUITE_P(Entries, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& p) {
                           std::string name;
                           for (const char* c = p.param.entry; *c != '\0'; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name + "_" + std::to_string(p.index);
                         });

TEST_F(ServerListTest, EntryFailsWhenEmptyOrUnresolvable) {
  ResolvedAddress record;
  AddressList found;
  EXPECT_FALSE(ResolveServerEntry("", record, found, platform.Get()));
  EXPECT_TRUE(platform.lookups.empty());
  EXPECT_FALSE(ResolveServerEntry("nosuch:81", record, found, platform.Get()));
  EXPECT_EQ(platform.lookups, std::vector<std::string>{"NOSUCH"});
  EXPECT_EQ(found.count, 0);
}

// An entry with no host name left (spaces, a port alone) names nothing on any
// platform; a lookup of "" could name any machine a resolver likes.
TEST_F(ServerListTest, EmptyHostNameIsNeverLookedUp) {
  platform.hosts = {{"", {"10.0.0.9"}}};
  for (const char* entry : {"   ", "   :81", ":81"}) {
    SCOPED_TRACE(std::string("\"") + entry + "\"");
    ResolvedAddress record;
    AddressList found;
    EXPECT_FALSE(ResolveServerEntry(entry, record, found, platform.Get()));
  }
  EXPECT_TRUE(platform.lookups.empty());

  platform.lookups.clear();
  Set(0, "   ");
  Set(1, "  :8080");
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(list.status[0], EntryUnresolved);
  EXPECT_EQ(list.status[1], EntryUnresolved);
  EXPECT_TRUE(platform.lookups.empty());
}

TEST_F(ServerListTest, LookupListIsHandedBackOnlyFromTwoAddresses) {
  platform.hosts = {{"ONE", Addresses(1, 1)}, {"TWO", Addresses(2, 2)}};
  ResolvedAddress record;
  AddressList found;
  ASSERT_TRUE(ResolveServerEntry("one", record, found, platform.Get()));
  EXPECT_EQ(found.count, 0);
  ASSERT_TRUE(ResolveServerEntry("two", record, found, platform.Get()));
  ASSERT_EQ(found.count, 2);
  EXPECT_EQ(Dotted(record), "10.2.0.0");
  EXPECT_EQ(found.addresses[0], Ipv4("10.2.0.0"));
  EXPECT_EQ(found.addresses[1], Ipv4("10.2.0.1"));
}

// An entry the host left without NUL is read as if its 65th byte were one; the block
// is exactly 65 bytes so that the sanitizer catches any read beyond it.
TEST_F(ServerListTest, UnterminatedEntryIsReadAsItsFirst64Bytes) {
  std::unique_ptr<char[]> entry(new char[kEntrySize]);
  std::memset(entry.get(), 'a', kEntrySize);
  platform.hosts[std::string(64, 'A')] = {"10.0.0.9"};
  ResolvedAddress record;
  AddressList found;
  ASSERT_TRUE(ResolveServerEntry(entry.get(), record, found, platform.Get()));
  EXPECT_EQ(platform.lookups, std::vector<std::string>{std::string(64, 'A')});

  std::memset(entry.get(), ' ', kEntrySize);
  EXPECT_FALSE(ResolveServerEntry(entry.get(), record, found, platform.Get()));
}

TEST_F(ServerListTest, UnterminatedEntriesInTheListStayWithinTheirBytes) {
  platform.hosts[std::string(64, 'A')] = {"10.0.0.9"};
  platform.hosts[std::string(64, 'C')] = {"10.0.0.8"};
  std::memset(list.entries[0], 'a', kEntrySize);
  std::memset(list.entries[1], '-', kEntrySize);  // longer than the separator
  list.entries[2][0] = '!';                       // "!" and 64 more bytes: no terminator
  std::memset(list.entries[2] + 1, 'x', kEntrySize - 1);
  std::memset(list.entries[14], 'c', kEntrySize);  // the last: nothing follows in the list
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(list.status[0], 0u);
  EXPECT_EQ(list.status[1], 1u);
  EXPECT_EQ(list.status[2], 1u);
  EXPECT_EQ(list.status[14], 0u);
  EXPECT_EQ(list.configuredEnd, kServerEntries);
  EXPECT_EQ(Pass(), (std::vector<std::string>{"10.0.0.9:80", "10.0.0.8:80"}));
}

// ---- PrepareServerList: statuses and SkipNegotiation ----------------------------

TEST_F(ServerListTest, StatusesOfEntries) {
  platform.hosts = {{"FS1", {"10.0.0.1"}}};
  const char* entries[] = {"", "nosuch", "-----", "fs1", "----", " -----", "------", "-----:80"};
  const uint32_t expected[] = {1, 1, 2, 0, 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i) Set(i, entries[i]);
  ASSERT_EQ(Prepare(), kCodeOk);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(list.status[i], expected[i]) << "entry " << i;
  for (int i = 8; i < kServerEntries; ++i) EXPECT_EQ(list.status[i], 1u) << "empty entry " << i;
  // Neither the separator nor the empty entries reach the resolver.
  EXPECT_EQ(platform.lookups,
            (std::vector<std::string>{"NOSUCH", "FS1", "----", "-----", "------", "-----"}));
  EXPECT_EQ(skip, 0u);
}

struct SkipCase {
  const char* name;
  std::vector<std::pair<int, const char*>> entries;
  uint32_t skip;
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkipTest : public ServerListTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipTest, SkipNegotiationEndsAsExpected) {
  platform.hosts = {{"FS1", {"10.0.0.1"}}};
  for (const auto& [i, text] : GetParam().entries) Set(i, text);
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(skip, GetParam().skip);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, SkipTest,
    ::testing::Values(
        SkipCase{"AllEmpty", {}, 1},
        SkipCase{"NothingResolves", {{0, "nosuch"}, {1, "-----"}, {2, "10.1.2.300"}}, 1},
        SkipCase{"OneResolvesLate", {{14, "fs1"}}, 0},
        SkipCase{"TerminatorAfterUnresolved", {{0, "nosuch"}, {1, ""}, {2, "-----"}, {3, "!"}}, 0},
        SkipCase{"TerminatorFirst", {{0, "!"}}, 0},
        SkipCase{"SpacedBangIsNoTerminator", {{0, " !"}}, 1}),
    [](const ::testing::TestParamInfo<SkipCase>& p) { return std::string(p.param.name); });

TEST_F(ServerListTest, TerminatorStopsTheWalk) {
  platform.hosts = {{"FS1", {"10.0.0.1"}}, {"FS2", {"10.0.0.2"}}};
  Set(0, "nosuch");
  Set(3, "!");
  Set(4, "fs1");
  Set(5, "fs2");
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(platform.lookups, std::vector<std::string>{"NOSUCH"});
  EXPECT_EQ(list.configuredEnd, 3);
  EXPECT_EQ(skip, 0u);
  for (int i = 3; i < kServerEntries; ++i) EXPECT_EQ(list.status[i], 0u) << "entry " << i;
}

// ---- Address arrays ---------------------------------------------------------------

struct ArrayCase {
  int addresses;
  uint32_t room;  // 0: no array
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.addresses << " addresses"; }

class ArrayTest : public ServerListTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(ArrayTest, ArrayHoldsEveryAddressFollowedByNulls) {
  const ArrayCase& c = GetParam();
  platform.hosts = {{"MULTI", Addresses(7, c.addresses)}};
  Set(0, "multi:8080");
  ASSERT_EQ(Prepare(), kCodeOk);
  ASSERT_EQ(list.status[0], 0u);
  EXPECT_EQ(Dotted(list.resolved[0]), "10.7.0.0");
  EXPECT_EQ(PortOf(list.resolved[0]), 8080);
  if (c.room == 0) {
    EXPECT_EQ(list.arrays[0], nullptr);
    return;
  }
  ASSERT_NE(list.arrays[0], nullptr);
  ASSERT_EQ(list.arrayRoom[0], c.room);
  const auto expected = Addresses(7, c.addresses);
  for (uint32_t k = 0; k < c.room; ++k) {
    ResolvedAddress* r = list.arrays[0][k];
    if (k >= static_cast<uint32_t>(c.addresses)) {
      EXPECT_EQ(r, nullptr) << "pointer " << k;
      continue;
    }
    ASSERT_NE(r, nullptr) << "record " << k;
    EXPECT_EQ(r->family, kFamilyIpv4);
    EXPECT_EQ(PortOf(*r), 8080);
    EXPECT_EQ(Dotted(*r), expected[k]);
    EXPECT_TRUE(ZeroTail(*r));
  }
  EXPECT_EQ(platform.liveBlocks, c.addresses + 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ArrayTest,
                         ::testing::Values(ArrayCase{1, 0}, ArrayCase{2, 24}, ArrayCase{3, 24},
                                           ArrayCase{23, 24}, ArrayCase{24, 48}, ArrayCase{47, 48},
                                           ArrayCase{48, 96}, ArrayCase{256, 384}),
                         [](const ::testing::TestParamInfo<ArrayCase>& p) {
                           return std::to_string(p.param.addresses) + "Addresses";
                         });

// ---- NextServerAddress ----------------------------------------------------------------

TEST_F(ServerListTest, PassYieldsUsableEntriesInOrderThenNone) {
  platform.hosts = {{"ONE", {"10.0.0.1"}}, {"THREE", {"10.3.0.1", "10.3.0.2", "10.3.0.3"}}};
  Set(0, "one");
  Set(1, "nosuch");
  Set(2, "three:81");
  Set(3, "-----");
  ASSERT_EQ(Prepare(), kCodeOk);

  StartServerPass(list);
  ResolvedAddress* first = NextServerAddress(list);
  EXPECT_EQ(first, &list.resolved[0]);
  EXPECT_EQ(list.iteratorEntry, 0);
  for (int k = 0; k < 3; ++k) {
    ResolvedAddress* r = NextServerAddress(list);
    EXPECT_EQ(r, list.arrays[2][k]) << "record " << k;
    EXPECT_EQ(list.iteratorEntry, 2);
  }
  EXPECT_EQ(NextServerAddress(list), nullptr);
  EXPECT_EQ(NextServerAddress(list), nullptr);
  EXPECT_EQ(NextServerAddress(list), nullptr);

  const std::vector<std::string> expected = {"10.0.0.1:80", "10.3.0.1:81", "10.3.0.2:81",
                                             "10.3.0.3:81"};
  EXPECT_EQ(Pass(), expected);
  EXPECT_EQ(Pass(), expected);
}

TEST_F(ServerListTest, ResetMidArrayStartsOver) {
  platform.hosts = {{"THREE", {"10.3.0.1", "10.3.0.2", "10.3.0.3"}}};
  Set(0, "three");
  ASSERT_EQ(Prepare(), kCodeOk);
  StartServerPass(list);
  ASSERT_EQ(NextServerAddress(list), list.arrays[0][0]);
  ASSERT_EQ(NextServerAddress(list), list.arrays[0][1]);
  StartServerPass(list);
  EXPECT_EQ(NextServerAddress(list), list.arrays[0][0]);
}

// Entries at and behind the terminator were not configured, whatever status they hold.
TEST_F(ServerListTest, EntriesBehindTheTerminatorAreNeverYielded) {
  platform.hosts = {{"FS0", {"10.0.0.1"}},
                    {"FS1", {"10.0.1.1"}},
                    {"FS3", {"10.0.3.1"}},
                    {"MULTI", {"10.0.4.1", "10.0.4.2"}}};
  // First walk ever: entries 3.. still have their initial status 0 and zero records.
  Set(0, "fs0");
  Set(1, "fs1");
  Set(2, "!");
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(Pass(), (std::vector<std::string>{"10.0.0.1:80", "10.0.1.1:80"}));

  // A walk with everything configured, then one with the terminator moved in front:
  // entries 3 and 4 keep the status, record and array of the earlier walk.
  Set(2, "");
  Set(3, "fs3");
  Set(4, "multi");
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(Pass(), (std::vector<std::string>{"10.0.0.1:80", "10.0.1.1:80", "10.0.3.1:80",
                                              "10.0.4.1:80", "10.0.4.2:80"}));
  Set(1, "!");
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(list.status[3], 0u);
  EXPECT_EQ(Pass(), std::vector<std::string>{"10.0.0.1:80"});
}

// A pass that rests inside an array must not reach into a smaller array built by a
// later walk, nor into one that Close released.
TEST_F(ServerListTest, ResumingAfterTheArraysChangedStaysInBounds) {
  platform.hosts = {{"MULTI", Addresses(1, 30)}, {"FS1", {"10.0.0.1"}}};
  Set(0, "multi");
  Set(1, "fs1");
  ASSERT_EQ(Prepare(), kCodeOk);
  StartServerPass(list);
  for (int k = 0; k < 27; ++k) ASSERT_NE(NextServerAddress(list), nullptr);
  ASSERT_EQ(list.iteratorSlot, 27u);

  platform.hosts["MULTI"] = Addresses(1, 3);
  ASSERT_EQ(Prepare(), kCodeOk);
  ASSERT_EQ(list.arrayRoom[0], 24u);
  EXPECT_EQ(NextServerAddress(list), &list.resolved[1]);

  StartServerPass(list);
  ASSERT_EQ(NextServerAddress(list), list.arrays[0][0]);
  ReleaseAddressArrays(list, platform.Get());
  EXPECT_EQ(NextServerAddress(list), &list.resolved[1]);
  EXPECT_EQ(NextServerAddress(list), nullptr);
}

// ---- Walking again, and running out of memory ---------------------------------------

struct FaultEntry {
  const char* text;
  int addresses;  // of the name; 0: not a name
};

const FaultEntry kFaultList[] = {
    {"multi0", 3}, {"single1", 1}, {"multi2", 30}, {"-----", 0}, {"multi4", 2}, {"nosuch", 0},
};

class FaultTest : public ServerListTest {
 protected:
  static constexpr int kListed = static_cast<int>(sizeof kFaultList / sizeof kFaultList[0]);

  void SetUp() override {
    ServerListTest::SetUp();
    FillEntries();
    for (int i = 0; i < kListed; ++i) {
      if (kFaultList[i].addresses == 0) continue;
      std::string name = kFaultList[i].text;
      for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      platform.hosts[name] = Addresses(i, kFaultList[i].addresses);
    }
  }

  void FillEntries() {
    for (int i = 0; i < kListed; ++i) Set(i, kFaultList[i].text);
  }

  static std::vector<std::string> FullPass() {
    std::vector<std::string> out;
    for (int i = 0; i < kListed; ++i)
      for (const auto& a : Addresses(i, kFaultList[i].addresses)) out.push_back(a + ":80");
    return out;
  }

  static bool HasArray(int i) { return i < kListed && kFaultList[i].addresses >= 2; }

  // Blocks held by the arrays of entries [from, to): an array and its records each.
  static int Blocks(int from, int to) {
    int blocks = 0;
    for (int i = from; i < to; ++i)
      if (HasArray(i)) blocks += kFaultList[i].addresses + 1;
    return blocks;
  }

  // Whether entry i holds its complete array for this walk.
  bool HoldsFullArray(int i) const {
    const int n = kFaultList[i].addresses;
    if (list.arrays[i] == nullptr) return false;
    for (int k = 0; k < n; ++k)
      if (list.arrays[i][k] == nullptr) return false;
    return list.arrays[i][n] == nullptr;
  }

  // Fails allocation N for N = 1, 2, ... until a walk meets no fault. With `rewalk`
  // a clean walk comes first, so that the faulting walk replaces an earlier one's arrays.
  void Sweep(bool rewalk) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + (rewalk ? ", second walk" : ""));
      InitServerList(list);
      FillEntries();
      skip = 1;
      if (rewalk) {
        ASSERT_EQ(Prepare(), kCodeOk);
      }
      ResolvedAddress** arraysBefore[kServerEntries];
      uint32_t statusBefore[kServerEntries];
      std::memcpy(arraysBefore, list.arrays, sizeof arraysBefore);
      std::memcpy(statusBefore, list.status, sizeof statusBefore);

      platform.allocations = 0;
      platform.failAllocationAt = n;
      const Code result = Prepare();
      const bool faulted = platform.allocations >= n;
      platform.failAllocationAt = 0;
      if (!faulted) {
        EXPECT_EQ(result, kCodeOk);
        EXPECT_EQ(Pass(), FullPass());
        ReleaseAddressArrays(list, platform.Get());
        EXPECT_EQ(platform.liveBlocks, 0);
        EXPECT_GT(n, 1) << "the walk allocated nothing";
        return;
      }
      ASSERT_EQ(result, kCodeNoMemory);

      // The failing entry is the first one still holding what it had before the walk;
      // an array built by this walk cannot sit where a live earlier array is.
      int failing = -1;
      for (int i = 0; i < kListed && failing < 0; ++i) {
        if (!HasArray(i)) continue;
        if (rewalk ? list.arrays[i] == arraysBefore[i] : !HoldsFullArray(i)) failing = i;
      }
      ASSERT_GE(failing, 0);
      // Only resolved entries clear it, and in a first walk none follows the failing one.
      EXPECT_EQ(skip, rewalk || failing > 0 ? 0u : 1u);
      for (int i = 0; i < failing; ++i) {
        if (HasArray(i)) {
          EXPECT_TRUE(HoldsFullArray(i)) << "entry " << i;
        }
      }
      for (int i = failing; i < kServerEntries; ++i) {
        EXPECT_EQ(list.arrays[i], arraysBefore[i]) << "entry " << i;
        EXPECT_EQ(list.status[i], statusBefore[i]) << "entry " << i;
      }
      EXPECT_EQ(platform.liveBlocks, rewalk ? Blocks(0, kListed) : Blocks(0, failing));

      // A later walk without a fault recovers completely.
      ASSERT_EQ(Prepare(), kCodeOk);
      EXPECT_EQ(platform.liveBlocks, Blocks(0, kListed));
      EXPECT_EQ(Pass(), FullPass());
      ReleaseAddressArrays(list, platform.Get());
      EXPECT_EQ(platform.liveBlocks, 0);
    }
  }
};

TEST_F(FaultTest, SecondWalkReplacesArraysWithoutLeaking) {
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(platform.liveBlocks, Blocks(0, kListed));
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(platform.liveBlocks, Blocks(0, kListed));
  EXPECT_EQ(Pass(), FullPass());

  // A name that now resolves to fewer addresses, or not at all, loses its old array.
  platform.hosts["MULTI0"] = {"10.9.9.9"};
  platform.hosts.erase("MULTI2");
  ASSERT_EQ(Prepare(), kCodeOk);
  EXPECT_EQ(list.arrays[0], nullptr);
  EXPECT_EQ(list.arrays[2], nullptr);
  EXPECT_EQ(list.status[2], 1u);
  EXPECT_EQ(platform.liveBlocks, Blocks(4, 5));
  EXPECT_EQ(Pass(),
            (std::vector<std::string>{"10.9.9.9:80", "10.1.0.0:80", "10.4.0.0:80", "10.4.0.1:80"}));
}

TEST_F(FaultTest, AllocationFailureSweep) { Sweep(false); }
TEST_F(FaultTest, AllocationFailureSweepOnASecondWalk) { Sweep(true); }

}  // namespace
}  // namespace xmlenum::test

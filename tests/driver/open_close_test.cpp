// Open and Close: what each failure leaves behind, the option bits, the Windows 95
// test, the server list taken from the configuration, and what Close gives back.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {
namespace {

using OpenCloseTest = DriverFixture;

const std::vector<std::string> kAllLibraries = {"QDXLOG", "QDXCLIB", "QDXOS",
                                                "QDXMEM", "QDXPATH", "QDXASOCK"};

TEST_F(OpenCloseTest, OpensAndBindsTheSixLibrariesInOrder) {
  Configure({"10.0.0.1"});
  uint16_t size = 0;
  EXPECT_EQ(Open(d, &params, &size), 0u);
  EXPECT_EQ(size, sizeof(OpenParameters));
  EXPECT_EQ(d.data.Opened, 1);
  EXPECT_EQ(host.binder.bound, kAllLibraries);
  for (int32_t reserved : host.binder.reserved) EXPECT_EQ(reserved, 0);
  EXPECT_EQ(d.services.sockets.table, host.sockets.Table());
  EXPECT_EQ(d.services.os.table, host.os.Table());
  EXPECT_EQ(d.connection.receiveTimeout, 200);
  EXPECT_EQ(d.selection.skipNegotiation, 0u);
  EXPECT_EQ(host.platform.starts, 1);
}

// A refused Open still reports the parameter size, but it must not disturb the running driver.
TEST_F(OpenCloseTest, SecondOpenIsRefusedAndBindsNothing) {
  Configure({"10.0.0.1"});
  ASSERT_EQ(OpenDriver(), 0u);
  // Both counts are taken after the first Open, so finding them unchanged shows that the refused
  // one bound no library and made no socket call.
  const size_t bound = host.binder.bound.size();
  const size_t calls = host.sockets.calls.size();

  uint16_t size = 0;
  EXPECT_EQ(Open(d, &params, &size), ResultAlreadyOpen);
  EXPECT_EQ(size, sizeof(OpenParameters));
  EXPECT_EQ(host.binder.bound.size(), bound);
  EXPECT_EQ(host.sockets.calls.size(), calls);
  EXPECT_EQ(host.platform.starts, 1);
  EXPECT_EQ(d.data.Opened, 1);
}

// QDXMEM is fourth in the order, so the binder is asked for four names and never for QDXPATH or
// QDXASOCK. Binding comes before the socket work, which is why no socket call and no start may be
// seen.
TEST_F(OpenCloseTest, MissingLibraryFailsAndBindsNothingFurther) {
  Configure({"10.0.0.1"});
  host.binder.missing.insert("QDXMEM");

  EXPECT_EQ(OpenDriver(), ResultFailed);
  EXPECT_EQ(d.data.Opened, 0);
  EXPECT_EQ(host.binder.bound, (std::vector<std::string>{"QDXLOG", "QDXCLIB", "QDXOS", "QDXMEM"}));
  EXPECT_TRUE(host.sockets.calls.empty());
  EXPECT_EQ(host.platform.starts, 0);

  // Once the host can lend it, the driver opens.
  host.binder.missing.clear();
  EXPECT_EQ(OpenDriver(), 0u);
}

// One way for Open to fail after the libraries are bound. The inputs follow the order of its
// steps: the connection settings, the start of the socket system, then the first socket. A failure
// at one step keeps the later ones from running, which the starts and creates counts show.
struct FailureCase {
  const char* name;
  // A nonzero answer becomes the result of Open unchanged, as 1000777 does in the first row.
  int32_t applyAnswer;
  int32_t startResult;
  bool firstSocketFails;
  // Matters only when the first socket fails, since the probe is made only then: 0 leads to
  // ResultOpenNoSocket, 1 to ResultOpenSocketRefused.
  int32_t probeAnswer;
  uint32_t result;
  int starts;
  int creates;  // CreateSocket calls
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailureTest : public DriverFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFailureTest, LeavesOpenedClear) {
  const FailureCase& c = GetParam();
  Configure({"10.0.0.1"});
  params.ConnectionMode = 1;
  params.PreferDnsAddresses = 1;
  // The flags start clear while both options are asked for, so any bit found afterwards was set by
  // this Open.
  d.data.OptionFlags = 0;
  host.sockets.applyAnswer = c.applyAnswer;
  host.platform.startResult = c.startResult;
  // This version is one that Open notes as Windows 95, so isWindows95 tells whether the version
  // test was reached.
  host.platform.version = OsVersion{1, 4, 0};
  if (c.firstSocketFails) host.sockets.createFailures.insert(1);
  host.sockets.probeAnswer = c.probeAnswer;

  uint16_t size = 0;
  EXPECT_EQ(Open(d, &params, &size), c.result);
  EXPECT_EQ(size, sizeof(OpenParameters));
  EXPECT_EQ(d.data.Opened, 0);
  EXPECT_EQ(host.platform.starts, c.starts);
  EXPECT_EQ(host.platform.stops, 0) << "a failed Open leaves the socket system as it is";
  EXPECT_EQ(host.sockets.CountCalls(SockSlotCreateSocket), c.creates);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotProbeSocketType), c.firstSocketFails ? 1 : 0);
  // The option bits and the Windows 95 mark are settled after the connection settings are accepted
  // but before the socket system starts. In the socket_system_fails row both are therefore already
  // set although Open fails, and a failed Open does not put them back.
  if (c.applyAnswer != 0) {
    EXPECT_EQ(d.data.OptionFlags, 0u) << "the option bits are not touched";
    EXPECT_EQ(d.connection.isWindows95, 0u);
  } else {
    EXPECT_EQ(d.data.OptionFlags, uint32_t{OptionConnectionMode | OptionDnsAddresses});
    EXPECT_EQ(d.connection.isWindows95, 1u);
  }
  EXPECT_TRUE(host.platform.lookups.empty());
}

const FailureCase kFailures[] = {
    {"connection_settings_refused", 1000777, 0, false, 0, 1000777, 0, 0},
    {"socket_system_fails", 0, 10091, false, 0, ResultOpenNoSocket, 1, 0},
    {"first_socket_fails_probe_zero", 0, 0, true, 0, ResultOpenNoSocket, 1, 1},
    {"first_socket_fails_probe_nonzero", 0, 0, true, 1, ResultOpenSocketRefused, 1, 1},
};
INSTANTIATE_TEST_SUITE_P(Open, OpenFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(OpenCloseTest, OutOfMemoryForAnAddressArrayGives4) {
  Configure({"farm"});
  // Three addresses for one name make the driver allocate an address array, which gives the next
  // line an allocation to fail.
  host.platform.hosts["FARM"] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  host.platform.failAllocationAt = 1;

  EXPECT_EQ(OpenDriver(), ResultOpenNoMemory);
  EXPECT_EQ(d.data.Opened, 0);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotCreateSocket), 1);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotCloseSocket), 0) << "the socket stays made";
  EXPECT_EQ(host.platform.liveBlocks, 0);

  // Zero switches the allocation failure off. The same driver then opens, although the failed
  // attempt left its socket behind.
  host.platform.failAllocationAt = 0;
  EXPECT_EQ(OpenDriver(), 0u);
  EXPECT_GT(host.platform.liveBlocks, 0);
  Close(d);
  EXPECT_EQ(host.platform.liveBlocks, 0) << "Close releases the address arrays";
}

// One configuration and the option bits it must lead to. The two bits behave differently: the mode
// bit is only ever added, while the DNS bit is worked out afresh on each Open.
struct OptionCase {
  const char* name;
  // The flags as they stand before Open; without a nonzero start, a bit that is kept and a bit
  // that is cleared could not be told apart.
  uint32_t before;
  uint32_t mode;
  const char* text;
  // Only bit 0 counts: 1 asks for DNS addresses, 2 does not.
  uint16_t preferDns;
  uint32_t after;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionBitsTest : public DriverFixture, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionBitsTest, FollowTheConfiguration) {
  const OptionCase& c = GetParam();
  Configure({"10.0.0.1"});
  d.data.OptionFlags = c.before;
  params.ConnectionMode = c.mode;
  std::strcpy(params.ConnectionModeText, c.text);
  params.PreferDnsAddresses = c.preferDns;

  EXPECT_EQ(OpenDriver(), 0u);
  EXPECT_EQ(d.data.OptionFlags, c.after);
}

constexpr uint32_t kMode = OptionConnectionMode;
constexpr uint32_t kDns = OptionDnsAddresses;

// With a nonzero mode, a text of exactly "*" or an empty one forces the DNS bit; "* " with its
// trailing space does not, and leaves the choice to preferDns. The mode given in the parameters
// decides this, not the stored bit: the row that starts with kMode and passes mode 0 with an empty
// text gains no DNS bit.
const OptionCase kOptions[] = {
    {"mode_with_star_forces_dns", 0, 1, "*", 0, kMode | kDns},
    {"mode_with_empty_text_forces_dns", 0, 7, "", 0, kMode | kDns},
    {"mode_with_star_and_space", 0, 1, "* ", 0, kMode},
    {"mode_with_star_and_space_prefer_dns", 0, 1, "* ", 1, kMode | kDns},
    {"no_mode_prefer_dns", 0, 0, "*", 1, kDns},
    {"no_mode_keeps_earlier_mode_bit", kMode, 0, "", 0, kMode},
    {"no_mode_clears_earlier_dns_bit", kDns, 0, "", 0, 0},
    {"prefer_dns_only_bit_0", 0, 0, "", 2, 0},
};
INSTANTIATE_TEST_SUITE_P(Open, OptionBitsTest, ::testing::ValuesIn(kOptions),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(OpenCloseTest, ConnectionSettingsSeeTheHostRegionsAndMayChangeTheMode) {
  Configure({"10.0.0.1"});
  params.ConnectionMode = 0;
  // The callback receives the address of the caller's own ConnectionMode, so what it writes there
  // is what Open goes on to read. The mode was 0 before, and the mode bit checked below can appear
  // only if the option bits are worked out after this call.
  host.sockets.apply = [this](void* settings, uint32_t* mode, const HostProc* path, void* tail,
                              int32_t zero) {
    EXPECT_EQ(settings, static_cast<void*>(params.ConnectionSettings));
    EXPECT_EQ(mode, &params.ConnectionMode);
    EXPECT_EQ(path, TrapTable("QDXPATH"));
    EXPECT_EQ(tail, static_cast<void*>(params.ConnectionSettingsTail));
    EXPECT_EQ(zero, 0);
    *mode = 1;  // the host's settings switch the mode on
    return 0;
  };
  EXPECT_EQ(OpenDriver(), 0u);
  EXPECT_EQ(d.data.OptionFlags, uint32_t{OptionConnectionMode | OptionDnsAddresses});
}

// A system version, whether it can be read, and the Windows 95 mark before and after Open.
struct VersionCase {
  const char* name;
  bool readable;
  OsVersion version;
  uint32_t before;
  uint32_t after;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class Windows95Test : public DriverFixture, public ::testing::WithParamInterface<VersionCase> {};

// Seen from the host: a driver on the Windows 95 family tries a refused connect once
// more on a fresh socket.
TEST_P(Windows95Test, IsNoted) {
  const VersionCase& c = GetParam();
  Configure({"10.0.0.1"});
  host.platform.versionReadable = c.readable;
  host.platform.version = c.version;
  // Seeding the mark lets the rows tell three outcomes apart: set, cleared, and left alone when
  // the version cannot be read.
  SetWindows95(d.connection, c.before != 0);
  EXPECT_EQ(OpenDriver(), 0u);

  host.sockets.PeerAt("10.0.0.1:80").connectError = 10061;
  EnumRequest r{};
  EXPECT_NE(Run(r), 0u);
  // Only one server is configured, so both connects go to the same peer: 2 means the second try
  // was made, 1 that the first refusal was final.
  EXPECT_EQ(host.sockets.CountCalls(SockSlotConnectSocket), c.after != 0 ? 2 : 1);
}

// All three numbers must match. 1, 4, 0 sets the mark, while 1, 4, 10 and 2, 4, 0 clear one that
// was set before. An unreadable version changes nothing, even though the fake still holds 1, 4, 0.
const VersionCase kVersions[] = {
    {"platform_1_version_4_0", true, {1, 4, 0}, 0, 1},
    {"platform_1_version_4_10", true, {1, 4, 10}, 1, 0},
    {"platform_2_version_4_0", true, {2, 4, 0}, 1, 0},
    {"unreadable_keeps_1", false, {1, 4, 0}, 1, 1},
    {"unreadable_keeps_0", false, {1, 4, 0}, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Open, Windows95Test, ::testing::ValuesIn(kVersions),
                         [](const auto& p) { return std::string(p.param.name); });

// An empty first name skips resolving the list, but Open still succeeds, copies the entries and
// zeroes the address records.
TEST_F(OpenCloseTest, EmptyPrimaryNameLeavesTheListUnwalked) {
  Configure({"", "10.0.0.2"});
  d.servers.status[1] = EntryUnresolved;
  SetPort(d.servers.resolved[3], 99);

  EXPECT_EQ(OpenDriver(), 0u);
  EXPECT_EQ(d.data.Opened, 1);
  EXPECT_EQ(d.selection.skipNegotiation, 1u);
  EXPECT_EQ(d.servers.status[1], EntryUnresolved) << "no walk";
  EXPECT_EQ(PortOf(d.servers.resolved[3]), 0) << "records are zeroed all the same";
  EXPECT_EQ(std::string(d.servers.entries[1]), "10.0.0.2");
}

// The first entry does not depend on ServerListData: it is filled in here although the list
// pointer is null. On a new driver the remaining entries are then empty and unresolved.
TEST_F(OpenCloseTest, NullServerListKeepsWhatTheListHeld) {
  Configure({"10.0.0.1"});
  params.ServerListData = nullptr;

  EXPECT_EQ(OpenDriver(), 0u);
  EXPECT_EQ(std::string(d.servers.entries[0]), "10.0.0.1");
  EXPECT_EQ(d.servers.status[0], EntryUsable);
  for (int i = 1; i < kServerEntries; ++i) {
    EXPECT_EQ(d.servers.entries[i][0], '\0') << i;
    EXPECT_EQ(d.servers.status[i], EntryUnresolved) << i;
  }

  // A later Open without a list keeps the entries of the earlier one.
  Close(d);
  params.ServerListData = &list[0][0];
  // The third entry is given to the driver by the next Open only. Finding it after a further Close
  // and an Open with a null list shows that neither of them clears the entries.
  std::strcpy(list[2], "10.0.0.3");
  ASSERT_EQ(OpenDriver(), 0u);
  Close(d);
  params.ServerListData = nullptr;
  ASSERT_EQ(OpenDriver(), 0u);
  EXPECT_EQ(std::string(d.servers.entries[2]), "10.0.0.3");
}

// Close needs no earlier Open: it answers 0 and makes no call to the socket library.
TEST_F(OpenCloseTest, CloseOnANeverOpenedDriver) {
  EXPECT_EQ(Close(d), 0u);
  EXPECT_EQ(d.data.Opened, 0);
  EXPECT_TRUE(host.sockets.calls.empty());
}

TEST_F(OpenCloseTest, CloseGivesEverythingBack) {
  Configure({"farm"});
  host.platform.hosts["FARM"] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  ASSERT_EQ(OpenDriver(), 0u);
  ASSERT_NE(d.servers.arrays[0], nullptr);
  // A negotiation that settles on version "1" and keeps its connection for the list.
  host.sockets.PeerAt("10.0.0.1:80").answers = {Ok(MismatchBody()), Ok(AcceptBody()),
                                                Ok(ServersBody({"S"}))};
  // This uses up the three answers in turn: the mismatch and the acceptance belong to the
  // negotiation, the server list to the request after it.
  ASSERT_EQ(EnumerateServers(), "S");
  ASSERT_EQ(d.selection.negotiationDone, 1u);
  ASSERT_EQ(d.selection.protocolVersion, 0u);
  // The handle has to be saved now, because Close sets d.connection.socket to -1 and the closed
  // socket could not be looked up through it.
  const int32_t socket = host.sockets.LastConnection().handle;
  // Counted beforehand so that the check after the second Close sees only what the two Close calls
  // add: one from the first, none from the second.
  const int closesBefore = host.sockets.CountCalls(SockSlotCloseSocket);

  EXPECT_EQ(Close(d), 0u);
  EXPECT_EQ(d.data.Opened, 0);
  EXPECT_EQ(d.connection.socket, -1);
  ASSERT_NE(host.sockets.Find(socket), nullptr);
  EXPECT_TRUE(host.sockets.Find(socket)->closedByDriver);
  EXPECT_EQ(d.servers.arrays[0], nullptr);
  EXPECT_EQ(host.platform.liveBlocks, 0);
  EXPECT_EQ(host.platform.stops, 1);
  // Clearing negotiationDone and setting mustConnect makes the next enumeration start over on a
  // new connection, as the end of this test checks. Were they left as they stood, the reopened
  // driver would rely on a connection that is gone.
  EXPECT_EQ(d.selection.negotiationDone, 0u);
  EXPECT_EQ(d.connection.mustConnect, 1u);
  EXPECT_EQ(d.selection.protocolVersion, 0u) << "only a negotiation changes it";
  EXPECT_EQ(d.data.OptionFlags, 0u);

  // Close again: nothing left to close, the socket system is asked to stop once more.
  EXPECT_EQ(Close(d), 0u);
  EXPECT_EQ(host.sockets.CountCalls(SockSlotCloseSocket), closesBefore + 1);

  // And the driver opens again, and negotiates again on a new connection.
  EXPECT_EQ(OpenDriver(), 0u);
  EXPECT_EQ(d.data.Opened, 1);
  // One more connection after two answers means that the negotiation and the list request shared
  // it.
  const size_t connections = host.sockets.connections.size();
  host.sockets.PeerAt("10.0.0.1:80").answers = {Ok(AcceptBody()), Ok(ServersBody({"T"}))};
  EXPECT_EQ(EnumerateServers(), "T");
  EXPECT_EQ(host.sockets.connections.size(), connections + 1);
  // The list request must be the last one sent, with the protocol request directly before it. The
  // peer accepts at once this time, so there is no second round of negotiation between them.
  EXPECT_NE(host.sockets.PeerAt("10.0.0.1:80").requests.back().find("RequestServerData"),
            std::string::npos);
  EXPECT_NE(host.sockets.PeerAt("10.0.0.1:80").requests.end()[-2].find("RequestProtocolInfo"),
            std::string::npos);
}

}  // namespace
}  // namespace xmlenum::test

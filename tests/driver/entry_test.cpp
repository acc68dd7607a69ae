// The export, the procedure table and its small procedures.
#include <gtest/gtest.h>

#include <cstring>

#include "support/fakes.h"
#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

// Checks Load and the table it hands out by calling them against a fake host. The fixture runs
// Load before each test and keeps the returned table and driver data pointers, through which the
// tests then call the procedures. Most checks fill records or buffers with a known byte pattern
// first, so a write outside the expected fields shows up as a changed pattern.
extern "C" uint32_t Load(LoadContext* context) noexcept;

namespace xmlenum::test {
namespace {

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fill makes untouched fields recognisable: a 32-bit field Load leaves alone still reads
    // 0xABABABAB. HostServicesPointer has to be set after it, or the fill would overwrite it.
    std::memset(&context, 0xAB, sizeof context);
    context.HostServicesPointer = host.binder.Table();
    ASSERT_EQ(Load(&context), 0u);
    table = context.ProcedureTable;
    data = context.DriverDataPointer;
  }
  // Uses the saved pointers, not context, because Unload sets context.ProcedureTable to null.
  void TearDown() override { table->Close(data); }

  FakeHost host;
  LoadContext context;
  const XmlenumProcedureTable* table = nullptr;
  DriverData* data = nullptr;
};

TEST_F(EntryTest, LoadHandsOutTheTableAndTouchesNothingElse) {
  EXPECT_EQ(context.ProcedureCount, 9);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Load, &Load);
  EXPECT_EQ(data->Opened, 0);
  EXPECT_EQ(data->OptionFlags, 0u);
  EXPECT_EQ(context.Reserved0, 0xABABABABu);
  EXPECT_EQ(context.Reserved1, 0xABABu);
  for (uint8_t b : context.Reserved2) EXPECT_EQ(b, 0xAB);
}

// 36 bytes is the smallest accepted buffer, so 35 and 36 test both sides of the limit.
// InfoBufferSize comes back as 36 on failure too, which tells the caller the size needed.
TEST_F(EntryTest, GetInfoBufferSizes) {
  struct Case {
    uint16_t size;
    uint32_t result;
  } cases[] = {
      {35, ResultBufferTooSmall}, {36, ResultOk}, {100, ResultOk}, {0, ResultBufferTooSmall}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    uint8_t buffer[100];
    std::memset(buffer, 0xCD, sizeof buffer);
    InfoRequest request;
    std::memset(&request, 0xEE, sizeof request);
    request.InfoBuffer = buffer;
    request.InfoBufferSize = c.size;
    uint16_t size = 0xFFFF;
    EXPECT_EQ(table->GetInfo(data, &request, &size), c.result);
    EXPECT_EQ(size, sizeof(InfoRequest));
    EXPECT_EQ(request.InfoBufferSize, 36);
    EXPECT_EQ(request.Reserved, 0xEEEE);
    if (c.result == ResultOk) {
      EXPECT_EQ(buffer[0], 36);
      EXPECT_EQ(buffer[1], 0);
      // Byte 2 is skipped by the driver and keeps its fill, although its neighbours are written.
      EXPECT_EQ(buffer[2], 0xCD);
      EXPECT_EQ(buffer[3], 7);
      for (int i = 4; i < 100; ++i) EXPECT_EQ(buffer[i], 0xCD) << i;
    } else {
      for (uint8_t b : buffer) EXPECT_EQ(b, 0xCD);
    }
  }
}

TEST_F(EntryTest, GuardsBeforeOpen) {
  EnumRequest request{};
  // An arbitrary value: finding it unchanged shows that Enumerate returned before storing a size.
  uint16_t size = 0x1234;
  EXPECT_EQ(table->Enumerate(data, &request, &size), ResultNotOpen);
  EXPECT_EQ(size, 0x1234);
  EXPECT_EQ(request.ResultLength, 0u);
  EXPECT_EQ(table->UnsupportedRequest(data, 1, 2), ResultNotOpen);
  EXPECT_EQ(table->NoOperation(), ResultOk);
  EXPECT_TRUE(host.sockets.calls.empty());
}

TEST_F(EntryTest, FreeResultWithoutListAndWithOne) {
  EnumRequest request{};
  EXPECT_EQ(table->FreeResult(data, &request), ResultNoList);
  char* block = static_cast<char*>(std::malloc(2));
  request.Result = block;
  EXPECT_EQ(table->FreeResult(data, &request), ResultOk);
  EXPECT_EQ(request.Result, block);  // left as it was
}

TEST_F(EntryTest, UnloadClearsOnlyTheTableFields) {
  EXPECT_EQ(table->Unload(data, &context), ResultOk);
  EXPECT_EQ(context.ProcedureCount, 0);
  EXPECT_EQ(context.ProcedureTable, nullptr);
  EXPECT_EQ(context.DriverDataPointer, data);
}

TEST_F(EntryTest, SecondLoadClearsDriverData) {
  // Dirties the shared driver data by hand, so the zeros checked below can only come from the
  // second Load.
  data->Opened = 1;
  data->OptionFlags = OptionConnectionMode | OptionDnsAddresses;
  data->Reserved[0] = 9;
  LoadContext again{};
  again.HostServicesPointer = host.binder.Table();
  EXPECT_EQ(Load(&again), 0u);
  // Both loads return the same block, so loading again resets the state behind earlier pointers
  // too.
  EXPECT_EQ(again.DriverDataPointer, data);
  EXPECT_EQ(data->Opened, 0);
  EXPECT_EQ(data->OptionFlags, 0u);
  EXPECT_EQ(data->Reserved[0], 0);
}

}  // namespace
}  // namespace xmlenum::test

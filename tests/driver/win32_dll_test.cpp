// xmlenum.dll as a Windows host meets it: loaded by path, reached through the one
// undecorated export and its procedure table.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "xmlenum/boundary.h"
#include "xmlenum/result_codes.h"

namespace {

// The build passes the DLL's path as the build system knows it; a Unix path is on
// Wine's drive Z:.
std::string DriverPath() {
  std::string path = XMLENUM_DRIVER_PATH;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  return path;
}

class Win32Dll : public testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(DriverPath().c_str());
    ASSERT_NE(module_, nullptr) << DriverPath() << ": error " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) {
      EXPECT_NE(FreeLibrary(module_), 0);
    }
  }
  FARPROC Find(const char* name) { return GetProcAddress(module_, name); }

  HMODULE module_ = nullptr;
};

TEST_F(Win32Dll, ExportsLoadUndecorated) {
  EXPECT_NE(Find("Load"), nullptr);
  for (const char* decorated : {"_Load", "Load@4", "_Load@4", "DllMain", "DllMain@12"}) {
    EXPECT_EQ(Find(decorated), nullptr) << decorated;
  }
}

TEST_F(Win32Dll, LoadHandsOutTheTableThatAnswers) {
  auto load = reinterpret_cast<LoadProc>(reinterpret_cast<void*>(Find("Load")));
  ASSERT_NE(load, nullptr);
  LoadContext context{};
  ASSERT_EQ(load(&context), 0u);
  ASSERT_EQ(context.ProcedureCount, 9);
  const XmlenumProcedureTable* table = context.ProcedureTable;
  ASSERT_NE(table, nullptr);
  ASSERT_NE(context.DriverDataPointer, nullptr);
  EXPECT_EQ(table->Load, load);

  uint8_t info[36] = {};
  InfoRequest request{info, sizeof info, 0};
  uint16_t size = 0;
  EXPECT_EQ(table->GetInfo(context.DriverDataPointer, &request, &size), 0u);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(info[0], 36);
  EXPECT_EQ(info[3], 7);

  EnumRequest enumRequest{};
  EXPECT_EQ(table->Enumerate(context.DriverDataPointer, &enumRequest, &size), ResultNotOpen);
  EXPECT_EQ(table->Close(context.DriverDataPointer), 0u);
  EXPECT_EQ(table->Unload(context.DriverDataPointer, &context), 0u);
  EXPECT_EQ(context.ProcedureCount, 0);
  EXPECT_EQ(context.ProcedureTable, nullptr);
}

}  // namespace

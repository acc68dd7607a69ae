// Shared by the fuzz targets that run over the test fakes: the fakes report a misuse
// (an unknown socket, a slot the driver must not call, a socket closed twice) as a
// test failure, which outside a test would only be printed; here it stops the run so
// that libFuzzer keeps the input.
#ifndef XMLENUM_FUZZ_FUZZ_SUPPORT_H
#define XMLENUM_FUZZ_FUZZ_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace xmlenum::fuzz {

class AbortOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.message());
    std::abort();
  }
};

inline void AbortOnFakeFailures() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
}

}  // namespace xmlenum::fuzz

#endif  // XMLENUM_FUZZ_FUZZ_SUPPORT_H

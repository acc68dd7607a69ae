// The xmlenum program run to its end by the end-to-end tests, both streams collected.
#ifndef XMLENUM_TESTS_E2E_HOST_RUN_H
#define XMLENUM_TESTS_E2E_HOST_RUN_H

#include <sys/resource.h>

#include <ostream>
#include <string>
#include <vector>

namespace xmlenum::test {

struct HostRun {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
};

// Where the program's stdout goes.
enum class StdoutTo { kPipe, kDevFull, kClosed };

// Runs the xmlenum program to its end (killed after 60 s) and collects both streams.
// `environment` entries ("NAME=value") are added; "NAME=" alone removes NAME.
// The proxy variables of the test's own environment are left out too.
HostRun RunHost(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {}, StdoutTo to = StdoutTo::kPipe,
                rlim_t addressSpace = RLIM_INFINITY);

std::ostream& operator<<(std::ostream& os, const HostRun& r);

}  // namespace xmlenum::test

#endif  // XMLENUM_TESTS_E2E_HOST_RUN_H

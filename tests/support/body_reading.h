// Reading a whole answer body from a connection the way the driver's callers do, for
// the transport tests over the fakes and over real servers alike.
#ifndef XMLENUM_TESTS_SUPPORT_BODY_READING_H
#define XMLENUM_TESTS_SUPPORT_BODY_READING_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/codes.h"
#include "host/host.h"
#include "transport/connection.h"
#include "transport/connection_state.h"

namespace xmlenum::test {

struct Reading {
  std::string body;
  std::vector<uint32_t> counts;  // of every successful call
  Code result;                   // of the last call
};

// ReceiveBody until a count of 0 or a failure, at most maxCalls times, into a heap
// block of exactly `size` bytes so that AddressSanitizer sees any write past it. Every
// count is checked to be below `size` and followed by a NUL.
Reading ReadWholeBody(ConnectionState& c, const Services& services, uint32_t size = 4096,
                      int maxCalls = 1000);

}  // namespace xmlenum::test

#endif  // XMLENUM_TESTS_SUPPORT_BODY_READING_H

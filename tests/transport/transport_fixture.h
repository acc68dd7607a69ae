// A connection over the scripted sockets, with helpers that send a request and read
// its whole answer the way the callers do.
#ifndef XMLENUM_TESTS_TRANSPORT_FIXTURE_H
#define XMLENUM_TESTS_TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes.h"
#include "transport/connection.h"

namespace xmlenum::test {

constexpr char kServer[] = "10.1.2.3:80";

struct Reading {
  std::string body;
  std::vector<uint32_t> counts;  // of every successful call
  uint32_t result = 0;           // of the last call
};

class TransportTest : public ::testing::Test {
 protected:
  FakeHost host;
  ConnectionState c{};
  ResolvedAddress server{};

  TransportTest() {
    InitConnectionState(c);
    SetAddress(server, Ipv4("10.1.2.3"));
    SetPort(server, 80);
    EXPECT_EQ(ResetSocket(c, host.services), 0u);
  }
  Peer& Server() { return host.sockets.PeerAt(kServer); }
  uint32_t Send(const std::string& body = "<x/>") {
    return SendRequest(c, host.services, server, body.data(), static_cast<int32_t>(body.size()));
  }
  // ReceiveBody until a count of 0 or a failure, into a heap block of exactly size
  // bytes so that AddressSanitizer sees any write past it.
  Reading ReadAll(uint32_t size = 4096, int maxCalls = 1000) {
    Reading out;
    std::vector<char> destination(size);
    for (int i = 0; i < maxCalls; ++i) {
      uint32_t count = 12345;
      out.result = ReceiveBody(c, host.services, destination.data(), size, &count);
      if (out.result != 0) return out;
      EXPECT_LT(count, size);
      if (count >= size) return out;
      EXPECT_EQ(destination[count], '\0');
      out.counts.push_back(count);
      if (count == 0) return out;
      out.body.append(destination.data(), count);
    }
    ADD_FAILURE() << "the body did not end";
    return out;
  }
  int Receives() const { return host.sockets.CountCalls(SockSlotReceiveSocket); }
};

}  // namespace xmlenum::test

#endif  // XMLENUM_TESTS_TRANSPORT_FIXTURE_H

// A connection over the scripted sockets, with helpers that send a request and read
// its whole answer the way the callers do.
#ifndef XMLENUM_TESTS_TRANSPORT_FIXTURE_H
#define XMLENUM_TESTS_TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "support/body_reading.h"
#include "support/fakes.h"
#include "transport/connection.h"
#include "transport/connection_state.h"

namespace xmlenum::test {

constexpr char kServer[] = "10.1.2.3:80";

class TransportTest : public ::testing::Test {
 protected:
  FakeHost host;
  ConnectionState c{};
  ResolvedAddress server{};

  TransportTest() {
    InitConnectionState(c);
    SetAddress(server, Ipv4("10.1.2.3"));
    SetPort(server, 80);
    EXPECT_EQ(ResetSocket(c, host.services), kCodeOk);
  }
  Peer& Server() { return host.sockets.PeerAt(kServer); }
  Code Send(const std::string& body = "<x/>") {
    return SendRequest(c, host.services, server, body.data(), static_cast<int32_t>(body.size()));
  }
  // The whole body, as ReadWholeBody reads it.
  Reading ReadAll(uint32_t size = 4096, int maxCalls = 1000) {
    return ReadWholeBody(c, host.services, size, maxCalls);
  }
  int Receives() const { return host.sockets.CountCalls(SockSlotReceiveSocket); }
};

}  // namespace xmlenum::test

#endif  // XMLENUM_TESTS_TRANSPORT_FIXTURE_H

// A body byte of 0 through the whole driver: it would hide the rest of the answer from
// every text search, so the exchange fails with 1034, in negotiation and enumeration
// answers alike, however the answer is framed.
#include <gtest/gtest.h>

#include <string>

#include "support/driver_fixture.h"
#include "xmlenum/result_codes.h"

namespace xmlenum::test {
namespace {

constexpr char kA[] = "10.0.0.1:8080";
constexpr char kB[] = "10.0.0.2:8080";

bool IsNegotiation(const std::string& request) {
  return request.find("RequestProtocolInfo") != std::string::npos;
}

// A server answering negotiations with one body and list requests with another.
void Serve(Peer& peer, const std::string& negotiation, const std::string& list, bool chunked) {
  peer.responder = [=](const std::string& request) -> Answer {
    const std::string& body = IsNegotiation(request) ? negotiation : list;
    return chunked ? ChunkedAnswer(body, 16) : Ok(body);
  };
}

std::string WithNul(const std::string& body, size_t at) {
  std::string out = body;
  out.insert(at, 1, '\0');
  return out;
}

// One driver over fresh fakes, for each case of a table.
struct Rig : DriverFixture {
  using DriverFixture::Configure;
  using DriverFixture::EnumerateServers;
  using DriverFixture::host;
  using DriverFixture::OpenDriver;
  void TestBody() override {}
  // The result of enumerating the servers with kA as the only server.
  uint32_t EnumerateFrom(const std::string& negotiation, const std::string& names, bool chunked) {
    Configure({kA});
    Serve(host.sockets.PeerAt(kA), negotiation, names, chunked);
    EXPECT_EQ(OpenDriver(), 0u);
    EnumRequest r{};
    const uint32_t result = Run(r);
    if (result == 0) Free(r);
    EXPECT_TRUE(result == 0 || r.Result == nullptr);
    return result;
  }
};

using ZeroByte = ::testing::TestWithParam<bool>;

TEST_P(ZeroByte, InTheNegotiationAnswerFailsThatServer) {
  const std::string accept = AcceptBody();
  const struct {
    const char* what;
    std::string negotiation;
  } cases[] = {
      {"before the accepting element", WithNul(accept, accept.find("<ResponseProtocol"))},
      {"inside the address", WithNul(accept, accept.find("no-change"))},
      {"after the document", accept + std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Rig().EnumerateFrom(c.negotiation, ServersBody({"S1"}), GetParam()),
              uint32_t{ResultFailed});
  }
  EXPECT_EQ(Rig().EnumerateFrom(accept, ServersBody({"S1"}), GetParam()), 0u);
}

TEST_P(ZeroByte, InOneServersNegotiationMovesOnToTheNext) {
  Rig rig;
  rig.Configure({kA, kB});
  Serve(rig.host.sockets.PeerAt(kA), AcceptBody() + std::string("\0", 1), ServersBody({"A1"}),
        GetParam());
  Serve(rig.host.sockets.PeerAt(kB), AcceptBody(), ServersBody({"B1", "B2"}), GetParam());
  ASSERT_EQ(rig.OpenDriver(), 0u);
  EXPECT_EQ(rig.EnumerateServers(), "B1|B2");
}

TEST_P(ZeroByte, InTheListAnswerFailsTheEnumeration) {
  const std::string names = ServersBody({"S1", "S2", "S3"});
  for (size_t at : {names.find("S1"), names.find("S3"), names.size()}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Rig().EnumerateFrom(AcceptBody(), WithNul(names, at), GetParam()),
              uint32_t{ResultFailed});
  }
}

INSTANTIATE_TEST_SUITE_P(Framing, ZeroByte, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "chunked" : "by_length";
                         });

}  // namespace
}  // namespace xmlenum::test

// The sample service's request path over arbitrary bytes: request heads, bodies and the
// protocol document, answered from the shared answers and checked against a fresh
// rendering of the same request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "answers.h"
#include "encoding.h"
#include "farm.h"
#include "http.h"
#include "protocol.h"

using namespace xmlenum::directory;

namespace {

constexpr uint16_t kPort = 8123;

struct Fixture {
  Farm farm;
  AnswerSettings settings;
  AnswerCache* answers = nullptr;

  Fixture() {
    std::string error;
    if (!ParseFarm(R"({"servers": ["SRV-A", "SRV-B"], "farms": ["North"],
        "applications": [{"name": "R&D <Tools>", "folder": "Eng"}, "Caf\u00e9"],
        "sessions": {"LAB PC 7": [{"type": "app", "name": "Notes"}],
                     "ws-1": [{"type": "server", "name": "SRV-B"}]}})",
                   farm, error)) {
      std::abort();
    }
    settings.versions = {"1", "1.1", "4.1"};
    settings.address.mode = AddressSetting::Mode::kDns;
    settings.address.host = "dir.example";
    settings.address.dotted = "127.0.0.9";
    Framing framing;
    framing.chunked = true;
    // Must equal the size given to ChunkedBody in the comparison below, or equal bodies would
    // differ in their framing.
    framing.chunkSize = 64;
    // Comes last because the cache is constructed from the farm and settings filled in above.
    answers = new AnswerCache(farm, settings, framing, {kPort});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for later ones, so the answers are not prepared anew each
  // time.
  static Fixture fixture;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const HttpLimits limits;
  // Requests one after another, as a connection delivers them.
  for (int round = 0; round < 8 && !input.empty(); ++round) {
    HttpHead head;
    size_t headLength = 0;
    if (ParseRequestHead(input, limits, head, headLength) != HeadStatus::kComplete) break;
    if (headLength > input.size() || head.contentLength > limits.body) std::abort();
    const std::string_view path = TargetPath(head.target);
    if (path.size() > head.target.size()) std::abort();
    // substr stops at the end of the input, so a body may be shorter than announced: with
    // contentLength 10 and 4 bytes left it is 4 bytes. Removing body.size() rather than
    // contentLength keeps remove_prefix in range.
    const std::string_view body = input.substr(headLength, head.contentLength);
    input.remove_prefix(headLength + body.size());
    // The request is already consumed here, so skipping it moves on to the next one.
    if (!EqualsIgnoreCase(path, "/scripts/Qalmo.dll") || head.method != "POST") continue;

    const ProtocolRequest request = ParseProtocolRequest(body);
    const PreparedAnswer& shared = fixture.answers->Find(request, kPort);
    const Answer fresh = BuildAnswer(request, fixture.farm, fixture.settings, kPort);
    // length is compared with the body before chunking, Text() with the body after it.
    if (shared.length != fresh.body.size() || shared.outcome != fresh.outcome ||
        shared.Text() != ChunkedBody(fresh.body, 64)) {
      std::abort();
    }
  }
  return 0;
}

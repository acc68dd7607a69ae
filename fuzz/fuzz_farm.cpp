// The farm reader over arbitrary files: it refuses or accepts, never throws or crashes,
// and a farm it accepts renders every answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "answers.h"
#include "farm.h"

using namespace xmlenum::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Farm farm;
  std::string error;
  if (!ParseFarm(text, farm, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  (void)UnencodableNames(farm);
  AnswerSettings settings;
  settings.versions = {"1", "1.1", "4.1"};
  AnswerCache answers(farm, settings, Framing{}, {8080});
  if (answers.size() == 0) std::abort();
  return 0;
}

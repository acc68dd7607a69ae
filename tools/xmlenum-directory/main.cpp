// xmlenum-directory: the sample directory service.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "farm.h"
#include "options.h"
#include "service.h"

namespace {

constexpr const char* kProgram = "xmlenum-directory";

std::string ProgramPath(const char* argv0) {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return argv0;
  return std::string(path, static_cast<size_t>(n));
}

int Run(int argc, char** argv) {
  using namespace xmlenum::directory;
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string error;
  switch (ParseOptions(args, options, error)) {
    case OptionsOutcome::kHelp:
      std::fputs(Usage(kProgram).c_str(), stdout);
      return 0;
    case OptionsOutcome::kVersion:
      std::fputs(VersionText(kProgram).c_str(), stdout);
      return 0;
    case OptionsOutcome::kError:
      std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram,
                   error.c_str(), kProgram);
      return 2;
    case OptionsOutcome::kRun:
      break;
  }
  const std::string farmPath =
      options.farmPath.empty() ? DefaultFarmPath(ProgramPath(argv[0])) : options.farmPath;
  Farm farm;
  if (!LoadFarm(farmPath, farm, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  if (!options.quiet) {
    std::fprintf(stderr, "%s: farm %s: %zu servers, %zu farms, %zu applications, %zu clients\n",
                 kProgram, farmPath.c_str(), farm.servers.size(), farm.farms.size(),
                 farm.applications.size(), farm.sessions.size());
  }
  return RunService(options, farm, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
}

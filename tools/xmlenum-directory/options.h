// The service's command line.
#ifndef XMLENUM_DIRECTORY_OPTIONS_H
#define XMLENUM_DIRECTORY_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "http.h"
#include "protocol.h"

namespace xmlenum::directory {

struct ListenAddress {
  std::string host;   // dotted, within 127.0.0.0/8
  uint16_t port = 0;  // 0: any free port
};

struct Options {
  std::string farmPath;  // empty: DefaultFarmPath
  std::vector<ListenAddress> listens;
  AnswerSettings answer;
  Framing framing;
  bool closeEach = false;
  uint32_t stallMs = 0;
  // A request still arriving after this long is answered 408 and its connection closed.
  uint32_t requestTimeoutMs = 10000;
  bool quiet = false;
};

enum class OptionsOutcome { kRun, kHelp, kVersion, kError };

// Reads the arguments after the program name (GNU conventions: short options, long
// ones with "=" or a separate value); on kError, error says why in one line.
OptionsOutcome ParseOptions(const std::vector<std::string>& args, Options& options,
                            std::string& error);

std::string Usage(const std::string& program);
std::string VersionText(const std::string& program);

}  // namespace xmlenum::directory

#endif  // XMLENUM_DIRECTORY_OPTIONS_H

// The service's network side: one thread, non-blocking sockets and poll().
#ifndef XMLENUM_DIRECTORY_SERVICE_H
#define XMLENUM_DIRECTORY_SERVICE_H

#include <cstdio>

#include "farm.h"
#include "options.h"

namespace xmlenum::directory {

// Serves until SIGINT or SIGTERM. Prints "listening on ADDR:PORT" per listener to out
// (flushed) once all are bound; logs to log unless quiet. Answers the exit status:
// 0 after a signal, 1 when a listener cannot be set up.
int RunService(const Options& options, const Farm& farm, std::FILE* out, std::FILE* log);

}  // namespace xmlenum::directory

#endif  // XMLENUM_DIRECTORY_SERVICE_H

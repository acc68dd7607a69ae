// run_turns: runs commands in turns, one run of each per turn, and prints one line a
// run: "turn name wall-s user-s system-s peak-rss-KiB status". Wall time is from the
// spawn to the reaping; CPU time and peak RSS are the child's own, every thread of it,
// as wait4 reports them. Each turn starts with the next command in the list, so that
// no command always follows the same one. Children get /dev/null for stdin and stdout.
//
//   run_turns [--warmup TURNS] RUNS -- NAME COMMAND [ARG...] [-- NAME COMMAND...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<char*> argv;  // ends with nullptr
};

int Usage() {
  std::fprintf(stderr,
               "usage: run_turns [--warmup TURNS] RUNS -- NAME COMMAND [ARG...] [-- NAME ...]\n");
  return 2;
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  long warmup = 0;
  if (i + 1 < argc && std::strcmp(argv[i], "--warmup") == 0) {
    warmup = std::atol(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) return Usage();
  const long runs = std::atol(argv[i++]);
  std::vector<Command> commands;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      if (i + 2 >= argc) return Usage();
      commands.push_back({argv[i + 1], {}});
      ++i;
      continue;
    }
    if (commands.empty()) return Usage();
    commands.back().argv.push_back(argv[i]);
  }
  if (runs < 1 || warmup < 0 || commands.empty()) return Usage();
  for (Command& command : commands) {
    if (command.argv.empty()) return Usage();
    command.argv.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int failures = 0;
  const size_t count = commands.size();
  for (long turn = -warmup; turn < runs; ++turn) {
    for (size_t k = 0; k < count; ++k) {
      const Command& command = commands[(k + static_cast<size_t>(turn + warmup)) % count];
      pid_t pid = 0;
      const double start = Now();
      if (posix_spawn(&pid, command.argv[0], &actions, nullptr, command.argv.data(), environ) !=
          0) {
        std::fprintf(stderr, "run_turns: cannot run %s\n", command.argv[0]);
        return 1;
      }
      int status = 0;
      rusage usage{};
      while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 1;
      }
      const double wall = Now() - start;
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (code != 0) ++failures;
      if (turn < 0) continue;
      std::printf("%ld %s %.6f %.6f %.6f %ld %d\n", turn, command.name.c_str(), wall,
                  Seconds(usage.ru_utime), Seconds(usage.ru_stime), usage.ru_maxrss, code);
    }
    std::fflush(stdout);
  }
  posix_spawn_file_actions_destroy(&actions);
  return failures == 0 ? 0 : 1;
}

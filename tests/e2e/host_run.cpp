#include "host_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#if defined(XMLENUM_HOST_PATH)

namespace xmlenum::test {

using Clock = std::chrono::steady_clock;

HostRun RunHost(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, StdoutTo to, rlim_t addressSpace) {
  HostRun run;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (to == StdoutTo::kPipe) {
      dup2(out[1], 1);
    } else if (to == StdoutTo::kDevFull) {
      int full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
    } else {
      close(1);
    }
    dup2(err[1], 2);
    if (addressSpace != RLIM_INFINITY) {
      rlimit limit{addressSpace, addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
    // The tests choose the servers and the proxy; a developer's own settings must not
    // leak in.
    for (const char* name :
         {"XMLENUM_SERVER", "XMLENUM_ACP", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
          "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    for (const std::string& e : environment) {
      if (e.back() == '=') {
        unsetenv(e.substr(0, e.size() - 1).c_str());
      } else {
        putenv(const_cast<char*>(e.c_str()));
      }
    }
    std::vector<char*> args = {const_cast<char*>(XMLENUM_HOST_PATH)};
    for (const std::string& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd == -1 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      ssize_t n = read(p[i].fd, chunk, sizeof(chunk));
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else {
        close(p[i].fd);
        p[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& q : p)
    if (q.fd != -1) close(q.fd);
  // A child that closed both pipes may still run (or hang on its way out): the wait for
  // it shares the deadline, and only a killed child is waited for without one.
  int status = 0;
  bool ended = false;
  while (open == 0 && !ended && Clock::now() < deadline) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  run.status = WIFEXITED(status) && ended ? WEXITSTATUS(status) : -1;
  return run;
}

std::ostream& operator<<(std::ostream& os, const HostRun& r) {
  return os << "exit " << r.status << "\nstdout: " << r.out << "\nstderr: " << r.err;
}

}  // namespace xmlenum::test

#endif  // XMLENUM_HOST_PATH

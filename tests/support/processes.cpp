// Child processes, scratch directories and the real servers the tests run.
#include "support/processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace xmlenum::test {
namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed, and cut toward zero, so 0.9 ms left gives 0. Callers
// clamp the result before using it as a wait.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

// Probes with a real connection that is closed at once, so the server sees a client that sends
// nothing. An address that is not dotted IPv4 text gives false.
bool AcceptsConnections(uint16_t port, const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    close(fd);
    return false;
  }
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool WaitUntilListening(uint16_t port, Child* child, const std::string& address) {
  // A busy machine can take seconds to start a server.
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    if (AcceptsConnections(port, address)) return true;
    if (!child->Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Child::Start(const std::vector<std::string>& argv, const std::string& stderrPath) {
  if (argv.empty()) return false;
  // Everything the child needs is made before fork: after it, only exec-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int err = -1;
  if (!stderrPath.empty()) {
    err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) return false;
  }
  int out[2];
  // Close-on-exec keeps children started later from inheriting the write end, which would hold the
  // pipe open after this child ends. The dup2 copies below do not carry the flag, so they survive
  // execv.
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (err >= 0) close(err);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream buffers copied from
    // the parent. Start still returns true in the parent, and the failure shows as exit status
    // 127.
    _exit(127);
  }
  // With its own copy of the write end open, the parent would never see the end of the child's
  // output.
  close(out[1]);
  if (err >= 0) close(err);
  if (pid < 0) {
    close(out[0]);
    return false;
  }
  // No member changes before this point, so a failed start leaves the object as it was.
  pid_ = pid;
  out_ = out[0];
  ended_ = false;
  status_ = 0;
  pending_.clear();
  return true;
}

// Buffered lines are handed out before the limit is checked, so a limit of 0 still returns them.
// After one read of "a\nb\nc", two calls give "a" and "b", and "c" waits in pending_ for its
// newline.
bool Child::ReadLine(std::chrono::milliseconds limit, std::string* line) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (out_ < 0 || Clock::now() >= deadline) return false;
    pollfd p{out_, POLLIN, 0};
    // At least 1 ms, because Left can round down to 0 or turn negative, and a negative timeout
    // makes poll wait without end.
    auto left = std::max<long long>(1, Left(deadline).count());
    // A timeout and an interrupted poll both go back to the deadline check above.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[512];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

// Lines before the match are consumed and dropped. The limit is shared: with 20 s given and a
// first line after 3 s, the next read gets about 17 s. *line is written only on a match.
bool Child::WaitForLine(const std::string& marker, std::chrono::milliseconds limit,
                        std::string* line) {
  const auto deadline = Clock::now() + limit;
  std::string next;
  while (ReadLine(std::max(Left(deadline), std::chrono::milliseconds(0)), &next)) {
    if (next.find(marker) != std::string::npos) {
      *line = next;
      return true;
    }
  }
  return false;
}

// Collects the exit once it has come; a pid no longer ours (ECHILD) counts as ended.
bool Child::Reap(bool block) {
  // An ended child is not waited for again, as its pid has been released and may belong to another
  // process.
  if (pid_ <= 0 || ended_) return ended_;
  int status = 0;
  // With WNOHANG the result is 0 while the child runs, and nothing changes.
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    ended_ = true;
    status_ = status;
  } else if (r == -1) {
    ended_ = true;
  }
  return ended_;
}

// May reap the child as a side effect. The status is kept in status_, so a later Wait still
// reports it.
bool Child::Running() { return pid_ > 0 && !Reap(false); }

void Child::Signal(int signal) {
  // Until it is reaped, a child's pid cannot be reused, so a signal sent right after this check
  // cannot reach a stranger.
  if (Running()) kill(pid_, signal);
}

bool Child::Wait(std::chrono::milliseconds limit, int* status) {
  if (pid_ <= 0) return false;
  const auto deadline = Clock::now() + limit;
  // Reap comes before the deadline check, so a limit of 0 still looks once.
  while (!Reap(false)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *status = status_;
  return true;
}

void Child::Stop() {
  // The read end goes first, so a child blocked writing to a full pipe gets an error or SIGPIPE
  // and does not hang.
  if (out_ >= 0) close(out_);
  out_ = -1;
  pending_.clear();
  if (pid_ <= 0) return;
  int status = 0;
  Signal(SIGTERM);
  if (!Wait(std::chrono::seconds(5), &status)) {
    kill(pid_, SIGKILL);
    // A killed child ends at once; reaping it blocks only as long as that takes.
    Reap(true);
  }
  // Back to the state before a start: a second Stop, such as the destructor's, does nothing, and
  // Start may be called again.
  pid_ = -1;
  ended_ = false;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array. It creates the
  // directory with mode 0700, hence the chmod.
  char pattern[] = "/tmp/xmlenum-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  path_ = pattern;
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string file = path_ + "/" + name;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the path is returned.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

int ListenOnLoopback(int backlog, uint16_t* port) {
  *port = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // Port 0 from the zeroed address lets the system choose, and getsockname then overwrites the
  // address with the chosen port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

LoopbackHttpServer::LoopbackHttpServer(Answer answer) : answer_(std::move(answer)) {
  listener_ = ListenOnLoopback(64, &port_);
  // Started last, once the listener and port are set, because Loop uses the members without a
  // lock.
  if (listener_ >= 0) thread_ = std::thread([this] { Loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  // An idle Loop sees stop_ within its 20 ms poll. The join must come before the closes, since the
  // thread uses clients_ and the descriptors until it returns.
  if (thread_.joinable()) thread_.join();
  for (auto& c : clients_) close(c.first);
  if (listener_ >= 0) close(listener_);
}

void LoopbackHttpServer::Loop() {
  std::vector<pollfd> fds;
  while (!stop_) {
    // Rebuilt each round with the listener at index 0. The loop below walks this copy, so erasing
    // from clients_ is harmless, and a client accepted now is first polled next round.
    fds.assign(1, pollfd{listener_, POLLIN, 0});
    for (auto& c : clients_) fds.push_back({c.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        timeval limit{};
        limit.tv_sec = 10;
        // One thread serves every connection, so a peer that stops reading must not hold up the
        // others for good.
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        clients_[client];
        ++accepted_;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      // Hang-ups and errors also reach Serve, where recv fails or returns 0 and the connection is
      // closed.
      if (fds[i].revents == 0) continue;
      if (!Serve(fds[i].fd)) {
        close(fds[i].fd);
        clients_.erase(fds[i].fd);
      }
    }
  }
}

// Does one recv per call, then answers every complete request in the buffer in order, so pipelined
// requests work and a partial one waits for more bytes.
bool LoopbackHttpServer::Serve(int fd) {
  char chunk[4096];
  const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  std::string& pending = clients_[fd];
  pending.append(chunk, static_cast<size_t>(n));
  for (;;) {
    const size_t headEnd = pending.find("\r\n\r\n");
    if (headEnd == std::string::npos) return true;
    size_t length = 0;
    const size_t at = pending.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) {
      // 16 is the length of "Content-Length: ". A match beyond headEnd lies in the body and is
      // ignored.
      length = static_cast<size_t>(std::strtoul(pending.c_str() + at + 16, nullptr, 10));
    }
    // With headEnd 60 and length 10, the request is complete at 74 bytes and its body starts at
    // 64.
    if (pending.size() < headEnd + 4 + length) return true;
    const std::string request = pending.substr(0, headEnd + 4 + length);
    pending.erase(0, request.size());
    const std::shared_ptr<const std::string> bytes = answer_(request, headEnd + 4);
    if (bytes == nullptr) return false;
    for (size_t sent = 0; sent < bytes->size();) {
      // send may take only part of the bytes. MSG_NOSIGNAL makes a departed peer an error here,
      // where SIGPIPE would end the test process.
      const ssize_t k = send(fd, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
      if (k <= 0) return false;
      sent += static_cast<size_t>(k);
    }
  }
}

size_t ThreadCount() {
  std::error_code error;
  const std::filesystem::directory_iterator tasks("/proc/self/task", error);
  return error ? 0
               : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool Nginx::Installed() { return access(kProgram, X_OK) == 0; }

bool Nginx::Start(const std::string& answer, std::string* error) {
  if (!Installed()) {
    *error = std::string("nginx is not installed at ") + kProgram;
    return false;
  }
  const std::string& d = dir_.path();
  if (d.empty()) {
    *error = "no temporary directory for nginx";
    return false;
  }
  dir_.Write("www/scripts/Qalmo.dll", answer);
  port_ = FreeLoopbackPort();
  if (port_ == 0) {
    *error = "no free port on 127.0.0.1";
    return false;
  }

  // Smaller builds leave some modules out, and their temp-path directives with them.
  std::string built;
  {
    Child version;
    int status = 0;
    // nginx prints its -V text to stderr, hence the file. If this fails, built stays empty and
    // every temp-path directive is written.
    if (version.Start({kProgram, "-V"}, d + "/built.txt") &&
        version.Wait(std::chrono::seconds(30), &status))
      built = FileText(d + "/built.txt");
  }
  // "daemon off" keeps nginx in the process that child_ started, so child_ can signal and reap it.
  std::string conf = "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                     "/error.log;\n";
  if (geteuid() == 0) conf += "user root;\n";
  conf += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    if (built.find(std::string("--without-http_") + kind + "_module") == std::string::npos)
      conf += std::string("  ") + kind + "_temp_path " + d + "/" + kind + "_temp;\n";
  // A static file refuses POST with 405; error_page turns that into the file itself.
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + d +
          "/www;\n    location / {\n      default_type text/xml;\n"
          "      error_page 405 =200 $uri;\n    }\n  }\n}\n";
  std::string confPath = dir_.Write("nginx.conf", conf);

  if (!child_.Start({kProgram, "-p", d + "/", "-c", confPath, "-e", d + "/error.log"},
                    d + "/stderr.log")) {
    *error = "could not start nginx";
    return false;
  }
  // A busy machine can take seconds to start a program.
  for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    if (AcceptsConnections(port_)) return true;
    // Leaves the loop without returning, so that the logs are added to *error below.
    if (!child_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "nginx did not start listening on port " + std::to_string(port_) + ": " +
           FileText(d + "/error.log") + FileText(d + "/stderr.log");
  return false;
}

bool DirectoryProgram::Start(const std::string& program, const std::string& farm,
                             const std::vector<std::string>& options, const std::string& address) {
  std::vector<std::string> argv = {program, "--farm", farm, "--listen", address + ":0"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!child_.Start(argv)) return false;
  const std::string prefix = "listening on " + address + ":";
  std::string line;
  // WaitForLine accepts the prefix anywhere in a line; rfind at position 0 requires it at the
  // start.
  if (!child_.WaitForLine(prefix, std::chrono::seconds(20), &line) || line.rfind(prefix, 0) != 0)
    return false;
  const std::string digits = line.substr(prefix.size());
  // Only digits may follow: "8080" passes, "8080 ready" does not. Five digits at most keep strtol
  // in range, and 70000 is refused by the check after it.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long port = std::strtol(digits.c_str(), nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  address_ = address;
  port_ = static_cast<uint16_t>(port);
  return true;
}

}  // namespace xmlenum::test

// Real programs for the tests that run them: a child process on a pipe, a scratch
// directory, a free loopback port, a small HTTP server, nginx and the sample directory
// service. Everything started here is stopped by its owner's destructor, and every wait
// is bounded.
#ifndef XMLENUM_TESTS_SUPPORT_PROCESSES_H
#define XMLENUM_TESTS_SUPPORT_PROCESSES_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace xmlenum::test {

// A program run for one test, its stdout on a pipe. Stopped and reaped when it goes:
// SIGTERM, then SIGKILL after a bounded wait.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts argv (argv[0] is a path, not looked up). Its stderr is ours, or the file
  // stderrPath (truncated) when one is given. False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& stderrPath = "");
  // The next line of its stdout without the newline, waiting at most `limit`; false
  // at the end of its output or past the limit.
  bool ReadLine(std::chrono::milliseconds limit, std::string* line);
  // Reads lines until one contains `marker`, within `limit` for all of them.
  bool WaitForLine(const std::string& marker, std::chrono::milliseconds limit, std::string* line);
  // True while it has been started and has not ended.
  bool Running();
  // Sends `signal` unless it has ended.
  void Signal(int signal);
  // Waits at most `limit` for it to end; true with its wait status (for WIFEXITED and
  // the like) once it has, false while it still runs.
  bool Wait(std::chrono::milliseconds limit, int* status);
  // SIGTERM, SIGKILL after 5 s, reaped; closes the pipe. Nothing when not running.
  void Stop();

 private:
  bool Reap(bool block);

  int pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string pending_;  // read from stdout, not yet handed out as a line
};

// A fresh directory under /tmp (mode 0755, so that a server's workers can read it),
// removed with everything in it when it goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no directory could be made.
  const std::string& path() const { return path_; }
  // Writes `content` to `name` below the directory, making its parents; its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The threads of this process, as the system counts them.
size_t ThreadCount();

// The whole of a file; "" when it cannot be read.
std::string FileText(const std::string& path);

// True when something accepts a connection at the loopback address and port.
bool AcceptsConnections(uint16_t port, const std::string& address = "127.0.0.1");

// Waits up to 30 s for a server the child starts to accept connections; false at once
// when the child ends first.
bool WaitUntilListening(uint16_t port, Child* child, const std::string& address = "127.0.0.1");

// A port on 127.0.0.1 that nothing listens on (just given back by the system); 0 when
// the system gave none.
uint16_t FreeLoopbackPort();

// A socket listening on 127.0.0.1 at a port the system chose, stored in *port; -1
// (and *port 0) when the system gave none. The caller closes it.
int ListenOnLoopback(int backlog, uint16_t* port);

// A keep-alive HTTP/1.1 server on 127.0.0.1 at a port the system chose: one thread
// polls the listener and every connection. For each complete request (its head and a
// Content-Length body) it sends the bytes `answer` gives; none closes the connection.
// Every send waits at most 10 s. Stopped and joined by its destructor.
class LoopbackHttpServer {
 public:
  // The whole request and where its body starts; the answer's bytes, or null.
  using Answer =
      std::function<std::shared_ptr<const std::string>(const std::string& request, size_t body)>;

  explicit LoopbackHttpServer(Answer answer);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t Port() const { return port_; }  // 0 when it could not listen
  int Connections() const { return accepted_; }

 private:
  void Loop();
  bool Serve(int fd);  // false once the peer left or was refused

  Answer answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::map<int, std::string> clients_;  // what arrived and is not answered yet
  std::thread thread_;
};

// nginx in the foreground on a free 127.0.0.1 port, answering every request for
// /scripts/Qalmo.dll (POST too) with one fixed text/xml body. All it writes stays in
// its own temporary directory.
class Nginx {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  static bool Installed();

  // Starts it and waits at most 10 s until it accepts connections. False otherwise,
  // with *error saying why and what nginx logged.
  bool Start(const std::string& answer, std::string* error);
  uint16_t port() const { return port_; }

 private:
  TempDir dir_;  // declared before child_: removed only once nginx has stopped
  Child child_;
  uint16_t port_ = 0;
};

// The sample directory service program listening on a port the system picks.
class DirectoryProgram {
 public:
  // Runs `program` with the farm file `farm` on `address`:0, then `options`, and waits
  // at most 20 s for its "listening on ADDRESS:PORT" line. False when it did not come.
  bool Start(const std::string& program, const std::string& farm,
             const std::vector<std::string>& options, const std::string& address = "127.0.0.1");
  uint16_t port() const { return port_; }
  // "ADDRESS:PORT", as the driver takes a server.
  std::string Server() const { return address_ + ":" + std::to_string(port_); }
  Child& process() { return child_; }

 private:
  Child child_;
  std::string address_;
  uint16_t port_ = 0;
};

}  // namespace xmlenum::test

#endif  // XMLENUM_TESTS_SUPPORT_PROCESSES_H

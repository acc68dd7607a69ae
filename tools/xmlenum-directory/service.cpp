// The poll loop. Each connection answers its requests in order; a stalled answer is a
// deadline in the loop, never a sleep, so other clients are served meanwhile.
#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "answers.h"
#include "encoding.h"
#include "http.h"
#include "protocol.h"

namespace xmlenum::directory {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr size_t kMaxClients = 256;
// Connections the system may hold for us while the table is full: a burst waits there,
// unaccepted, instead of being turned away. The system caps it at its own limit.
constexpr int kListenBacklog = 4096;
constexpr size_t kReadPiece = 16 * 1024;
// After the last answer the peer gets this long to take it before the socket is closed;
// closing with unread input at once would reset the connection and lose the answer.
constexpr auto kDrainLimit = std::chrono::seconds(2);
// Out of descriptors system-wide or out of memory, with no connection to give up: how
// long accepting rests. Our own descriptors come free only when we close one, so
// running out of those rests until then.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kMaxWritePieces = 8;
constexpr const char* kServicePath = "/scripts/Qalmo.dll";

// The write end of the self-pipe; the signal handler can reach nothing else.
volatile sig_atomic_t signalPipe = -1;

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (signalPipe >= 0) {
    ssize_t ignored = write(signalPipe, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

// A piece of output: its own text (a head, a refusal), or an answer of the cache that
// every client sending it shares.
struct Piece {
  std::string owned;
  const std::string* shared = nullptr;

  const std::string& text() const { return shared != nullptr ? *shared : owned; }
};

struct Client {
  int fd = -1;
  std::string peer;
  uint16_t localPort = 0;
  std::string in;
  Clock::time_point requestStart;  // when the first byte of the request in `in` came
  std::deque<Piece> out;
  size_t outOffset = 0;  // into out.front()
  bool readClosed = false;
  bool closeAfterWrite = false;
  bool continueSent = false;
  bool answerPending = false;
  Clock::time_point answerDue;
  std::vector<Piece> pendingPieces;
  std::string pendingLog;
  bool pendingClose = false;
  Clock::time_point lastActivity;
  Clock::time_point accepted;
  bool served = false;    // has had an answer
  bool draining = false;  // answer written and the sending side shut
  Clock::time_point drainDue;
  bool dead = false;
};

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

class Service {
 public:
  Service(const Options& options, const Farm& farm, std::FILE* out, std::FILE* log)
      : options_(options), farm_(farm), out_(out), log_(log), settings_(options.answer) {}

  ~Service() {
    for (auto& client : clients_) Close(client);
    for (int fd : listeners_) close(fd);
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
  }

  int Run() {
    if (!StartSignals() || !StartListeners()) return 1;
    ResolveNamedAddress();
    WarnUnencodable();
    answers_ = std::make_unique<AnswerCache>(farm_, settings_, options_.framing, ports_);
    Loop();
    StopSignals();
    Log("stopping");
    return 0;
  }

 private:
  void Log(const std::string& line) {
    if (options_.quiet) return;
    std::fprintf(log_, "xmlenum-directory: %s\n", line.c_str());
    std::fflush(log_);
  }
  void Fatal(const std::string& line) {
    std::fprintf(log_, "xmlenum-directory: %s\n", line.c_str());
    std::fflush(log_);
  }

  bool StartSignals() {
    int fds[2];
    if (pipe(fds) != 0) {
      Fatal(std::string("pipe: ") + std::strerror(errno));
      return false;
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    for (int fd : fds) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    signalPipe = wakeWrite_;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &savedInt_);
    sigaction(SIGTERM, &action, &savedTerm_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &savedPipe_);
    return true;
  }

  void StopSignals() {
    sigaction(SIGINT, &savedInt_, nullptr);
    sigaction(SIGTERM, &savedTerm_, nullptr);
    sigaction(SIGPIPE, &savedPipe_, nullptr);
    signalPipe = -1;
  }

  bool StartListeners() {
    std::vector<std::string> bound;
    for (const auto& listen : options_.listens) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        Fatal(std::string("socket: ") + std::strerror(errno));
        return false;
      }
      listeners_.push_back(fd);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(listen.port);
      inet_pton(AF_INET, listen.host.c_str(), &address.sin_addr);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, kListenBacklog) != 0) {
        Fatal("cannot listen on " + listen.host + ":" + std::to_string(listen.port) + ": " +
              std::strerror(errno));
        return false;
      }
      socklen_t length = sizeof address;
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      bound.push_back(AddressText(address));
      ports_.push_back(ntohs(address.sin_port));
    }
    for (const auto& text : bound) std::fprintf(out_, "listening on %s\n", text.c_str());
    std::fflush(out_);
    return true;
  }

  // A dns: address is also offered as dotted to clients that ask for dot-port.
  void ResolveNamedAddress() {
    AddressSetting& address = settings_.address;
    if (address.mode != AddressSetting::Mode::kDns) return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
      const auto* ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text);
      address.dotted = text;
      freeaddrinfo(found);
    } else {
      Log(address.host + " does not resolve; it is named as dns-port to every client");
    }
  }

  void WarnUnencodable() {
    std::vector<std::string> names = UnencodableNames(farm_);
    std::string converted;
    if (!Utf8ToWindows1252(settings_.errorId, converted)) names.push_back(settings_.errorId);
    for (const auto& name : names) {
      // Written as the farm file writes it: a NUL would end the line on stderr.
      std::string shown;
      for (char c : name) {
        if (c == '\0')
          shown += "\\u0000";
        else
          shown += c;
      }
      Log("\"" + shown + "\" has characters Windows-1252 cannot hold; they are sent as \"?\"");
    }
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    for (;;) {
      fds.clear();
      owners.clear();
      fds.push_back({wakeRead_, POLLIN, 0});
      const bool accepting = Accepting(Clock::now());
      for (int fd : listeners_) fds.push_back({fd, static_cast<short>(accepting ? POLLIN : 0), 0});
      const size_t firstClient = fds.size();
      for (auto& client : clients_) {
        short events = 0;
        if (!client.readClosed &&
            (client.draining || (!client.closeAfterWrite && client.in.size() < InputLimit()))) {
          events |= POLLIN;
        }
        if (!client.out.empty()) events |= POLLOUT;
        fds.push_back({client.fd, events, 0});
        owners.push_back(&client);
      }
      const int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), Timeout());
      if (ready < 0 && errno != EINTR) {
        Fatal(std::string("poll: ") + std::strerror(errno));
        return;
      }
      if (ready > 0) {
        if ((fds[0].revents & POLLIN) != 0) return;
        for (size_t i = 1; i < firstClient; ++i) {
          if ((fds[i].revents & POLLIN) != 0) Accept(fds[i].fd);
        }
        for (size_t i = firstClient; i < fds.size(); ++i) {
          Client& client = *owners[i - firstClient];
          if (client.dead) continue;  // given up for a new connection
          const short revents = fds[i].revents;
          if ((revents & (POLLIN | POLLHUP)) != 0) Read(client);
          // Hung up or failed: nothing sent from now on could arrive.
          if ((revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
            client.dead = true;
            continue;
          }
          if ((revents & POLLOUT) != 0) Flush(client);
        }
      }
      const auto now = Clock::now();
      for (auto& client : clients_) {
        if (client.dead) continue;
        if (client.draining) {
          if (client.readClosed || now >= client.drainDue) client.dead = true;
          continue;
        }
        if (client.answerPending && now >= client.answerDue) Release(client);
        Advance(client);
        if (client.dead || client.draining) continue;
        if (Receiving(client)) {
          if (now >= client.requestStart + RequestLimit()) {
            Refuse(client, 408, "request not complete in time");
          }
        } else if (!client.answerPending && now - client.lastActivity >= kIdleLimit) {
          Log(client.peer + " idle, closed");
          client.dead = true;
        }
      }
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->dead) {
          Close(*it);
          it = clients_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Whether to take connections off the listener now. At the limit they stay in its
  // backlog until a connection closes or one can be given up for them.
  bool Accepting(Clock::time_point now) const {
    if (now < acceptPausedUntil_) return false;
    if (!descriptorsOut_ && LiveClients() < kMaxClients) return true;
    for (const auto& client : clients_) {
      if (Idle(client, now)) return true;
    }
    return false;
  }

  size_t InputLimit() const { return limits_.head + limits_.body + kReadPiece; }

  std::chrono::milliseconds RequestLimit() const {
    return std::chrono::milliseconds(options_.requestTimeoutMs);
  }

  // Nothing to write and nothing owed: the client is between requests or sending one.
  static bool Quiet(const Client& client) {
    return !client.draining && !client.answerPending && client.out.empty() &&
           !client.closeAfterWrite;
  }
  // A request has begun to arrive and is not complete yet.
  static bool Receiving(const Client& client) { return Quiet(client) && !client.in.empty(); }

  int Timeout() const {
    const auto now = Clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit);
    const auto consider = [&](Clock::time_point due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    };
    if (now < acceptPausedUntil_) consider(acceptPausedUntil_);
    const bool full = descriptorsOut_ || LiveClients() >= kMaxClients;
    for (const auto& client : clients_) {
      // A silent new connection may be given up once its request is overdue.
      if (full && !client.served && Quiet(client) && client.in.empty() &&
          now < client.accepted + RequestLimit()) {
        consider(client.accepted + RequestLimit());
      }
      if (client.draining) {
        consider(client.drainDue);
      } else if (client.answerPending) {
        consider(client.answerDue);
      } else if (Receiving(client)) {
        consider(client.requestStart + RequestLimit());
      } else {
        consider(client.lastActivity + kIdleLimit);
      }
    }
    return static_cast<int>(wait.count());
  }

  // A connection that may be given up for a new one: nothing owed, nothing of a request
  // received, and either answered before or silent for longer than a request may take
  // (a new connection's request is often still on its way).
  bool Idle(const Client& client, Clock::time_point now) const {
    return !client.dead && client.fd >= 0 && Quiet(client) && client.in.empty() &&
           (client.served || now - client.accepted >= RequestLimit());
  }

  // Closes the idle connection quiet longest, to make room. One whose next request has
  // arrived unread is not idle: its bytes are taken in, and it is answered instead.
  bool GiveUpIdlest(const char* why) {
    const auto now = Clock::now();
    std::vector<Client*> idle;
    for (auto& client : clients_) {
      if (Idle(client, now)) idle.push_back(&client);
    }
    std::sort(idle.begin(), idle.end(),
              [](const Client* a, const Client* b) { return a->lastActivity < b->lastActivity; });
    for (Client* client : idle) {
      char byte = 0;
      const ssize_t n = recv(client->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        Read(*client);
        continue;
      }
      Log(client->peer + " closed: " + why);
      Close(*client);
      client->dead = true;
      return true;
    }
    return false;
  }

  void Accept(int listener) {
    for (;;) {
      if (LiveClients() >= kMaxClients && !GiveUpIdlest("the idlest of too many connections")) {
        return;  // the rest wait in the backlog
      }
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          const int error = errno;
          if (GiveUpIdlest("out of descriptors for a new connection")) continue;
          // The listener stays readable, so polling it again at once would spin.
          if (!shortLogged_) {
            Log(std::string("accept: ") + std::strerror(error) + "; accepting again once " +
                (error == EMFILE ? "a connection closes" : "the system has room"));
            shortLogged_ = true;
          }
          if (error == EMFILE) {
            descriptorsOut_ = true;
          } else {
            acceptPausedUntil_ = Clock::now() + kAcceptPause;
          }
          return;
        }
        shortLogged_ = false;  // caught up: the backlog is empty
        return;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in local{};
      length = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      Client client;
      client.fd = fd;
      client.peer = AddressText(peer);
      client.localPort = ntohs(local.sin_port);
      client.lastActivity = Clock::now();
      client.accepted = client.lastActivity;
      clients_.push_back(std::move(client));
    }
  }

  size_t LiveClients() const {
    size_t live = 0;
    for (const auto& client : clients_) live += client.dead ? 0 : 1;
    return live;
  }

  void Read(Client& client) {
    if (client.readClosed || client.fd < 0) return;
    char piece[kReadPiece];
    for (;;) {
      const ssize_t n = recv(client.fd, piece, sizeof piece, 0);
      if (n > 0) {
        if (client.draining) continue;
        if (client.in.empty()) client.requestStart = Clock::now();
        client.in.append(piece, static_cast<size_t>(n));
        client.lastActivity = Clock::now();
        if (client.in.size() >= InputLimit()) return;
        continue;
      }
      if (n == 0) {
        client.readClosed = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) client.dead = true;
      return;
    }
  }

  void Flush(Client& client) {
    if (client.fd < 0) return;
    while (!client.out.empty()) {
      iovec pieces[kMaxWritePieces];
      int count = 0;
      size_t offset = client.outOffset;
      for (const Piece& piece : client.out) {
        if (count == kMaxWritePieces) break;
        const std::string& text = piece.text();
        pieces[count].iov_base = const_cast<char*>(text.data() + offset);
        pieces[count].iov_len = text.size() - offset;
        offset = 0;
        ++count;
      }
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<size_t>(count);
      const ssize_t n = sendmsg(client.fd, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) client.dead = true;
        return;
      }
      client.lastActivity = Clock::now();
      auto sent = static_cast<size_t>(n);
      while (sent > 0 && !client.out.empty()) {
        const size_t left = client.out.front().text().size() - client.outOffset;
        if (sent < left) {
          client.outOffset += sent;
          break;
        }
        sent -= left;
        client.out.pop_front();
        client.outOffset = 0;
      }
      while (!client.out.empty() && client.out.front().text().size() == client.outOffset) {
        client.out.pop_front();
        client.outOffset = 0;
      }
    }
    // A request that came during the answer is timed from now on.
    if (!client.in.empty()) client.requestStart = Clock::now();
    if (client.closeAfterWrite && !client.draining) {
      shutdown(client.fd, SHUT_WR);
      client.draining = true;
      client.drainDue = Clock::now() + kDrainLimit;
    }
  }

  void Queue(Client& client, std::vector<Piece> pieces, bool close) {
    for (auto& piece : pieces) client.out.push_back(std::move(piece));
    client.closeAfterWrite = close;
    Flush(client);
  }

  void Release(Client& client) {
    client.answerPending = false;
    Log(client.pendingLog);
    Queue(client, std::move(client.pendingPieces), client.pendingClose);
    client.pendingPieces.clear();
  }

  void Refuse(Client& client, int status, const std::string& why) {
    const std::string body = std::string(StatusText(status)) + "\n";
    Log(client.peer + " " + why + " " + std::to_string(status) + " " + std::to_string(body.size()) +
        " bytes");
    client.in.clear();
    Queue(client, Owned(BuildResponse(status, "text/plain", body, Framing{}, false)), true);
  }

  static std::vector<Piece> Owned(std::vector<std::string> texts) {
    std::vector<Piece> pieces(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) pieces[i].owned = std::move(texts[i]);
    return pieces;
  }

  // Takes the next complete request off the input and answers it, one at a time.
  void Advance(Client& client) {
    while (!client.dead && !client.answerPending && client.out.empty() && !client.closeAfterWrite) {
      HttpHead head;
      size_t headLength = 0;
      switch (ParseRequestHead(client.in, limits_, head, headLength)) {
        case HeadStatus::kIncomplete:
          if (client.readClosed) client.dead = true;
          return;
        case HeadStatus::kMalformed:
          return Refuse(client, 400, "malformed request");
        case HeadStatus::kTooLarge:
          return Refuse(client, 413, "request too large");
        case HeadStatus::kNoLength:
          return Refuse(client, 411, "POST without length");
        case HeadStatus::kUnsupported:
          return Refuse(client, 501, "request transfer coding");
        case HeadStatus::kComplete:
          break;
      }
      if (client.in.size() - headLength < head.contentLength) {
        if (client.readClosed) {
          client.dead = true;
        } else if (head.expectContinue && !client.continueSent) {
          client.continueSent = true;
          Queue(client, Owned({"HTTP/1.1 100 Continue\r\n\r\n"}), false);
        }
        return;
      }
      const std::string body = client.in.substr(headLength, head.contentLength);
      client.in.erase(0, headLength + head.contentLength);
      client.continueSent = false;
      client.served = true;
      Answer(client, head, body);
    }
  }

  void Answer(Client& client, const HttpHead& head, const std::string& body) {
    const bool keepAlive = head.keepAlive && !options_.closeEach;
    std::vector<Piece> pieces;
    std::string line;
    const bool headOnly = head.method == "HEAD";
    if (!EqualsIgnoreCase(TargetPath(head.target), kServicePath)) {
      const std::string text = "Not Found\n";
      pieces = Owned(BuildResponse(404, "text/plain", text, Framing{}, keepAlive, {}, headOnly));
      line = head.method + " " + head.target + " 404 " + std::to_string(text.size()) + " bytes";
    } else if (head.method != "POST") {
      const std::string text = "Method Not Allowed\n";
      pieces = Owned(BuildResponse(405, "text/plain", text, Framing{}, keepAlive, "Allow: POST\r\n",
                                   headOnly));
      line = head.method + " " + head.target + " 405 " + std::to_string(text.size()) + " bytes";
    } else {
      const ProtocolRequest request = ParseProtocolRequest(body);
      const PreparedAnswer& answer = answers_->Find(request, client.localPort);
      pieces.resize(4);
      pieces[0].owned =
          ResponseHead(200, "text/xml", answer.length, options_.framing.chunked, keepAlive);
      pieces[1].shared = &answer.body;
      if (answer.items != nullptr) pieces[2].shared = answer.items;
      pieces[3].shared = &answer.tail;
      line = (request.element.empty() ? "-" : request.element) + " " +
             (request.version.empty() ? "-" : request.version) + " 200 " +
             std::to_string(answer.length) + " bytes";
      if (answer.outcome != "ok") line += " (" + answer.outcome + ")";
      if (!request.detail.empty()) line += ": " + request.detail;
    }
    line = client.peer + " " + line;
    if (options_.stallMs > 0) {
      client.answerPending = true;
      client.answerDue = Clock::now() + std::chrono::milliseconds(options_.stallMs);
      client.pendingPieces = std::move(pieces);
      client.pendingLog = line;
      client.pendingClose = !keepAlive;
      return;
    }
    Log(line);
    Queue(client, std::move(pieces), !keepAlive);
  }

  void Close(Client& client) {
    if (client.fd >= 0) {
      close(client.fd);
      descriptorsOut_ = false;  // one is free now
    }
    client.fd = -1;
  }

  const Options& options_;
  const Farm& farm_;
  std::FILE* out_;
  std::FILE* log_;
  AnswerSettings settings_;
  HttpLimits limits_;
  std::unique_ptr<AnswerCache> answers_;  // made once the listeners' ports are known
  std::vector<int> listeners_;
  std::vector<uint16_t> ports_;
  Clock::time_point acceptPausedUntil_;
  bool descriptorsOut_ = false;  // accept found every descriptor of ours in use
  bool shortLogged_ = false;     // the shortage is logged; once until the backlog empties
  std::list<Client> clients_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  struct sigaction savedInt_ {};
  struct sigaction savedTerm_ {};
  struct sigaction savedPipe_ {};
};

}  // namespace

int RunService(const Options& options, const Farm& farm, std::FILE* out, std::FILE* log) {
  Service service(options, farm, out, log);
  return service.Run();
}

}  // namespace xmlenum::directory

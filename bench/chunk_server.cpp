// chunk_server: a directory service's answers with chunked transfer coding, for the
// whole-program runs (bench/host_vs_floor.sh). It listens on 127.0.0.1 at one port
// for each answer file, prints the ports one a line, and serves one connection at a
// time: a request whose body asks for protocol information gets PROTOCOL, any other
// POST the port's file, in chunks of CHUNK bytes, one write a chunk, without delay.
// Each request is logged to stderr as "connection request request-bytes answer-bytes".
//
//   chunk_server [--chunk BYTES] PROTOCOL FILE...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSocketLimitSeconds = 10;  // a client that stops is dropped after this

bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

bool WriteAll(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    while (count > 0 && static_cast<size_t>(n) >= parts->iov_len) {
      n -= static_cast<ssize_t>(parts->iov_len);
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + n;
      parts->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// The answer's head, then its body in chunks, one write a chunk: the head goes with
// the first and the last chunk with the one before it, as a server writes them that
// buffers its head and ends on the final write. The bytes written, or -1.
long long SendChunked(int fd, const std::string& body, size_t chunk) {
  static char kHead[] =
      "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/xml\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  static char kCrlf[] = "\r\n";
  static char kLast[] = "0\r\n\r\n";
  long long sent = 0;
  char line[24];
  size_t at = 0;
  do {
    const size_t n = body.size() - at < chunk ? body.size() - at : chunk;
    iovec parts[5];
    int count = 0;
    if (at == 0) parts[count++] = {kHead, sizeof kHead - 1};
    if (n != 0) {
      const int length = std::snprintf(line, sizeof line, "%zx\r\n", n);
      parts[count++] = {line, static_cast<size_t>(length)};
      parts[count++] = {const_cast<char*>(body.data() + at), n};
      parts[count++] = {kCrlf, 2};
    }
    at += n;
    if (at == body.size()) parts[count++] = {kLast, sizeof kLast - 1};
    for (int i = 0; i < count; ++i) sent += static_cast<long long>(parts[i].iov_len);
    if (!WriteAll(fd, parts, count)) return -1;
  } while (at < body.size());
  return sent;
}

// Serves requests on one connection until the client closes it.
void Serve(int fd, int connection, const std::string& protocol, const std::string& answer,
           size_t chunk) {
  std::string in;
  char buffer[8192];
  for (int request = 1;; ++request) {
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
      if (in.size() > 65536) return;
    }
    std::string head = in.substr(0, headEnd + 4);
    for (char& c : head) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const size_t field = head.find("\r\ncontent-length:");
    const size_t length =
        field == std::string::npos ? 0 : std::strtoul(head.c_str() + field + 17, nullptr, 10);
    while (in.size() < headEnd + 4 + length) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
    }
    const std::string body = in.substr(headEnd + 4, length);
    in.erase(0, headEnd + 4 + length);
    const bool asksProtocol = body.find("RequestProtocolInfo") != std::string::npos;
    const long long sent = SendChunked(fd, asksProtocol ? protocol : answer, chunk);
    std::fprintf(stderr, "%d %d %zu %lld\n", connection, request, headEnd + 4 + length, sent);
    if (sent < 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t chunk = 16384;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--chunk") == 0) {
    chunk = std::strtoul(argv[2], nullptr, 10);
    first = 3;
  }
  if (argc - first < 2 || chunk == 0) {
    std::fprintf(stderr, "usage: chunk_server [--chunk BYTES] PROTOCOL FILE...\n");
    return 2;
  }
  std::string protocol;
  if (!ReadFile(argv[first], &protocol)) {
    std::fprintf(stderr, "chunk_server: cannot read %s\n", argv[first]);
    return 1;
  }
  std::vector<std::string> answers;
  std::vector<pollfd> listeners;
  for (int i = first + 1; i < argc; ++i) {
    answers.emplace_back();
    if (!ReadFile(argv[i], &answers.back())) {
      std::fprintf(stderr, "chunk_server: cannot read %s\n", argv[i]);
      return 1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      std::fprintf(stderr, "chunk_server: cannot listen on 127.0.0.1\n");
      return 1;
    }
    listeners.push_back({fd, POLLIN, 0});
    std::printf("%u\n", ntohs(a.sin_port));
  }
  std::fflush(stdout);
  setvbuf(stderr, nullptr, _IOLBF, 0);
  for (int connection = 1;;) {
    if (poll(listeners.data(), listeners.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
      if ((listeners[i].revents & POLLIN) == 0) continue;
      const int fd = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{};
      limit.tv_sec = kSocketLimitSeconds;
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // Each write goes out at once, as from nginx on a kept-alive connection; else a
      // chunk short of a segment waits for the client's delayed ACK.
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Serve(fd, connection++, protocol, answers[i], chunk);
      close(fd);
    }
  }
}

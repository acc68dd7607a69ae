// floor_client: the least a program does to do what `xmlenum apps` does, for timing
// whole programs against. It makes the same exchanges on the wire: on one kept-alive
// connection the protocol-information request, then the application request (version
// 1.1, Windows-1252, dotted addresses), the second on a new connection only when the
// server closed the first. It receives with one buffer of the host library's size,
// looks at nothing but the framing and the names' elements, and writes the names one
// a line to stdout as the program does.
//
//   floor_client [--buffer BYTES] [--exchanges 1|2] [--verbose] A.B.C.D:PORT
//   floor_client --content-lengths     the Content-Length of the two requests
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "floor_names.h"
#include "floor_receive.h"

namespace {

constexpr char kPrologue[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
    "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n";
constexpr char kProtocolBody[] =
    "<TarvoProtocol version=\"1.1\"><RequestProtocolInfo><ServerAddress addresstype=\"dot-port\" "
    "/></RequestProtocolInfo></TarvoProtocol>\r\n";
constexpr char kApplicationsBody[] =
    "<TarvoProtocol version=\"1.1\"><RequestAppData><Scope traverse=\"onelevel\" />\r\n"
    "<ServerType>all</ServerType><ClientType>kes30</ClientType>\r\n"
    "</RequestAppData></TarvoProtocol>\r\n";
constexpr int kSocketLimitSeconds = 10;

std::string Body(const char* request) { return std::string(kPrologue) + request; }

// The request as the driver writes it: the same head lines in the same order.
std::string Request(const std::string& host, const std::string& body) {
  return "POST /scripts/Qalmo.dll HTTP/1.1\r\nContent-type: text/xml\r\nHost: " + host +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: Keep-Alive\r\n\r\n" + body;
}

int Usage() {
  std::fprintf(stderr,
               "usage: floor_client [--buffer BYTES] [--exchanges 1|2] [--verbose] A.B.C.D:PORT\n"
               "       floor_client --content-lengths\n");
  return 2;
}

int Connect(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{};
  limit.tv_sec = kSocketLimitSeconds;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a kept-alive connection is still open, as a client looks before reusing it.
bool StillOpen(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
  int exchanges = 2;
  bool verbose = false;
  size_t bufferSize = xmlenum::bench::kDefaultReceiveBuffer;
  const char* server = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--content-lengths") {
      std::printf("%zu %zu\n", Body(kProtocolBody).size(), Body(kApplicationsBody).size());
      return 0;
    }
    if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--exchanges" && i + 1 < argc) {
      exchanges = std::atoi(argv[++i]);
      if (exchanges != 1 && exchanges != 2) return Usage();
    } else if (arg == "--buffer" && i + 1 < argc) {
      const long long size = std::atoll(argv[++i]);
      if (size < 1 || size > (1LL << 30)) return Usage();
      bufferSize = static_cast<size_t>(size);
    } else if (server == nullptr && arg[0] != '-') {
      server = argv[i];
    } else {
      return Usage();
    }
  }
  if (server == nullptr) return Usage();
  const std::string host = server;
  const size_t colon = host.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, host.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    return Usage();
  }
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1)));

  const std::unique_ptr<char[]> buffer(new char[bufferSize]);
  xmlenum::bench::NameWriter names(STDOUT_FILENO);
  const char* bodies[2] = {kProtocolBody, kApplicationsBody};
  int64_t total = 0;
  int connections = 0;
  int fd = -1;
  for (int i = 2 - exchanges; i < 2; ++i) {
    if (fd >= 0 && !StillOpen(fd)) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      fd = Connect(address);
      ++connections;
      if (fd < 0) {
        std::fprintf(stderr, "floor_client: cannot connect to %s\n", server);
        return 1;
      }
    }
    int64_t got = -1;
    if (xmlenum::bench::SendAll(fd, Request(host, Body(bodies[i])))) {
      got = i == 1 ? xmlenum::bench::ReceiveAnswer(fd, buffer.get(), bufferSize, names)
                   : xmlenum::bench::ReceiveAnswer(fd, buffer.get(), bufferSize,
                                                   xmlenum::bench::detail::IgnoreBody{});
    }
    if (got < 0) {
      std::fprintf(stderr, "floor_client: exchange %d with %s failed\n", i + 1, server);
      close(fd);
      return 1;
    }
    total += got;
  }
  close(fd);
  if (!names.Finish()) {
    std::fprintf(stderr, "floor_client: cannot write the names\n");
    return 1;
  }
  if (verbose) {
    std::fprintf(stderr,
                 "floor_client: %lld bytes received in %d exchanges on %d connections, "
                 "%llu names, %zu-byte buffer\n",
                 static_cast<long long>(total), exchanges, connections,
                 static_cast<unsigned long long>(names.names()), bufferSize);
  }
  return 0;
}

// floor_client: the least a program does to fetch the application list, for timing
// whole programs against. On one kept-alive connection it posts the same two requests
// the driver posts for `xmlenum apps` (the protocol-information request, then the
// application request, version 1.1, Windows-1252, dotted addresses) and receives each
// answer into one 4 KiB buffer until its body ends, looking at nothing but the framing.
//
//   floor_client [--exchanges 1|2] [--verbose] A.B.C.D:PORT
//   floor_client --content-lengths     the Content-Length of the two requests
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
               "usage: floor_client [--exchanges 1|2] [--verbose] A.B.C.D:PORT\n"
               "       floor_client --content-lengths\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int exchanges = 2;
  bool verbose = false;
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
    } else if (server == nullptr && arg[0] != '-') {
      server = argv[i];
    } else {
      return Usage();
    }
  }
  if (server == nullptr) return Usage();
  const std::string host = server;
  const size_t colon = host.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, host.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    return Usage();
  }
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1)));

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  timeval limit{};
  limit.tv_sec = kSocketLimitSeconds;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "floor_client: cannot connect to %s\n", server);
    close(fd);
    return 1;
  }
  const char* bodies[2] = {kProtocolBody, kApplicationsBody};
  int64_t total = 0;
  for (int i = 2 - exchanges; i < 2; ++i) {
    const int64_t got = xmlenum::bench::SendAll(fd, Request(host, Body(bodies[i])))
                            ? xmlenum::bench::ReceiveAnswer(fd)
                            : -1;
    if (got < 0) {
      std::fprintf(stderr, "floor_client: exchange %d with %s failed\n", i + 1, server);
      close(fd);
      return 1;
    }
    total += got;
  }
  close(fd);
  if (verbose) {
    std::fprintf(stderr, "floor_client: %lld bytes received in %d exchanges\n",
                 static_cast<long long>(total), exchanges);
  }
  return 0;
}

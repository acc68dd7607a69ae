// The receive floor: the least any client does to take one HTTP/1.1 answer off a
// connected socket. One buffer as large as the host library's, and a look at the
// framing only, so that the loop knows where the body ends; the body's bytes are
// handed to a sink as they come, in place.
#ifndef XMLENUM_BENCH_FLOOR_RECEIVE_H
#define XMLENUM_BENCH_FLOOR_RECEIVE_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace xmlenum::bench {

// What the host library receives into per call; the floor takes as much.
constexpr size_t kDefaultReceiveBuffer = 256 * 1024;

// Sends all of the bytes; false on a failure.
inline bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

namespace detail {

inline std::string Lower(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct IgnoreBody {
  void operator()(const char*, size_t) const {}
};

}  // namespace detail

// Receives one answer into buffer (size bytes) until its body ends (Content-Length or
// chunked), handing each run of body bytes to sink(data, length). Answers the bytes
// received, head and framing included, or -1 when the status is not 200, the framing
// is missing or bad, or the peer stops early. Bytes past the end of the body cannot
// occur: the server answers only what was asked.
template <typename Sink>
int64_t ReceiveAnswer(int fd, char* buffer, size_t size, Sink&& sink) {
  enum State { kHead, kLength, kSizeLine, kData, kDataEnd, kTrailer, kDone };
  std::string head;
  State state = kHead;
  uint64_t remaining = 0;  // body bytes (kLength) or chunk bytes (kData) still to come
  uint64_t chunk = 0;      // the chunk size being read
  bool extension = false;  // past a ';' on the size line
  bool emptyLine = true;   // trailer: nothing but CR on this line yet
  int64_t total = 0;
  while (state != kDone) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    total += n;
    const char* p = buffer;
    const char* const end = buffer + n;
    while (p < end && state != kDone) {
      switch (state) {
        case kHead: {
          const size_t before = head.size();
          // A head is short: look at a few KiB at a time, not at the whole buffer.
          const size_t look =
              static_cast<size_t>(end - p) < 4096 ? static_cast<size_t>(end - p) : size_t{4096};
          head.append(p, look);
          const size_t at = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
          if (at == std::string::npos) {
            if (head.size() >= 65536) return -1;
            p += look;
            break;
          }
          p += at + 4 - before;
          head.resize(at + 4);
          if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.compare(9, 3, "200") != 0) return -1;
          const std::string lower = detail::Lower(head);
          const size_t coding = lower.find("\r\ntransfer-encoding:");
          const size_t length = lower.find("\r\ncontent-length:");
          if (coding != std::string::npos &&
              lower.find("chunked", coding) < lower.find("\r\n", coding + 2)) {
            state = kSizeLine;
          } else if (length != std::string::npos) {
            remaining = std::strtoull(lower.c_str() + length + 17, nullptr, 10);
            state = remaining == 0 ? kDone : kLength;
          } else {
            return -1;
          }
          break;
        }
        case kLength:
        case kData: {
          const uint64_t have = static_cast<uint64_t>(end - p);
          const uint64_t take = have < remaining ? have : remaining;
          sink(p, static_cast<size_t>(take));
          p += take;
          remaining -= take;
          if (remaining == 0) state = state == kLength ? kDone : kDataEnd;
          break;
        }
        case kSizeLine: {
          const char c = *p++;
          if (c == '\n') {
            state = chunk == 0 ? kTrailer : kData;
            remaining = chunk;
            chunk = 0;
            extension = false;
            emptyLine = true;
          } else if (c == ';') {
            extension = true;
          } else if (!extension && detail::HexValue(c) >= 0) {
            if (chunk >> 60 != 0) return -1;
            chunk = chunk * 16 + static_cast<uint64_t>(detail::HexValue(c));
          }
          break;
        }
        case kDataEnd:
          if (*p++ == '\n') state = kSizeLine;
          break;
        case kTrailer: {
          const char c = *p++;
          if (c == '\n') {
            if (emptyLine) state = kDone;
            emptyLine = true;
          } else if (c != '\r') {
            emptyLine = false;
          }
          break;
        }
        case kDone:
          break;
      }
    }
  }
  return total;
}

// The same into a buffer of its own of the host library's size, the body unread.
inline int64_t ReceiveAnswer(int fd) {
  static const std::unique_ptr<char[]> buffer(new char[kDefaultReceiveBuffer]);
  return ReceiveAnswer(fd, buffer.get(), kDefaultReceiveBuffer, detail::IgnoreBody{});
}

}  // namespace xmlenum::bench

#endif  // XMLENUM_BENCH_FLOOR_RECEIVE_H

// HTTP/1.1 for the service: reading request heads within bounds, and framing answers.
#ifndef XMLENUM_DIRECTORY_HTTP_H
#define XMLENUM_DIRECTORY_HTTP_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace xmlenum::directory {

struct HttpLimits {
  size_t head = 16 * 1024;
  size_t body = 64 * 1024;
};

struct HttpHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  size_t contentLength = 0;
  bool keepAlive = true;
  bool expectContinue = false;
};

enum class HeadStatus {
  kIncomplete,   // no complete head yet, still within the bound
  kComplete,     // head and headLength set
  kMalformed,    // 400
  kTooLarge,     // head or announced body beyond the bounds: 413
  kNoLength,     // POST without Content-Length: 411
  kUnsupported,  // a transfer coding on the request: 501
};

// Reads the head at the start of data; on kComplete, headLength is its size in bytes
// (the empty line included) and the body of head.contentLength bytes follows.
HeadStatus ParseRequestHead(std::string_view data, const HttpLimits& limits, HttpHead& head,
                            size_t& headLength);

struct Framing {
  static constexpr size_t kDefaultChunkSize = 16 * 1024;
  bool chunked = false;
  size_t chunkSize = kDefaultChunkSize;
};

// The head of an answer whose body has bodyLength bytes (before any chunk framing).
std::string ResponseHead(int status, std::string_view contentType, size_t bodyLength, bool chunked,
                         bool keepAlive, std::string_view extraHeaders = {});

// The body as chunks of chunkSize bytes (the last one shorter) and the closing chunk.
std::string ChunkedBody(std::string_view body, size_t chunkSize);

// The answer as the pieces to write, each by its own send: the head, then the body
// (one piece), or with chunked framing one piece per chunk and the closing chunk.
// headOnly leaves the body out (an answer to HEAD).
std::vector<std::string> BuildResponse(int status, std::string_view contentType,
                                       std::string_view body, const Framing& framing,
                                       bool keepAlive, std::string_view extraHeaders = {},
                                       bool headOnly = false);

const char* StatusText(int status);

// The path a request target names, without its query: the target itself in origin form,
// the part after the authority in absolute form ("http://host:port/path"; "/" when there
// is none).
std::string_view TargetPath(std::string_view target);

}  // namespace xmlenum::directory

#endif  // XMLENUM_DIRECTORY_HTTP_H

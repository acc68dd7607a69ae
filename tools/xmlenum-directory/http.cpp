// Request heads are parsed strictly: anything the service would have to guess at is
// refused, since it only ever talks to the driver and to test clients.
#include "http.h"

#include <cstdint>
#include <cstdio>

#include "encoding.h"

namespace xmlenum::directory {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Lines end in LF, optionally preceded by CR.
bool NextLine(std::string_view data, size_t& pos, std::string_view& line) {
  const size_t end = data.find('\n', pos);
  if (end == std::string_view::npos) return false;
  line = data.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = end + 1;
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    if (EqualsIgnoreCase(Trim(list.substr(pos, comma - pos)), token)) return true;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

HeadStatus ParseRequestHead(std::string_view data, const HttpLimits& limits, HttpHead& head,
                            size_t& headLength) {
  head = HttpHead{};
  size_t pos = 0;
  // Stray empty lines before a request are tolerated.
  while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) ++pos;
  const size_t start = pos;
  std::string_view line;
  std::vector<std::string_view> lines;
  for (;;) {
    if (!NextLine(data, pos, line)) {
      return data.size() - start > limits.head ? HeadStatus::kTooLarge : HeadStatus::kIncomplete;
    }
    if (pos - start > limits.head) return HeadStatus::kTooLarge;
    if (line.empty()) break;
    lines.push_back(line);
  }
  headLength = pos;
  if (lines.empty()) return HeadStatus::kMalformed;

  for (std::string_view l : lines) {
    for (char c : l) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7F) return HeadStatus::kMalformed;
    }
  }
  const std::string_view requestLine = lines.front();
  const size_t space1 = requestLine.find(' ');
  const size_t space2 =
      space1 == std::string_view::npos ? space1 : requestLine.find(' ', space1 + 1);
  if (space2 == std::string_view::npos) return HeadStatus::kMalformed;
  const std::string_view method = requestLine.substr(0, space1);
  const std::string_view target = requestLine.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = requestLine.substr(space2 + 1);
  if (method.empty() || target.empty()) return HeadStatus::kMalformed;
  for (char c : method) {
    if (!IsTokenChar(c)) return HeadStatus::kMalformed;
  }
  if (target.find_first_of(" \t") != std::string_view::npos) return HeadStatus::kMalformed;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadStatus::kMalformed;
  head.method = std::string(method);
  head.target = std::string(target);
  head.version = std::string(version);
  head.keepAlive = version == "HTTP/1.1";

  bool haveLength = false;
  bool lengthTooLarge = false;
  bool transferCoding = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view header = lines[i];
    const size_t colon = header.find(':');
    if (colon == 0 || colon == std::string_view::npos) return HeadStatus::kMalformed;
    const std::string_view name = header.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return HeadStatus::kMalformed;  // also a folded line
    }
    const std::string_view value = Trim(header.substr(colon + 1));
    if (EqualsIgnoreCase(name, "Content-Length")) {
      if (value.empty()) return HeadStatus::kMalformed;
      uint64_t length = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return HeadStatus::kMalformed;
        // Saturates: any length this long is beyond the bound anyway.
        if (length <= limits.body) length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      if (length > limits.body) {
        lengthTooLarge = true;
        length = limits.body + 1;
      }
      const auto size = static_cast<size_t>(length);
      // Two lengths that disagree leave the body's end in doubt.
      if (haveLength && size != head.contentLength) return HeadStatus::kMalformed;
      head.contentLength = size;
      haveLength = true;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      transferCoding = true;
    } else if (EqualsIgnoreCase(name, "Connection")) {
      if (HasToken(value, "close")) {
        head.keepAlive = false;
      } else if (HasToken(value, "keep-alive")) {
        head.keepAlive = true;
      }
    } else if (EqualsIgnoreCase(name, "Expect")) {
      if (!EqualsIgnoreCase(value, "100-continue")) return HeadStatus::kMalformed;
      head.expectContinue = true;
    }
  }
  if (transferCoding) return HeadStatus::kUnsupported;
  if (lengthTooLarge) return HeadStatus::kTooLarge;
  if (!haveLength && head.method == "POST") return HeadStatus::kNoLength;
  return HeadStatus::kComplete;
}

const char* StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string_view TargetPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  const size_t scheme = path.find("://");
  if (!path.empty() && path.front() != '/' && scheme != std::string_view::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  return path;
}

std::string ResponseHead(int status, std::string_view contentType, size_t bodyLength, bool chunked,
                         bool keepAlive, std::string_view extraHeaders) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  head += "Server: xmlenum-directory\r\n";
  if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  }
  head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += extraHeaders;
  head += "\r\n";
  return head;
}

static std::string ChunkLine(size_t size) {
  char line[24];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line;
}

std::string ChunkedBody(std::string_view body, size_t chunkSize) {
  std::string framed;
  const size_t chunks = chunkSize == 0 ? 0 : (body.size() + chunkSize - 1) / chunkSize;
  framed.reserve(body.size() + chunks * 12 + 5);
  for (size_t pos = 0; pos < body.size(); pos += chunkSize) {
    const std::string_view chunk = body.substr(pos, chunkSize);
    framed += ChunkLine(chunk.size());
    framed += chunk;
    framed += "\r\n";
  }
  framed += "0\r\n\r\n";
  return framed;
}

std::vector<std::string> BuildResponse(int status, std::string_view contentType,
                                       std::string_view body, const Framing& framing,
                                       bool keepAlive, std::string_view extraHeaders,
                                       bool headOnly) {
  std::vector<std::string> pieces;
  const bool chunked = framing.chunked && framing.chunkSize > 0;
  pieces.push_back(
      ResponseHead(status, contentType, body.size(), chunked, keepAlive, extraHeaders));
  if (headOnly) return pieces;
  if (!chunked) {
    if (!body.empty()) pieces.emplace_back(body);
    return pieces;
  }
  for (size_t pos = 0; pos < body.size(); pos += framing.chunkSize) {
    const std::string_view chunk = body.substr(pos, framing.chunkSize);
    pieces.push_back(ChunkLine(chunk.size()) + std::string(chunk) + "\r\n");
  }
  pieces.emplace_back("0\r\n\r\n");
  return pieces;
}

}  // namespace xmlenum::directory

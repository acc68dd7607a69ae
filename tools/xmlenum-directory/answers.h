// Every answer the service can give, rendered once when it starts and shared by all
// clients: a request only picks one.
#ifndef XMLENUM_DIRECTORY_ANSWERS_H
#define XMLENUM_DIRECTORY_ANSWERS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "farm.h"
#include "http.h"
#include "protocol.h"

namespace xmlenum::directory {

// An answer as sent: body, then *items when set, then tail. With Content-Length
// framing a list's items are shared by every version; chunked, the body is all of it.
struct PreparedAnswer {
  std::string body;
  const std::string* items = nullptr;
  std::string tail;
  size_t length = 0;    // the document's size before any chunk framing
  std::string outcome;  // for the log, as Answer::outcome

  std::string Text() const { return body + (items != nullptr ? *items : "") + tail; }
};

class AnswerCache {
 public:
  // Renders the answers for every request class, accepted version, address type, client
  // of the farm and listener port. The farm and settings must outlive the cache.
  AnswerCache(const Farm& farm, const AnswerSettings& settings, const Framing& framing,
              const std::vector<uint16_t>& ports);

  // The answer to a request that arrived on localPort. Stays valid as long as the cache;
  // a port not given at construction is rendered on first use.
  const PreparedAnswer& Find(const ProtocolRequest& request, uint16_t localPort);

  size_t size() const { return answers_.size(); }

 private:
  const PreparedAnswer& Prepare(const AnswerKey& key, uint16_t localPort);

  const Farm& farm_;
  const AnswerSettings& settings_;
  Framing framing_;
  // Keyed by the port only for the answers that name it.
  std::map<std::pair<AnswerKey, uint16_t>, PreparedAnswer> answers_;
  // The items of each list by its kind and session.
  std::map<std::pair<RequestKind, long>, std::string> items_;
};

}  // namespace xmlenum::directory

#endif  // XMLENUM_DIRECTORY_ANSWERS_H

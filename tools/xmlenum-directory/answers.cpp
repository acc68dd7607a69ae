// Answers are keyed by what they depend on, so a farm of 10^5 applications is rendered
// once per version rather than once per request.
#include "answers.h"

namespace xmlenum::directory {

// Renders the foreseeable answers up front and hands them out by key afterwards. Find reduces a
// request to a key and passes it to Prepare, which the constructor also uses to fill the cache; a
// key not yet present is rendered on first use. Item lists are kept apart from the frames around
// them, so answers can share them. settings.versions must not be empty, because its last entry
// serves the general errors.
AnswerCache::AnswerCache(const Farm& farm, const AnswerSettings& settings, const Framing& framing,
                         const std::vector<uint16_t>& ports)
    : farm_(farm), settings_(settings), framing_(framing) {
  AnswerKey key;
  key.version = settings.versions.back();
  for (const char* id : {"parser-error", "bad-request", "version-mismatch"}) {
    key.errorId = id;
    Prepare(key, 0);
  }
  for (const auto& version : settings.versions) {
    key = AnswerKey{};
    key.version = version;
    key.errorId = "bad-request";
    Prepare(key, 0);
    // The key is reused, so the error must go or the protocol answers would be keyed as errors.
    key.errorId.clear();
    key.form = AnswerKey::Form::kProtocol;
    for (uint16_t port : ports) {
      for (bool names : {false, true}) {
        key.namesAsked = names;
        Prepare(key, port);
      }
    }
    key = AnswerKey{};
    key.version = version;
    key.form = AnswerKey::Form::kList;
    for (RequestKind kind :
         {RequestKind::kServerData, RequestKind::kAppData, RequestKind::kServerFarmData}) {
      key.kind = kind;
      Prepare(key, 0);
    }
    key.kind = RequestKind::kDiscSessionData;
    const bool errorAnswer = !settings.browserError.empty() || !settings.errorId.empty();
    // With an error configured, only session -1 is prepared. Otherwise three sessions give -1, 0,
    // 1 and 2; the signed type keeps the comparison with -1 right.
    const long sessions = errorAnswer ? 0 : static_cast<long>(farm.sessions.size());
    for (key.session = -1; key.session < sessions; ++key.session) Prepare(key, 0);
  }
}

const PreparedAnswer& AnswerCache::Find(const ProtocolRequest& request, uint16_t localPort) {
  const AnswerKey key = ClassifyRequest(request, farm_, settings_);
  // Only protocol answers depend on the port. Using 0 elsewhere matches the constructor's keys and
  // avoids a copy per port.
  return Prepare(key, key.form == AnswerKey::Form::kProtocol ? localPort : 0);
}

const PreparedAnswer& AnswerCache::Prepare(const AnswerKey& key, uint16_t localPort) {
  auto [it, inserted] = answers_.try_emplace({key, localPort});
  if (!inserted) return it->second;
  PreparedAnswer& prepared = it->second;
  const bool chunked = framing_.chunked && framing_.chunkSize > 0;
  if (!chunked && IsItemList(key, settings_)) {
    // The version is not part of this key, so two versions get two frames around one rendered
    // list.
    const auto itemsKey = std::make_pair(key.kind, key.session);
    auto items = items_.find(itemsKey);
    if (items == items_.end()) items = items_.emplace(itemsKey, RenderListItems(key, farm_)).first;
    ListAnswer list = RenderListFrame(key);
    prepared.body = std::move(list.head);
    // Points into items_ instead of copying, so that entry must stay as long as this answer is
    // used.
    prepared.items = &items->second;
    prepared.tail = std::move(list.tail);
    prepared.length = prepared.body.size() + items->second.size() + prepared.tail.size();
    prepared.outcome = "ok";
    return prepared;
  }
  Answer answer = RenderAnswer(key, farm_, settings_, localPort);
  // Taken before chunking, so it counts the plain body without the chunk framing.
  prepared.length = answer.body.size();
  prepared.outcome = std::move(answer.outcome);
  if (chunked) {
    prepared.body = ChunkedBody(answer.body, framing_.chunkSize);
  } else {
    prepared.body = std::move(answer.body);
  }
  return prepared;
}

}  // namespace xmlenum::directory

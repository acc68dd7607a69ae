// Request reading and answer building. Answers are written in UTF-8 and converted to
// Windows-1252 as a whole; escaping happens before, so a "?" never forms markup.
#include "protocol.h"

#include <algorithm>

#include "encoding.h"
#include "xml_reader.h"

namespace xmlenum::directory {

const char* const kKnownVersions[3] = {"1", "1.1", "4.1"};

namespace {

constexpr const char* kPrologue =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
    "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n";

struct KindName {
  const char* request;
  const char* response;
  RequestKind kind;
};

constexpr KindName kKinds[] = {
    {"RequestProtocolInfo", "ResponseProtocol", RequestKind::kProtocolInfo},
    {"RequestServerData", "ResponseServerData", RequestKind::kServerData},
    {"RequestAppData", "ResponseAppData", RequestKind::kAppData},
    {"RequestServerFarmData", "ResponseServerFarmData", RequestKind::kServerFarmData},
    {"RequestDiscSessionData", "ResponseDiscSessionData", RequestKind::kDiscSessionData},
};

const char* ResponseName(RequestKind kind) {
  for (const auto& entry : kKinds) {
    if (entry.kind == kind) return entry.response;
  }
  return "";
}

std::string Document(const std::string& version, const std::string& content) {
  return std::string(kPrologue) + "<TarvoProtocol version=\"" + EscapeXml(version) + "\">" +
         content + "</TarvoProtocol>\r\n";
}

Answer Finish(const std::string& utf8, std::string outcome) {
  Answer answer;
  Utf8ToWindows1252(utf8, answer.body);
  answer.outcome = std::move(outcome);
  return answer;
}

Answer ErrorAnswer(const std::string& version, const std::string& errorId) {
  return Finish(Document(version, "<ErrorId>" + EscapeXml(errorId) + "</ErrorId>"), errorId);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string ServerAddressElement(const AddressSetting& setting, bool wantsDns, uint16_t localPort) {
  using Mode = AddressSetting::Mode;
  if (setting.mode == Mode::kNoChange) return "<ServerAddress addresstype=\"no-change\" />";
  std::string type = "dot-port";
  std::string host = setting.host;
  if (setting.mode == Mode::kDns) {
    // A name is only given to a client that asked for names, or when no address is known.
    if (wantsDns || setting.dotted.empty()) {
      type = "dns-port";
    } else {
      host = setting.dotted;
    }
  }
  const uint16_t port = setting.port != 0 ? setting.port : localPort;
  return "<ServerAddress addresstype=\"" + type + "\">" + EscapeXml(host) + ":" +
         std::to_string(port) + "</ServerAddress>";
}

std::string ListItems(const AnswerKey& key, const Farm& farm) {
  std::string items;
  switch (key.kind) {
    case RequestKind::kServerData:
      for (const auto& name : farm.servers) {
        items += "<ServerName>" + EscapeXml(name) + "</ServerName>";
      }
      break;
    case RequestKind::kAppData:
      for (const auto& application : farm.applications) {
        items += "<AppData><InName>" + EscapeXml(application.name) + "</InName><FName>" +
                 EscapeXml(application.name) + "</FName>";
        if (!application.folder.empty()) {
          items += "<Folder>" + EscapeXml(application.folder) + "</Folder>";
        }
        items += "</AppData>";
      }
      break;
    case RequestKind::kServerFarmData:
      for (const auto& name : farm.farms) {
        items += "<ServerFarmName>" + EscapeXml(name) + "</ServerFarmName>";
      }
      break;
    case RequestKind::kDiscSessionData:
      if (key.session >= 0 && static_cast<size_t>(key.session) < farm.sessions.size()) {
        for (const auto& item : farm.sessions[static_cast<size_t>(key.session)].second) {
          const char* type = item.type == SessionItem::Type::kApp ? "app" : "server";
          items += std::string("<AppData><DataType value=\"") + type + "\" /><InName>" +
                   EscapeXml(item.name) + "</InName></AppData>";
        }
      }
      break;
    case RequestKind::kProtocolInfo:
      break;
  }
  return items;
}

}  // namespace

ProtocolRequest ParseProtocolRequest(std::string_view body) {
  ProtocolRequest request;
  XmlElement root;
  if (!ParseXmlDocument(body, root, request.detail)) {
    request.status = ProtocolRequest::Status::kParserError;
    return request;
  }
  request.status = ProtocolRequest::Status::kBadRequest;
  if (root.name != "TarvoProtocol") {
    request.detail = "root element is " + root.name;
    return request;
  }
  if (const std::string* version = root.Attribute("version")) request.version = *version;
  if (root.children.empty()) {
    request.detail = "no request element";
    return request;
  }
  const XmlElement& element = root.children.front();
  request.element = element.name;
  const KindName* kind = nullptr;
  for (const auto& entry : kKinds) {
    if (element.name == entry.request) kind = &entry;
  }
  if (kind == nullptr) {
    request.detail = "unknown request " + element.name;
    return request;
  }
  request.kind = kind->kind;
  if (request.kind == RequestKind::kProtocolInfo) {
    if (const XmlElement* address = element.Child("ServerAddress")) {
      if (const std::string* type = address->Attribute("addresstype")) request.addressType = *type;
    }
  } else if (request.kind == RequestKind::kDiscSessionData) {
    const XmlElement* client = element.Child("ClientName");
    if (client == nullptr) {
      request.detail = "no ClientName";
      return request;
    }
    request.clientName = client->text;
  }
  request.status = ProtocolRequest::Status::kOk;
  return request;
}

bool AnswerKey::operator<(const AnswerKey& other) const {
  return std::tie(form, version, errorId, kind, namesAsked, session) <
         std::tie(other.form, other.version, other.errorId, other.kind, other.namesAsked,
                  other.session);
}

AnswerKey ClassifyRequest(const ProtocolRequest& request, const Farm& farm,
                          const AnswerSettings& settings) {
  AnswerKey key;
  const std::string& newest = settings.versions.back();
  const auto error = [&](const std::string& version, const char* id) {
    key.form = AnswerKey::Form::kError;
    key.version = version;
    key.errorId = id;
    return key;
  };
  if (request.status == ProtocolRequest::Status::kParserError) return error(newest, "parser-error");
  if (request.version.empty()) return error(newest, "bad-request");
  const bool accepted = std::find(settings.versions.begin(), settings.versions.end(),
                                  request.version) != settings.versions.end();
  if (!accepted) return error(newest, "version-mismatch");
  if (request.status == ProtocolRequest::Status::kBadRequest) {
    return error(request.version, "bad-request");
  }
  key.version = request.version;
  key.kind = request.kind;
  if (request.kind == RequestKind::kProtocolInfo) {
    key.form = AnswerKey::Form::kProtocol;
    key.namesAsked = StartsWithIgnoreCase(request.addressType, "dns");
    return key;
  }
  key.form = AnswerKey::Form::kList;
  const bool errorAnswer = !settings.browserError.empty() || !settings.errorId.empty();
  if (request.kind == RequestKind::kDiscSessionData && !errorAnswer) {
    if (const auto* sessions = FindSessions(farm, request.clientName)) {
      for (size_t i = 0; i < farm.sessions.size(); ++i) {
        if (&farm.sessions[i].second == sessions) key.session = static_cast<long>(i);
      }
    }
  }
  return key;
}

Answer RenderAnswer(const AnswerKey& key, const Farm& farm, const AnswerSettings& settings,
                    uint16_t localPort) {
  if (key.form == AnswerKey::Form::kError) return ErrorAnswer(key.version, key.errorId);
  if (key.form == AnswerKey::Form::kProtocol) {
    return Finish(Document(key.version,
                           "<ResponseProtocol>" +
                               ServerAddressElement(settings.address, key.namesAsked, localPort) +
                               "</ResponseProtocol>"),
                  "ok");
  }
  if (!settings.browserError.empty() || !settings.errorId.empty()) {
    std::string content;
    std::string outcome;
    if (!settings.browserError.empty()) {
      content += "<BrowserError>" + EscapeXml(settings.browserError) + "</BrowserError>";
      outcome = "BrowserError " + settings.browserError;
    }
    if (!settings.errorId.empty()) {
      content += "<ErrorId>" + EscapeXml(settings.errorId) + "</ErrorId>";
      outcome += (outcome.empty() ? "" : ", ") + settings.errorId;
    }
    return Finish(Document(key.version, content), outcome);
  }
  ListAnswer list = RenderListFrame(key);
  Answer answer;
  answer.body = std::move(list.head) + RenderListItems(key, farm) + list.tail;
  answer.outcome = "ok";
  return answer;
}

bool IsItemList(const AnswerKey& key, const AnswerSettings& settings) {
  return key.form == AnswerKey::Form::kList && settings.browserError.empty() &&
         settings.errorId.empty();
}

// The conversion goes character by character, so the parts can be converted apart.
ListAnswer RenderListFrame(const AnswerKey& key) {
  ListAnswer list;
  const std::string response = ResponseName(key.kind);
  Utf8ToWindows1252(std::string(kPrologue) + "<TarvoProtocol version=\"" + EscapeXml(key.version) +
                        "\"><" + response + ">",
                    list.head);
  list.tail = "</" + response + "></TarvoProtocol>\r\n";
  return list;
}

std::string RenderListItems(const AnswerKey& key, const Farm& farm) {
  std::string items;
  Utf8ToWindows1252(ListItems(key, farm), items);
  return items;
}

Answer BuildAnswer(const ProtocolRequest& request, const Farm& farm, const AnswerSettings& settings,
                   uint16_t localPort) {
  return RenderAnswer(ClassifyRequest(request, farm, settings), farm, settings, localPort);
}

}  // namespace xmlenum::directory

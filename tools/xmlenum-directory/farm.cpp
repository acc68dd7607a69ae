// Loading and checking farm descriptions.
#include "farm.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "encoding.h"

namespace xmlenum::directory {
namespace {

using nlohmann::json;

// Deeper than any farm needs; bounds the reader's stacks on hostile files.
constexpr size_t kMaxDepth = 32;

// Builds the document like the library's own reader, but refuses a key given twice in
// one object (the library keeps the last silently) and keeps the place of every error.
class FarmReader : public nlohmann::json_sax<json> {
 public:
  explicit FarmReader(std::string_view text) : text_(text) {}

  json& document() { return root_; }
  const std::string& error() const { return error_; }

  bool null() override { return Add(nullptr); }
  bool boolean(bool value) override { return Add(value); }
  bool number_integer(number_integer_t value) override { return Add(value); }
  bool number_unsigned(number_unsigned_t value) override { return Add(value); }
  bool number_float(number_float_t value, const string_t&) override { return Add(value); }
  bool string(string_t& value) override { return Add(std::move(value)); }
  bool binary(binary_t& value) override { return Add(json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return Open(json::object()); }
  bool end_object() override { return Shut(); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_array() override { return Shut(); }

  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(key).second) {
      error_ = Path(frames_.size() - 1) + ": the key \"" + key + "\" is given twice";
      return false;
    }
    frame.key = key;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& e) override {
    // The library's text starts with its own tags and place; ours replaces them.
    std::string message = e.what();
    const size_t tag = message.find("] ");
    if (tag != std::string::npos) message.erase(0, tag + 2);
    if (message.rfind("parse error", 0) == 0) {
      const size_t colon = message.find(": ");
      if (colon != std::string::npos) message.erase(0, colon + 2);
    }
    error_ = Place(position) + ": " + message;
    return false;
  }

 private:
  struct Frame {
    json* value;
    std::string key;  // objects: the key of the member being read
    std::set<std::string> keys;
  };

  json* Slot() {
    if (frames_.empty()) return &root_;
    json& parent = *frames_.back().value;
    if (parent.is_array()) {
      parent.push_back(nullptr);
      return &parent.back();
    }
    return &parent[frames_.back().key];
  }

  template <typename Value>
  bool Add(Value&& value) {
    *Slot() = json(std::forward<Value>(value));
    return true;
  }

  bool Open(json empty) {
    json* slot = Slot();
    if (frames_.size() >= kMaxDepth) {
      error_ =
          Path(frames_.size()) + ": nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    *slot = std::move(empty);
    frames_.push_back({slot, {}, {}});
    return true;
  }

  bool Shut() {
    frames_.pop_back();
    return true;
  }

  // The JSON path of the value the first `depth` open containers lead to.
  std::string Path(size_t depth) const {
    std::string path;
    for (size_t i = 0; i < depth && i < frames_.size(); ++i) {
      const json& value = *frames_[i].value;
      if (value.is_array()) {
        path += "[" + std::to_string(value.empty() ? 0 : value.size() - 1) + "]";
      } else {
        path += (path.empty() ? "" : ".") + frames_[i].key;
      }
    }
    return path.empty() ? "the document" : path;
  }

  std::string Place(size_t offset) const {
    offset = std::min(offset, text_.size());
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart);
  }

  std::string_view text_;
  json root_;
  std::vector<Frame> frames_;
  std::string error_;
};

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The driver fails a whole list on an item without text, so blank names are refused.
bool ReadName(const json& value, const std::string& where, std::string& name, std::string& error) {
  if (!value.is_string()) {
    error = where + ": a name must be a string";
    return false;
  }
  name = value.get<std::string>();
  if (IsBlank(name)) {
    error = where + ": a name must not be empty";
    return false;
  }
  return true;
}

bool ReadNames(const json& value, const std::string& key, std::vector<std::string>& names,
               std::string& error) {
  if (!value.is_array()) {
    error = "\"" + key + "\" must be an array of names";
    return false;
  }
  for (size_t i = 0; i < value.size(); ++i) {
    std::string name;
    if (!ReadName(value[i], key + "[" + std::to_string(i) + "]", name, error)) return false;
    names.push_back(std::move(name));
  }
  return true;
}

bool ReadApplications(const json& value, std::vector<Application>& applications,
                      std::string& error) {
  if (!value.is_array()) {
    error = "\"applications\" must be an array";
    return false;
  }
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string where = "applications[" + std::to_string(i) + "]";
    const json& item = value[i];
    Application application;
    if (item.is_object()) {
      for (const auto& [key, field] : item.items()) {
        if (key != "name" && key != "folder") {
          error = where + ": unknown key \"" + key + "\"";
          return false;
        }
        (void)field;
      }
      if (!item.contains("name")) {
        error = where + ": \"name\" is missing";
        return false;
      }
      if (!ReadName(item["name"], where + ".name", application.name, error)) return false;
      if (item.contains("folder")) {
        if (!item["folder"].is_string()) {
          error = where + ".folder: must be a string";
          return false;
        }
        application.folder = item["folder"].get<std::string>();
      }
    } else if (!ReadName(item, where, application.name, error)) {
      return false;
    }
    applications.push_back(std::move(application));
  }
  return true;
}

bool ReadSessions(const json& value,
                  std::vector<std::pair<std::string, std::vector<SessionItem>>>& sessions,
                  std::string& error) {
  if (!value.is_object()) {
    error = "\"sessions\" must be an object of client names";
    return false;
  }
  for (const auto& [client, list] : value.items()) {
    const std::string where = "sessions[\"" + client + "\"]";
    if (IsBlank(client)) {
      error = "sessions: a client name must not be empty";
      return false;
    }
    if (!list.is_array()) {
      error = where + ": must be an array";
      return false;
    }
    std::vector<SessionItem> items;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string itemWhere = where + "[" + std::to_string(i) + "]";
      const json& item = list[i];
      if (!item.is_object() || !item.contains("type") || !item.contains("name") ||
          item.size() != 2) {
        error = itemWhere + ": must be {\"type\": \"app\" | \"server\", \"name\": NAME}";
        return false;
      }
      SessionItem session{SessionItem::Type::kApp, {}};
      const json& type = item["type"];
      if (type == "app") {
        session.type = SessionItem::Type::kApp;
      } else if (type == "server") {
        session.type = SessionItem::Type::kServer;
      } else {
        error = itemWhere + ".type: must be \"app\" or \"server\"";
        return false;
      }
      if (!ReadName(item["name"], itemWhere + ".name", session.name, error)) return false;
      items.push_back(std::move(session));
    }
    sessions.emplace_back(client, std::move(items));
  }
  return true;
}

}  // namespace

bool ParseFarm(std::string_view text, Farm& farm, std::string& error) {
  farm = Farm{};
  FarmReader reader(text);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &reader)) {
      error = reader.error();
      return false;
    }
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  const json& document = reader.document();
  if (!document.is_object()) {
    error = "the farm must be a JSON object";
    return false;
  }
  for (const auto& [key, value] : document.items()) {
    bool ok = true;
    if (key == "servers") {
      ok = ReadNames(value, key, farm.servers, error);
    } else if (key == "farms") {
      ok = ReadNames(value, key, farm.farms, error);
    } else if (key == "applications") {
      ok = ReadApplications(value, farm.applications, error);
    } else if (key == "sessions") {
      ok = ReadSessions(value, farm.sessions, error);
    } else {
      error = "unknown key \"" + key + "\"";
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

bool LoadFarm(const std::string& path, Farm& farm, std::string& error) {
  // A directory opens as a stream and reads as empty text: say what it is instead.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    error = path + ": is a directory, not a farm file";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot be read";
    return false;
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    error = path + ": cannot be read";
    return false;
  }
  if (!ParseFarm(content.str(), farm, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

const std::vector<SessionItem>* FindSessions(const Farm& farm, std::string_view client) {
  for (const auto& [name, items] : farm.sessions) {
    if (name == client) return &items;
  }
  for (const auto& [name, items] : farm.sessions) {
    if (EqualsIgnoreCase(name, client)) return &items;
  }
  return nullptr;
}

std::vector<std::string> UnencodableNames(const Farm& farm) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  std::string converted;
  const auto check = [&](const std::string& name) {
    if (!Utf8ToWindows1252(name, converted) && seen.insert(name).second) found.push_back(name);
  };
  for (const auto& name : farm.servers) check(name);
  for (const auto& name : farm.farms) check(name);
  for (const auto& application : farm.applications) {
    check(application.name);
    check(application.folder);
  }
  for (const auto& [client, items] : farm.sessions) {
    for (const auto& item : items) check(item.name);
  }
  return found;
}

std::string DefaultFarmPath(const std::string& programPath) {
  const size_t slash = programPath.rfind('/');
  if (slash != std::string::npos) {
    const std::string directory = programPath.substr(0, slash + 1);
    const std::string installed = directory + "../" XMLENUM_DIRECTORY_RELATIVE_FARM;
    if (std::ifstream(installed).good()) return installed;
    const std::string beside = directory + "farm.json";
    if (std::ifstream(beside).good()) return beside;
  }
  return XMLENUM_DIRECTORY_INSTALLED_FARM;
}

}  // namespace xmlenum::directory

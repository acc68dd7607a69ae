// Loading and checking farm descriptions.
#include "directory/farm.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "directory/encoding.h"

namespace xmlenum::directory {
namespace {

using nlohmann::json;

// Empty text counts as blank too, because nothing is found in it.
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

// Appends names as they are checked, so those before a faulty entry remain in the list when this
// fails.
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

// An entry is either a plain string, taken as the name, or an object with "name" and an optional
// "folder". Unlike the name, the folder may be empty.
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
      // Unknown keys are refused, so a misspelled "folder" is reported instead of being silently
      // dropped.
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

// Clients arrive in the sorted key order of the JSON object, not in file order, and the list keeps
// that order. A client with an empty array is kept, which differs from a client that is not
// listed.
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
      // Once both keys are known to be present, a size of exactly 2 rules out any further key.
      if (!item.is_object() || !item.contains("type") || !item.contains("name") ||
          item.size() != 2) {
        error = itemWhere + ": must be {\"type\": \"app\" | \"server\", \"name\": NAME}";
        return false;
      }
      SessionItem session{SessionItem::Type::kApp, {}};
      const json& type = item["type"];
      // Comparing the JSON value directly also covers wrong types: a number equals neither string
      // and ends in the error below.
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
  json document;
  try {
    document = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    error = e.what();
    return false;
  }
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
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot be read";
    return false;
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (!ParseFarm(content.str(), farm, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// An exact match anywhere wins over one that differs only in case, which matters when the farm
// lists both "PC1" and "pc1"; hence two passes. The pointer refers into farm and is valid only
// while its sessions are unchanged. Null means the client is not listed, whereas a listed client
// without sessions gives an empty vector.
const std::vector<SessionItem>* FindSessions(const Farm& farm, std::string_view client) {
  for (const auto& [name, items] : farm.sessions) {
    if (name == client) return &items;
  }
  for (const auto& [name, items] : farm.sessions) {
    if (EqualsIgnoreCase(name, client)) return &items;
  }
  return nullptr;
}

// Names that do not convert exactly to Windows-1252, each once, in the order they are first met.
std::vector<std::string> UnencodableNames(const Farm& farm) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  std::string converted;
  const auto check = [&](const std::string& name) {
    // The conversion is tested first, so only failing names enter seen; an empty folder converts
    // exactly and is not reported.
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
    const std::string prefix = programPath.substr(0, slash) + "/../";
    const std::string relative = prefix + XMLENUM_DIRECTORY_RELATIVE_FARM;
    if (std::ifstream(relative).good()) return relative;
  }
  if (std::ifstream(XMLENUM_DIRECTORY_SOURCE_FARM).good()) return XMLENUM_DIRECTORY_SOURCE_FARM;
  return XMLENUM_DIRECTORY_INSTALLED_FARM;
}

std::string SourceTreeFarmPath() { return XMLENUM_DIRECTORY_SOURCE_FARM; }

}  // namespace xmlenum::directory

// The farm a directory service describes, loaded from a JSON file:
//   {"servers": [NAME...], "farms": [NAME...],
//    "applications": [NAME | {"name": NAME, "folder": TEXT}...],
//    "sessions": {CLIENT: [{"type": "app" | "server", "name": NAME}...]}}
// Every key is optional; names are UTF-8 and must not be blank.
#ifndef XMLENUM_DIRECTORY_FARM_H
#define XMLENUM_DIRECTORY_FARM_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xmlenum::directory {

struct Application {
  std::string name;
  std::string folder;  // may be empty
};

struct SessionItem {
  enum class Type { kApp, kServer } type;
  std::string name;
};

struct Farm {
  std::vector<std::string> servers;
  std::vector<std::string> farms;
  std::vector<Application> applications;
  std::vector<std::pair<std::string, std::vector<SessionItem>>> sessions;
};

// Parses a farm description; false with a reason naming the offending key.
bool ParseFarm(std::string_view json, Farm& farm, std::string& error);
bool LoadFarm(const std::string& path, Farm& farm, std::string& error);

// The disconnected sessions of a client: exact name first, then ignoring ASCII case
// (client names are case-insensitive where they come from). Null when unknown.
const std::vector<SessionItem>* FindSessions(const Farm& farm, std::string_view client);

// Every name (and folder) of the farm that Windows-1252 cannot hold exactly, once each.
std::vector<std::string> UnencodableNames(const Farm& farm);

// The farm file used without --farm: the installed one relative to the program, the
// example in the source tree, then the installed one by its absolute path.
std::string DefaultFarmPath(const std::string& programPath);
std::string SourceTreeFarmPath();

}  // namespace xmlenum::directory

#endif  // XMLENUM_DIRECTORY_FARM_H

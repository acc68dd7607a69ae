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

// Parses a farm description; false with a reason naming the place: line and column of
// a syntax error, the JSON path of a value that does not fit. A key given twice in one
// object is an error. Never throws for any input.
bool ParseFarm(std::string_view json, Farm& farm, std::string& error);
// As ParseFarm, the reason starting with the file's path.
bool LoadFarm(const std::string& path, Farm& farm, std::string& error);

// The disconnected sessions of a client: exact name first, then ignoring ASCII case
// (client names are case-insensitive where they come from). Null when unknown.
const std::vector<SessionItem>* FindSessions(const Farm& farm, std::string_view client);

// Every name (and folder) of the farm that Windows-1252 cannot hold exactly, once each.
std::vector<std::string> UnencodableNames(const Farm& farm);

// The farm file used without --farm: share/xmlenum/farm.json beside the program's
// directory (an installed tree wherever it was moved), farm.json beside the program
// (the build tree), then the installed one by its absolute path.
std::string DefaultFarmPath(const std::string& programPath);

}  // namespace xmlenum::directory

#endif  // XMLENUM_DIRECTORY_FARM_H

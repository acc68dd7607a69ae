# The service's core library: everything but main(). Included by the service's own
# directory and by the fuzz targets, which build without the tools.
if(TARGET xmlenum_directory_core)
  return()
endif()
find_package(nlohmann_json 3 REQUIRED)

add_library(xmlenum_directory_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xml_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/farm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp)
target_include_directories(xmlenum_directory_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(xmlenum_directory_core
  PUBLIC nlohmann_json::nlohmann_json
  PRIVATE xmlenum_options)
# Where a farm file is looked for when --farm is not given: paths of the installed tree
# only, never of the tree it was built in.
target_compile_definitions(xmlenum_directory_core PRIVATE
  XMLENUM_DIRECTORY_VERSION="${PROJECT_VERSION}"
  XMLENUM_DIRECTORY_INSTALLED_FARM="${CMAKE_INSTALL_FULL_DATADIR}/xmlenum/farm.json"
  XMLENUM_DIRECTORY_RELATIVE_FARM="${CMAKE_INSTALL_DATADIR}/xmlenum/farm.json")

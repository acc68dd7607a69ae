# The driver as a Windows DLL: xmlenum.dll, exporting Load alone, over Windows Sockets,
# the kernel and the user library.
set_target_properties(xmlenum PROPERTIES
  PREFIX ""
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32_exports.def)
target_sources(xmlenum PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/win32_exports.def)
target_link_options(xmlenum PRIVATE -Wl,--no-undefined -Wl,--exclude-all-symbols)
target_link_libraries(xmlenum PRIVATE ws2_32 user32)
target_link_libraries(xmlenum_core INTERFACE ws2_32 user32)

# cpack --preset win32: a zip of the DLL, the reference host beside it, the headers.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME xmlenum-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)

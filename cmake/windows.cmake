# The driver as a Windows DLL: xmlenum.dll, exporting Load alone, over Windows Sockets,
# the kernel and the user library.
set_target_properties(xmlenum PROPERTIES
  PREFIX ""
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32_exports.def)
target_sources(xmlenum PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/win32_exports.def)
target_link_options(xmlenum PRIVATE -Wl,--no-undefined -Wl,--exclude-all-symbols)
target_link_libraries(xmlenum PRIVATE ws2_32 user32)
target_link_libraries(xmlenum_core INTERFACE ws2_32 user32)

# The zip's README, the licence and the Windows host example, at its top.
configure_file(${CMAKE_CURRENT_LIST_DIR}/README-windows.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
  NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  message(STATUS "no LICENSE at the top of the sources: the zip has no licence")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/windows_host.c DESTINATION examples)

# cpack --preset win32: a zip of the DLL, the reference host beside it, the headers.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME xmlenum-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)

# libxmlenum-host.dll exports its API and nothing else: the functions hostlib.h
# declares, through a .def file made from the header, so the two cannot drift apart.
file(READ ${PROJECT_SOURCE_DIR}/include/xmlenum/hostlib.h XMLENUM_HOST_HEADER)
# Each declaration, its name on the line of XMLENUM_HOST_API or after.
string(REGEX MATCHALL "\nXMLENUM_HOST_API[^;(#]*[ *\n]xmlenum_host_[a-z0-9_]+\\(" XMLENUM_HOST_DECLARATIONS
  "${XMLENUM_HOST_HEADER}")
set(XMLENUM_HOST_EXPORTS "")
foreach(declaration IN LISTS XMLENUM_HOST_DECLARATIONS)
  string(REGEX MATCH "xmlenum_host_[a-z0-9_]+\\($" name "${declaration}")
  string(REPLACE "(" "" name "${name}")
  list(APPEND XMLENUM_HOST_EXPORTS ${name})
endforeach()
list(REMOVE_DUPLICATES XMLENUM_HOST_EXPORTS)
list(SORT XMLENUM_HOST_EXPORTS)
list(JOIN XMLENUM_HOST_EXPORTS "\n  " XMLENUM_HOST_DEF_LINES)
set(XMLENUM_HOST_DEF ${PROJECT_BINARY_DIR}/xmlenum-host.def)
file(CONFIGURE OUTPUT ${XMLENUM_HOST_DEF}
  CONTENT "; Made from hostlib.h: the host library's API, undecorated.\nLIBRARY libxmlenum-host.dll\nEXPORTS\n  ${XMLENUM_HOST_DEF_LINES}\n")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/xmlenum/hostlib.h)

# MSVC's import library beside MinGW's, when llvm-dlltool is there.
find_program(XMLENUM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-19 llvm-dlltool-18
  llvm-dlltool-17 llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT XMLENUM_LLVM_DLLTOOL)
  message(STATUS "llvm-dlltool not found: no MSVC import library (xmlenum-host.lib); "
    "install llvm to make it")
endif()

# The host library is made after this file, in hostlib/.
function(xmlenum_win32_hostlib_package)
  if(NOT TARGET xmlenum_hostlib_shared)
    return()
  endif()
  target_sources(xmlenum_hostlib_shared PRIVATE ${XMLENUM_HOST_DEF})
  target_link_options(xmlenum_hostlib_shared PRIVATE -Wl,--exclude-all-symbols)
  set_property(TARGET xmlenum_hostlib_shared APPEND PROPERTY LINK_DEPENDS ${XMLENUM_HOST_DEF})
  if(XMLENUM_LLVM_DLLTOOL)
    set(lib ${PROJECT_BINARY_DIR}/hostlib/xmlenum-host.lib)
    add_custom_command(OUTPUT ${lib}
      COMMAND ${XMLENUM_LLVM_DLLTOOL} -m i386 -d ${XMLENUM_HOST_DEF} -D libxmlenum-host.dll -l ${lib}
      DEPENDS ${XMLENUM_HOST_DEF}
      COMMENT "MSVC import library xmlenum-host.lib")
    add_custom_target(xmlenum_hostlib_msvc_lib ALL DEPENDS ${lib})
    install(FILES ${lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endfunction()
cmake_language(DEFER CALL xmlenum_win32_hostlib_package)

# The Windows host example, built as a host's developer would (C99, pedantic) and run
# by the tests under Wine against the sample service.
function(xmlenum_win32_example)
  if(NOT TARGET xmlenum_hostlib_shared)
    return()
  endif()
  add_executable(xmlenum_windows_host ${PROJECT_SOURCE_DIR}/examples/windows_host.c)
  set_target_properties(xmlenum_windows_host PROPERTIES
    OUTPUT_NAME windows_host
    C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/examples)
  target_compile_options(xmlenum_windows_host PRIVATE -Wall -Wextra -pedantic
    $<$<BOOL:${XMLENUM_WERROR}>:-Werror>)
  target_link_libraries(xmlenum_windows_host PRIVATE xmlenum::hostlib)
  add_dependencies(xmlenum_windows_host xmlenum)
  if(XMLENUM_TESTS)
    add_test(NAME win32_example_host
      COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/win32_example_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
        $<TARGET_FILE:xmlenum_windows_host> $<TARGET_FILE:xmlenum>
        $<TARGET_FILE:xmlenum_hostlib_shared> ${PROJECT_SOURCE_DIR}/examples/farm.json
        ${XMLENUM_LINUX_BUILD_DIRS})
    set_tests_properties(win32_example_host PROPERTIES
      LABELS e2e FIXTURES_REQUIRED wine SKIP_RETURN_CODE 77 TIMEOUT 300)
  endif()
endfunction()
cmake_language(DEFER CALL xmlenum_win32_example)

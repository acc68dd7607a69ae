# Debian packages from the install components, in the usual split:
#
#   libxmlenum0      runtime: the driver and the host library under their SONAMEs
#   libxmlenum-dev   development: headers, unversioned links, .pc files, CMake package
#   xmlenum          tools: xmlenum, xmlenum-directory, the example farm, manual pages
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then cpack -G DEB in the build
# tree. The programs find their files relative to themselves first, so the packages
# also work unpacked anywhere (dpkg-deb -x).

set(XMLENUM_DEB_RUNTIME libxmlenum0)
set(XMLENUM_DEB_DEVELOPMENT libxmlenum-dev)
set(XMLENUM_DEB_TOOLS xmlenum)

# A copyright file in Debian's machine-readable form for each package.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE XMLENUM_LICENSE_TEXT)
string(REGEX REPLACE "\n+$" "" XMLENUM_LICENSE_TEXT "${XMLENUM_LICENSE_TEXT}")
string(REGEX REPLACE "^MIT License\n+Copyright[^\n]*\n+" "" XMLENUM_LICENSE_BODY
  "${XMLENUM_LICENSE_TEXT}")
# Continuation lines start with a space, empty ones are " .".
string(REPLACE "\n\n" "\n.\n" XMLENUM_LICENSE_BODY "${XMLENUM_LICENSE_BODY}")
string(REPLACE "\n" "\n " XMLENUM_LICENSE_BODY "${XMLENUM_LICENSE_BODY}")
set(XMLENUM_DEB_COPYRIGHT ${PROJECT_BINARY_DIR}/packaging/copyright)
file(WRITE ${XMLENUM_DEB_COPYRIGHT}
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: xmlenum\n"
  "\n"
  "Files: *\n"
  "Copyright: 2026 the xmlenum developers\n"
  "License: MIT\n"
  " ${XMLENUM_LICENSE_BODY}\n")
foreach(component runtime development tools)
  string(TOUPPER ${component} upper)
  install(FILES ${XMLENUM_DEB_COPYRIGHT}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${XMLENUM_DEB_${upper}}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${component})
endforeach()

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages install into ${CMAKE_INSTALL_PREFIX}; "
    "configure with -DCMAKE_INSTALL_PREFIX=/usr for the system's layout")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME xmlenum)
set(CPACK_PACKAGE_VENDOR "the xmlenum developers")
set(CPACK_PACKAGE_CONTACT "the xmlenum developers <xmlenum@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the files link (dpkg-shlibdeps, offline), and between
# the packages at this very version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "driver and host library")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${XMLENUM_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that packages linking the libraries depend on this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "name-enumeration driver for remote-application clients
The xmlenum driver (libxmlenum.so.0) lists the servers, published
applications, server farms and disconnected sessions an XML directory
service offers, for a host program that loads it. The host library
(libxmlenum-host.so.0) lends the driver real sockets, with HTTPS.")

set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${XMLENUM_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "name-enumeration driver for remote-application clients (development)
The C headers of the xmlenum driver's host boundary and of the host
library, the unversioned library links, the pkg-config files xmlenum and
xmlenum-host, and the CMake package xmlenum.")

set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${XMLENUM_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "list the names an XML directory service offers
xmlenum loads the xmlenum driver and prints the servers, applications,
farms or sessions of a directory service, as text or JSON.
xmlenum-directory is a small sample directory service that answers from a
farm file (an example farm is included); it listens on loopback only.")

include(CPack)

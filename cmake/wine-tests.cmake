# Tests of the Windows build: one warm wineserver for the run's private prefix,
# stopped at its end, and the DLL's export and import tables.
add_test(NAME wine_start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --start)
add_test(NAME wine_stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
set(XMLENUM_TEST_PROPERTIES FIXTURES_REQUIRED wine)
# The areas that build for Windows; the others start Linux programs and servers.
set(XMLENUM_WINE_TEST_AREAS driver transport protocol selection)

add_test(NAME dll_tables COMMAND ${CMAKE_COMMAND}
  -DOBJDUMP=${CMAKE_OBJDUMP} -DDLL=$<TARGET_FILE:xmlenum>
  -P ${PROJECT_SOURCE_DIR}/cmake/check-dll-tables.cmake)
set_tests_properties(dll_tables PROPERTIES LABELS dll)
# The host library's: its API alone, over the system's sockets and TLS.
add_test(NAME hostlib_dll_tables COMMAND ${CMAKE_COMMAND}
  -DOBJDUMP=${CMAKE_OBJDUMP} -DDLL=$<TARGET_FILE:xmlenum_hostlib_shared>
  -DDEF=${XMLENUM_HOST_DEF} -DIMPORTS=WS2_32,SECUR32,CRYPT32
  -DREQUIRED=KERNEL32,WS2_32,SECUR32,CRYPT32
  -P ${PROJECT_SOURCE_DIR}/cmake/check-dll-tables.cmake)
set_tests_properties(hostlib_dll_tables PROPERTIES LABELS dll)

# The driver tests load the built DLL as a host would.
function(xmlenum_win32_driver_tests)
  if(TARGET test_driver)
    target_compile_definitions(test_driver PRIVATE XMLENUM_DRIVER_PATH="$<TARGET_FILE:xmlenum>")
    add_dependencies(test_driver xmlenum)
    # The platform table again, in a double-byte system code page.
    add_test(NAME Win32Platform.InCodePage932
      COMMAND test_driver --gtest_filter=Win32Platform.*)
    set_tests_properties(Win32Platform.InCodePage932 PROPERTIES
      ENVIRONMENT "LANG=ja_JP.UTF-8;LC_ALL=ja_JP.UTF-8;XMLENUM_TEST_SYSTEM_ACP=932"
      LABELS driver FIXTURES_REQUIRED wine TIMEOUT 120)
  endif()
endfunction()
cmake_language(DEFER CALL xmlenum_win32_driver_tests)

# The wrapper's one retry, against a stand-in for wine.
add_test(NAME wine_run_retry
  COMMAND ${PROJECT_SOURCE_DIR}/tests/driver/win32_wine_run_test.sh ${PROJECT_SOURCE_DIR}/cmake/wine-run)
set_tests_properties(wine_run_retry PROPERTIES LABELS wine TIMEOUT 60)

# xmlenum.exe under Wine against the Linux-built sample service, beside the Linux
# host: the first of these build trees that holds both Linux programs is used.
set(XMLENUM_LINUX_BUILD_DIRS "${PROJECT_SOURCE_DIR}/build/release;${PROJECT_SOURCE_DIR}/build/native"
  CACHE STRING "Linux build trees with xmlenum and xmlenum-directory, for the Windows host's tests")
function(xmlenum_win32_host_tests)
  if(TARGET xmlenum_host)
    add_test(NAME win32_host_e2e
      COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/win32_host_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
        $<TARGET_FILE:xmlenum_host> ${PROJECT_SOURCE_DIR}/examples/farm.json
        ${XMLENUM_LINUX_BUILD_DIRS})
    set_tests_properties(win32_host_e2e PROPERTIES
      LABELS e2e FIXTURES_REQUIRED wine SKIP_RETURN_CODE 77 TIMEOUT 300)
    # HTTPS through Schannel, against nginx with certificates made for the run.
    add_test(NAME win32_tls_e2e
      COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/win32_tls_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
        $<TARGET_FILE:xmlenum_host> ${PROJECT_SOURCE_DIR}/examples/farm.json
        ${XMLENUM_LINUX_BUILD_DIRS})
    set_tests_properties(win32_tls_e2e PROPERTIES
      LABELS e2e FIXTURES_REQUIRED wine SKIP_RETURN_CODE 77 TIMEOUT 300)
  endif()
endfunction()
cmake_language(DEFER CALL xmlenum_win32_host_tests)

# The zip of cpack --preset win32, unpacked elsewhere: complete, and relocatable.
add_test(NAME win32_package
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-win32-package.sh ${PROJECT_BINARY_DIR}
    ${CMAKE_CURRENT_BINARY_DIR}/package-check ${CMAKE_C_COMPILER} ${CMAKE_OBJDUMP})
set_tests_properties(win32_package PROPERTIES LABELS install TIMEOUT 120)

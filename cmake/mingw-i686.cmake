# Cross-compiles for 32-bit Windows with mingw-w64 (posix thread model). The GCC
# runtime is linked statically so the DLL and the programs need only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(XMLENUM_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${XMLENUM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XMLENUM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${XMLENUM_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${XMLENUM_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${XMLENUM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# Programs built here run through Wine, in a prefix of the build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wine")

# Cross-compiles for 64-bit Windows with mingw-w64 (POSIX thread model, so std::thread and
# std::mutex work as on Linux), for Windows 10 and later, with the C and C++ runtimes linked in.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Libraries are looked up under KAVLITH_WINDOWS_SYSROOT (protobuf and GoogleTest built for
# Windows by scripts/setup-windows.sh); the header-only Boost, websocketpp and Eigen come from
# the host through cmake/cross-deps. Programs (protoc) are the host's.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVLITH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVLITH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVLITH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVLITH_MINGW_TRIPLE}-windres)

if(NOT KAVLITH_WINDOWS_SYSROOT)
  set(KAVLITH_WINDOWS_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/windows/sysroot")
endif()
get_filename_component(KAVLITH_WINDOWS_SYSROOT "${KAVLITH_WINDOWS_SYSROOT}" ABSOLUTE)
# Seen by try_compile projects too, which read this file again with a fresh cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVLITH_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${KAVLITH_MINGW_TRIPLE} "${KAVLITH_WINDOWS_SYSROOT}")
# Header-only dependencies staged from the host: /usr/include's C headers would shadow
# mingw-w64's.
include("${CMAKE_CURRENT_LIST_DIR}/cross-deps/cross_find.cmake")

# 0x0A00: Windows 10, the oldest system the capture application runs on; Asio picks its socket
# code paths from it.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
# -static: libstdc++, libgcc and libwinpthread go into each program and DLL, so nothing but
# system DLLs has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# protobuf is linked statically: without this, FindProtobuf declares its symbols as DLL imports.
set(Protobuf_USE_STATIC_LIBS ON)

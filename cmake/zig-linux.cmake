# Cross-compiles for Linux against an old glibc with zig's Clang, libc++ linked in statically:
# what it builds needs nothing newer than the target's glibc and no libstdc++, so it runs on
# every distribution from that glibc on (manylinux_2_28 for 2.28).
#
#   cmake -S . -B build/zig/x86_64-linux-gnu.2.28/build \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/zig-linux.cmake -DKAVLITH_ZIG_TARGET=x86_64-linux-gnu.2.28
#
# scripts/setup-zig.sh TARGET makes the compiler wrappers (build/zig/TARGET/bin) and the static
# protobuf-lite runtime for TARGET (build/zig/TARGET/sysroot) first. The header-only Boost,
# websocketpp and Eigen come from the host through cmake/cross-deps; programs (protoc) are the
# host's.

if(NOT KAVLITH_ZIG_TARGET)
  set(KAVLITH_ZIG_TARGET x86_64-linux-gnu.2.28)
endif()
# Seen by try_compile projects too, which read this file again with a fresh cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVLITH_ZIG_TARGET)
string(REGEX MATCH "^[^-]+" _kavlith_zig_arch "${KAVLITH_ZIG_TARGET}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_kavlith_zig_arch})

get_filename_component(_kavlith_zig_root "${CMAKE_CURRENT_LIST_DIR}/../build/zig/${KAVLITH_ZIG_TARGET}"
                       ABSOLUTE)
if(NOT EXISTS "${_kavlith_zig_root}/bin/c++")
  message(FATAL_ERROR "no zig tool chain for ${KAVLITH_ZIG_TARGET}: run scripts/setup-zig.sh "
                      "${KAVLITH_ZIG_TARGET}")
endif()
set(CMAKE_C_COMPILER "${_kavlith_zig_root}/bin/cc")
set(CMAKE_CXX_COMPILER "${_kavlith_zig_root}/bin/c++")
set(CMAKE_AR "${_kavlith_zig_root}/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_kavlith_zig_root}/bin/ranlib" CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH "${_kavlith_zig_root}/sysroot")
# Header-only dependencies staged from the host: /usr/include's glibc headers are newer than
# the target's.
include("${CMAKE_CURRENT_LIST_DIR}/cross-deps/cross_find.cmake")

# Headers the target's glibc lacks but an old CPython's Python.h includes (3.8: crypt.h).
set(CMAKE_C_FLAGS_INIT "-isystem ${CMAKE_CURRENT_LIST_DIR}/zig-compat")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${CMAKE_CURRENT_LIST_DIR}/zig-compat")

set(Protobuf_USE_STATIC_LIBS ON)
# Only the lite runtime is built for these targets (the generated classes need no more).
# FindProtobuf insists on a full library too: it is given the lite one, which is never linked
# in its place (kavlith_proto links protobuf::libprotobuf-lite).
set(Protobuf_LIBRARY "${_kavlith_zig_root}/sysroot/lib/libprotobuf-lite.a" CACHE FILEPATH "")

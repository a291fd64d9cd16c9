# libkavlith_ws_sdk: the C API as a shared library for C and C++ programs. The client's static
# layers are linked into it; only the kavlith_ws_sdk_* functions leave it. Installs the library,
# its header, a CMake package (kavlith_ws_sdk::kavlith_ws_sdk) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(kavlith_ws_sdk SHARED ${KAVLITH_SDK_SOURCES})
add_library(kavlith_ws_sdk::kavlith_ws_sdk ALIAS kavlith_ws_sdk)
target_include_directories(kavlith_ws_sdk
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(kavlith_ws_sdk PRIVATE KAVLITH_WS_SDK_BUILDING
                           KAVLITH_WS_SDK_VERSION_TEXT="${PROJECT_VERSION}")
target_link_libraries(kavlith_ws_sdk
  PRIVATE kavlith_stream kavlith_client kavlith_pose kavlith_crash_dump kavlith_warnings)
# The soname carries the major version: a change of the C API's ABI bumps it.
set_target_properties(kavlith_ws_sdk PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  # The one header installed: include/ also holds sdk_internal.hpp and settings.hpp, C++
  # headers for in-tree users of the static archive (sdk/CMakeLists.txt), which stay out.
  PUBLIC_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/include/kavlith_ws_sdk.h)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Hidden visibility already keeps our own code in; the version script also keeps in what
  # third-party headers mark visible (exception types, template instances) and what the
  # archives linked in carry (zig's linker has no --exclude-libs; the script needs none).
  set(_map ${CMAKE_CURRENT_SOURCE_DIR}/kavlith_ws_sdk.map)
  target_link_options(kavlith_ws_sdk PRIVATE "LINKER:--version-script,${_map}"
                      "LINKER:--no-undefined")
  set_property(TARGET kavlith_ws_sdk APPEND PROPERTY LINK_DEPENDS ${_map})
elseif(WIN32)
  # kavlith_ws_sdk.dll (no "lib" prefix, as Windows names DLLs) with its import library
  # kavlith_ws_sdk.lib for MSVC-style links; only the declarations marked with
  # KAVLITH_WS_SDK_API are exported.
  set_target_properties(kavlith_ws_sdk PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
endif()

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kavlith_ws_sdk)
install(TARGETS kavlith_ws_sdk EXPORT kavlith_ws_sdk_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kavlith_ws_sdk_targets NAMESPACE kavlith_ws_sdk::
  FILE kavlith_ws_sdkTargets.cmake DESTINATION ${_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kavlith_ws_sdkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kavlith_ws_sdkConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kavlith_ws_sdkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavlith_ws_sdkConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kavlith_ws_sdkConfigVersion.cmake
        DESTINATION ${_cmake_dir})

# The .pc file finds its prefix from its own place, so an installed tree can be moved (and
# `cmake --install --prefix` works without reconfiguring).
file(RELATIVE_PATH _pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kavlith_ws_sdk.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/kavlith_ws_sdk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavlith_ws_sdk.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Our licence, and the notices of what the library compiles in (WebSocket++, Boost, Eigen and
# protobuf's generated code).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD_PARTY_NOTICES.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

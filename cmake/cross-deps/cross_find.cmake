# What every cross build's toolchain file shares, once it has set CMAKE_FIND_ROOT_PATH:
# libraries, headers and CMake packages come from the target's own folders only, programs
# (protoc) from the host, and the header-only Boost, websocketpp and Eigen from the host one
# folder at a time (this folder's configs), never the rest of /usr/include, whose C library
# headers are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(Boost_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "")
set(websocketpp_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "")
set(Eigen3_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "")

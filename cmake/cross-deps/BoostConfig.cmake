# Boost's headers (Asio; Boost.System is header-only) for a cross build.
include("${CMAKE_CURRENT_LIST_DIR}/host_headers.cmake")
if(NOT TARGET Boost::headers)
  kavlith_stage_host_headers(boost _kavlith_boost_root)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_kavlith_boost_root}")
  if(WIN32)
    set_target_properties(Boost::headers PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
  endif()
endif()
set(Boost_FOUND TRUE)

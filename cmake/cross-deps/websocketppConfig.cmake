# websocketpp's headers for a cross build.
include("${CMAKE_CURRENT_LIST_DIR}/host_headers.cmake")
if(NOT TARGET websocketpp::websocketpp)
  kavlith_stage_host_headers(websocketpp _kavlith_websocketpp_root)
  add_library(websocketpp::websocketpp INTERFACE IMPORTED)
  set_target_properties(websocketpp::websocketpp PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_kavlith_websocketpp_root}")
endif()
set(websocketpp_FOUND TRUE)

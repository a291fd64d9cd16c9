# Header-only dependencies for a cross build, taken from the host's /usr/include one folder at
# a time: a cross compiler must not see the host's C library headers next to them.

# Links /usr/include/<name> into a folder of the build tree that holds nothing else and
# returns that folder in out_var.
function(kavlith_stage_host_headers name out_var)
  set(root "${CMAKE_BINARY_DIR}/host-headers/${name}")
  if(NOT EXISTS "/usr/include/${name}")
    message(FATAL_ERROR "/usr/include/${name} is missing: install its Debian -dev package")
  endif()
  if(NOT EXISTS "${root}/${name}")
    file(MAKE_DIRECTORY "${root}")
    file(CREATE_LINK "/usr/include/${name}" "${root}/${name}" SYMBOLIC)
  endif()
  set(${out_var} "${root}" PARENT_SCOPE)
endfunction()

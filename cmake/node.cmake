# The Node that the web UI's build and tests run, chosen as scripts/node/project-node chooses it: the
# project's own (TOOLS_DIR/bin/node, which scripts/setup installs when the machine's is too old) when it
# is there and at the floor, else the node on PATH when it is at the floor. The floor is the one the UI's
# package.json names (engines.node, written ">=X.Y.Z"). A configure that finds no such Node fails, saying
# what it found and what to do.
#
# brindova_find_node(PACKAGE_JSON <file> TOOLS_DIR <dir>) sets, in the caller's scope:
#   BRINDOVA_NODE      the node
#   BRINDOVA_NPM       the npm beside it (the project's own, or the one on PATH), which runs that node
#   BRINDOVA_NODE_DIR  the node's folder: every command that runs node or npm puts it first on PATH, so
#                      that what they start runs the same node
function(brindova_find_node)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PACKAGE_JSON;TOOLS_DIR" "")
  set(_what_to_do "Run scripts/setup (it installs the project's own Node into .tools/node when the machine's is older), then configure again.")

  file(READ ${arg_PACKAGE_JSON} _json)
  string(JSON _range ERROR_VARIABLE _error GET "${_json}" engines node)
  if(_error OR NOT _range MATCHES "^>=([0-9]+\\.[0-9]+\\.[0-9]+)$")
    message(FATAL_ERROR "engines.node in ${arg_PACKAGE_JSON} must be written >=X.Y.Z (it is \"${_range}\")")
  endif()
  set(_floor ${CMAKE_MATCH_1})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_PACKAGE_JSON})

  # The machine's node is the one on PATH (not one that CMake's own search folders would add).
  find_program(_path_node node NO_CACHE
    NO_PACKAGE_ROOT_PATH NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH NO_CMAKE_INSTALL_PREFIX)
  set(_candidates)
  if(EXISTS ${arg_TOOLS_DIR}/bin/node)
    list(APPEND _candidates ${arg_TOOLS_DIR}/bin/node)
  endif()
  if(_path_node)
    list(APPEND _candidates ${_path_node})
  endif()

  set(_found "")
  set(_rejected "")
  foreach(_node IN LISTS _candidates)
    execute_process(COMMAND ${_node} --version
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 30)
    if(NOT _rc EQUAL 0 OR NOT _out MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
      string(APPEND _rejected "\n  ${_node} does not run (or prints no version)")
    elseif(CMAKE_MATCH_1 VERSION_LESS _floor)
      string(APPEND _rejected "\n  ${_node} is Node ${CMAKE_MATCH_1}")
    else()
      set(_found ${_node})
      set(_version ${CMAKE_MATCH_1})
      break()
    endif()
  endforeach()

  if(NOT _found)
    if(NOT _candidates)
      message(FATAL_ERROR "No Node found (none on PATH, none in ${arg_TOOLS_DIR}); the web UI needs Node "
                          "${_floor} or newer. ${_what_to_do}")
    endif()
    message(FATAL_ERROR "The web UI needs Node ${_floor} or newer (engines in ${arg_PACKAGE_JSON}); found only:"
                        "${_rejected}\n${_what_to_do}")
  endif()

  get_filename_component(_dir ${_found} DIRECTORY)
  if(_found STREQUAL "${arg_TOOLS_DIR}/bin/node")
    set(_npm ${arg_TOOLS_DIR}/bin/npm)
    if(NOT EXISTS ${_npm})
      message(FATAL_ERROR "${arg_TOOLS_DIR} has node but no npm. ${_what_to_do}")
    endif()
    # A new pin (scripts/setup installs it again) configures again.
    if(EXISTS ${arg_TOOLS_DIR}/.brindova-lock)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_TOOLS_DIR}/.brindova-lock)
    endif()
  else()
    find_program(_npm npm NO_CACHE
      NO_PACKAGE_ROOT_PATH NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH NO_CMAKE_INSTALL_PREFIX)
    if(NOT _npm)
      message(FATAL_ERROR "Node ${_version} (${_found}) has no npm on PATH. ${_what_to_do}")
    endif()
  endif()
  message(STATUS "Node ${_version}: ${_found} (npm: ${_npm})")

  # Earlier configures kept what find_program found in the cache; the choice is made anew each time.
  unset(BRINDOVA_NODE CACHE)
  unset(BRINDOVA_NPM CACHE)
  set(BRINDOVA_NODE ${_found} PARENT_SCOPE)
  set(BRINDOVA_NPM ${_npm} PARENT_SCOPE)
  set(BRINDOVA_NODE_DIR ${_dir} PARENT_SCOPE)
endfunction()

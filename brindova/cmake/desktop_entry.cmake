# Runs at install time (install(CODE) includes it): writes the desktop entry for the prefix being installed
# to, which `cmake --install --prefix` may choose only now.
#
# In:  BRINDOVA_DESKTOP_TEMPLATE  the entry with @BRINDOVA_DESKTOP_EXEC@ and @BRINDOVA_DESKTOP_ICON@
#      BRINDOVA_ICON_DIR          where the icon is installed, relative to the prefix
#      BRINDOVA_ICON_NAME         the icon's name (its file is <name>.png)
#      BRINDOVA_DESKTOP_WORK_DIR  a folder of the build tree for the configured entry
#
# Exec names the installed program by its absolute path: a menu starts it with the session's PATH, which
# holds no custom prefix. Icon is the bare name where the icon theme looks (the prefixes /usr and
# /usr/local, whose share/icons are read by default), else the icon file's absolute path.

set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${_prefix}")
  # A relative prefix is taken from the folder the install runs in, as the install's own copies are.
  file(REAL_PATH "." _cwd)
  set(_prefix "${_cwd}/${_prefix}")
endif()
cmake_path(NORMAL_PATH _prefix)
string(REGEX REPLACE "(.)/+$" "\\1" _prefix "${_prefix}")

# The desktop file's escapes of a string value.
function(_brindova_desktop_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# One argument of Exec: quoted when it holds a reserved character (inside the quotes ", `, $ and \ take a
# backslash), % written as %% (field codes), then the string escapes.
function(_brindova_desktop_exec_arg out value)
  if(value MATCHES "[ \t\n\r\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "`" "\\`" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    set(value "\"${value}\"")
  endif()
  string(REPLACE "%" "%%" value "${value}")
  _brindova_desktop_string(value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

_brindova_desktop_exec_arg(BRINDOVA_DESKTOP_EXEC "${_prefix}/bin/brindova")
if(_prefix STREQUAL "/usr" OR _prefix STREQUAL "/usr/local")
  set(BRINDOVA_DESKTOP_ICON "${BRINDOVA_ICON_NAME}")
else()
  _brindova_desktop_string(BRINDOVA_DESKTOP_ICON "${_prefix}/${BRINDOVA_ICON_DIR}/${BRINDOVA_ICON_NAME}.png")
endif()

file(MAKE_DIRECTORY "${BRINDOVA_DESKTOP_WORK_DIR}")
configure_file("${BRINDOVA_DESKTOP_TEMPLATE}" "${BRINDOVA_DESKTOP_WORK_DIR}/brindova.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${BRINDOVA_DESKTOP_WORK_DIR}/brindova.desktop")

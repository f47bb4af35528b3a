# The Windows build (included by the top CMakeLists.txt when cross-building with mingw-w64).
#
# Every executable is linked statically against libgcc, libstdc++ and winpthread, so devprobe.exe and the
# test programs need only the system's own DLLs. A statically linked C++23 program gets two copies of
# type_info's comparison (libstdc++ and the import library of the C runtime); the linker keeps the first.
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition)
# The wide-character system interface everywhere; Windows 10 and later.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# nlohmann/json is header-only: its own folder of the build machine's package, nothing else of
# /usr/include (whose system headers are the build machine's, not Windows').
set(_third_party ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${_third_party})
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp is missing (apt-get install nlohmann-json3-dev)")
endif()
file(CREATE_LINK /usr/include/nlohmann ${_third_party}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${_third_party})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# GoogleTest and GoogleMock from Debian's source package, built with the cross compiler.
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "/usr/src/googletest is missing (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# (Its CMake list names the targets GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.)

# Test programs run under wine, in a prefix of this build folder's own (made at its first use), with no
# debug output and without the Mono and Gecko installers a new prefix would otherwise ask for.
set(BRINDOVA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The wine prefix the Windows tests run in")
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# Every program of this build carries the application manifest (cmake/windows/program.manifest): Windows 10
# as its system, long paths, no elevation. It is linked into each executable target once the whole tree
# is read (a deferred call), so that no program can be added without it.
enable_language(RC)
set(BRINDOVA_PROGRAM_MANIFEST ${CMAKE_SOURCE_DIR}/cmake/windows/program.manifest)
configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/program.rc.in ${CMAKE_BINARY_DIR}/program_manifest/program.rc @ONLY)
add_library(program_manifest OBJECT ${CMAKE_BINARY_DIR}/program_manifest/program.rc)
set_source_files_properties(${CMAKE_BINARY_DIR}/program_manifest/program.rc PROPERTIES
  OBJECT_DEPENDS ${BRINDOVA_PROGRAM_MANIFEST})
function(_brindova_manifest_for_programs dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      target_link_libraries(${_t} PRIVATE program_manifest)
      set_property(GLOBAL APPEND PROPERTY BRINDOVA_WINDOWS_PROGRAMS ${_t})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d ${_subdirs})
    _brindova_manifest_for_programs(${_d})
  endforeach()
endfunction()
# Checked from this machine's side: every program carries the manifest, and the programs the desktop
# program ships (devprobe.exe, and the core's command harness) import only DLLs that Windows always takes
# from System32, so that a DLL planted beside them is never loaded.
function(_brindova_check_programs)
  _brindova_manifest_for_programs(${CMAKE_SOURCE_DIR})
  get_property(_programs GLOBAL PROPERTY BRINDOVA_WINDOWS_PROGRAMS)
  set(_files "")
  foreach(_t ${_programs})
    list(APPEND _files $<TARGET_FILE:${_t}>)
  endforeach()
  set(_check ${CMAKE_SOURCE_DIR}/cmake/windows/check_programs.py)
  add_test(NAME platform.WindowsPrograms.CarryTheManifest COMMAND /usr/bin/python3 -S ${_check} manifest ${_files})
  set(_shipped "")
  foreach(_t devprobe brindova_harness)
    if(TARGET ${_t})
      list(APPEND _shipped $<TARGET_FILE:${_t}>)
    endif()
  endforeach()
  add_test(NAME platform.WindowsPrograms.ImportOnlyKnownDlls
    COMMAND /usr/bin/python3 -S ${_check} imports ${CMAKE_OBJDUMP} ${_shipped})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _brindova_check_programs)

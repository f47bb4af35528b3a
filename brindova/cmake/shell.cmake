# What the shell folder builds besides the brindova_shell library: the embedded web UI, the window module
# (everything that links GTK, WebKitGTK and JavaScriptCore), the `brindova` executable (with a test-only
# copy of both), and the tests that run them.
set(SHELL_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src)

# The web UI's build output. ui.cmake (the brindova_ui target) builds it; without that target, a folder
# given as BRINDOVA_UI_DIST_DIR or the UI's own dist folder serves (development builds of this area).
if(TARGET brindova_ui AND DEFINED BRINDOVA_UI_DIST_DIR)
  set(SHELL_UI_DIST ${BRINDOVA_UI_DIST_DIR})
  set(SHELL_UI_DEPENDS ${BRINDOVA_UI_STAMP})
elseif(DEFINED BRINDOVA_UI_DIST_DIR AND EXISTS ${BRINDOVA_UI_DIST_DIR}/index.html)
  set(SHELL_UI_DIST ${BRINDOVA_UI_DIST_DIR})
elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/ui/dist/index.html)
  set(SHELL_UI_DIST ${CMAKE_CURRENT_SOURCE_DIR}/ui/dist)
  message(STATUS "brindova shell: no brindova_ui target; embedding ${SHELL_UI_DIST}")
endif()
if(NOT SHELL_UI_DEPENDS AND SHELL_UI_DIST)
  file(GLOB_RECURSE SHELL_UI_DEPENDS CONFIGURE_DEPENDS ${SHELL_UI_DIST}/*)
endif()

# Build-time generator of the asset table (a host tool).
add_executable(brindova_asset_gen ${CMAKE_CURRENT_SOURCE_DIR}/tools/asset_gen.cpp)
target_link_libraries(brindova_asset_gen PRIVATE PkgConfig::SHELL_BROTLIENC)

set(SHELL_ICON_PNG ${CMAKE_CURRENT_SOURCE_DIR}/resources/icon.png)

if(SHELL_UI_DIST)
  set(SHELL_GEN_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
  add_custom_command(
    OUTPUT ${SHELL_GEN_CPP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND brindova_asset_gen ${SHELL_UI_DIST} ${SHELL_ICON_PNG} ${SHELL_GEN_CPP}
    DEPENDS brindova_asset_gen ${SHELL_ICON_PNG} ${SHELL_UI_DEPENDS}
    COMMENT "Embedding the web UI from ${SHELL_UI_DIST}"
    VERBATIM)
  add_library(brindova_embedded_assets OBJECT ${SHELL_GEN_CPP})
  set_target_properties(brindova_embedded_assets PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(brindova_embedded_assets PUBLIC brindova_shell)
  if(TARGET brindova_ui)
    add_dependencies(brindova_embedded_assets brindova_ui)
  endif()

  # The window module: everything that links GTK, WebKitGTK and JavaScriptCore, with the embedded web UI.
  # It sits beside the executable, which loads it (dlopen, from its own folder) once start-up has finished
  # every write to the environment: those libraries start threads as soon as they are loaded. Only its
  # entry point is exported. Of the brindova_shell library the module takes only what the window uses,
  # the executable only start-up and the loader. brindova_program(<exe target> <module target> <folder>
  # <sources…>) builds the pair into one folder.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/brindova_window.map "{ global: brindova_window_run; local: *; };\n")
  # What the window module and the executable declare (the guards hold their includes and calls to it).
  set(SHELL_WINDOW_DEPENDS brindova_embedded_assets brindova_shell brindova_json platform
    nlohmann_json::nlohmann_json PkgConfig::SHELL_GTK PkgConfig::SHELL_WEBKIT)
  set(SHELL_MAIN_DEPENDS brindova_shell brindova_commands brindova_services platform)
  function(brindova_program exe module folder)
    add_library(${module} MODULE ${SHELL_SRC}/shell/web_window.cpp ${ARGN})
    target_link_libraries(${module} PRIVATE ${SHELL_WINDOW_DEPENDS})
    brindova_guard_unit(${module} KIND module PROGRAM brindova SOURCES ${SHELL_SRC}/shell/web_window.cpp ${ARGN}
      DEPENDS ${SHELL_WINDOW_DEPENDS})
    target_link_options(${module} PRIVATE -Wl,--exclude-libs,ALL -Wl,-z,defs
      -Wl,--version-script=${CMAKE_CURRENT_BINARY_DIR}/brindova_window.map)
    set_property(TARGET ${module} APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/brindova_window.map)
    set_target_properties(${module} PROPERTIES
      PREFIX "" OUTPUT_NAME brindova_window SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${folder}
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    add_executable(${exe} ${SHELL_SRC}/main.cpp)
    target_link_libraries(${exe} PRIVATE ${SHELL_MAIN_DEPENDS})
    brindova_guard_unit(${exe} KIND executable PROGRAM brindova SOURCES ${SHELL_SRC}/main.cpp
      DEPENDS ${SHELL_MAIN_DEPENDS})
    set_target_properties(${exe} PROPERTIES OUTPUT_NAME brindova RUNTIME_OUTPUT_DIRECTORY ${folder})
    add_dependencies(${exe} ${module})  # building the program builds its window module
  endfunction()

  # The product: no test hook.
  brindova_program(brindova brindova_window ${CMAKE_BINARY_DIR}/brindova)
  install(TARGETS brindova RUNTIME DESTINATION bin)
  install(TARGETS brindova_window LIBRARY DESTINATION bin)  # beside the executable, where it is loaded from
  install(FILES ${SHELL_ICON_PNG} DESTINATION share/icons/hicolor/64x64/apps RENAME brindova.png)
  # The desktop entry names the installed program and icon by the prefix, known only at install time.
  install(CODE "
    set(BRINDOVA_DESKTOP_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/resources/brindova.desktop\")
    set(BRINDOVA_ICON_DIR share/icons/hicolor/64x64/apps)
    set(BRINDOVA_ICON_NAME brindova)
    set(BRINDOVA_DESKTOP_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/desktop-entry\")
    include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/desktop_entry.cmake\")
  ")
  # The install as a menu meets it: fresh prefixes, the entry's program and icon found.
  brindova_require_test_files(${CMAKE_CURRENT_SOURCE_DIR}/tests/install_test.py)
  add_test(NAME brindova.shell.InstallStartsFromTheMenu
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/install_test.py ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
            ${SHELL_ICON_PNG})
  set_tests_properties(brindova.shell.InstallStartsFromTheMenu PROPERTIES TIMEOUT 600)

  if(BRINDOVA_TEST_HOOK)
    # Test-only copy of the program in its own folder, never installed: the same sources with the test
    # hook (BRINDOVA_TEST_SCRIPT: a tester's script in the page, screenshots), for the window tests, the
    # end-to-end tests and the headless demo.
    brindova_program(brindova_test_app brindova_test_window ${CMAKE_BINARY_DIR}/brindova/test-app
      ${SHELL_SRC}/shell/test_hook.cpp)
    target_compile_definitions(brindova_test_window PRIVATE BRINDOVA_TEST_HOOK=1)
    target_compile_definitions(brindova_test_app PRIVATE BRINDOVA_TEST_HOOK=1)
    # The product carries none of it, nor the names of the tests' own CA bundles, which only the command
    # harness and the tests read (the commands library is the product's on both systems).
    add_test(NAME brindova.shell.ProductCarriesNoTestHook
      COMMAND sh -c "! grep -l -e BRINDOVA_TEST_SCRIPT -e __BRINDOVA_TEST__ -e BRINDOVA_CA_FILE -e BRINDOVA_AMS_CA_FILE \"$@\""
              sh $<TARGET_FILE:brindova> $<TARGET_FILE:brindova_window> $<TARGET_FILE:brindova_commands>)
  endif()

  # The benchmark's floor: a minimal GTK + WebKitGTK program showing one static page (bench/, never a test).
  add_executable(brindova_startup_floor ${CMAKE_SOURCE_DIR}/bench/startup_bench.cpp)
  target_link_libraries(brindova_startup_floor PRIVATE PkgConfig::SHELL_GTK PkgConfig::SHELL_WEBKIT)
else()
  message(WARNING "brindova shell: the web UI's build output is not available; the brindova executable is not built")
endif()

# Tests of the shell: unit tests (no window; CMakeLists.txt) and window tests (a private Xvfb per test,
# the real executable).
set(SHELL_TEST_DEFS
  BRINDOVA_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
  SHELL_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
  SHELL_UI_DIST="${SHELL_UI_DIST}"
  SHELL_ICON_PNG="${SHELL_ICON_PNG}"
)
if(TARGET brindova_test_app)
  add_executable(brindova_shell_hide_run ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_hide_run.cpp)
  # Preloaded into the real program: records every write to the environment with the thread count.
  add_library(brindova_shell_setenv_probe MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_setenv_probe.cpp)
  target_link_libraries(brindova_shell_setenv_probe PRIVATE ${CMAKE_DL_LIBS})
  brindova_check_test_name(shell shell_window_e2e_test.cpp)
  add_executable(brindova_shell_window_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_window_e2e_test.cpp)
  target_compile_definitions(brindova_shell_window_e2e_tests PRIVATE ${SHELL_TEST_DEFS}
    BRINDOVA_EXE="$<TARGET_FILE:brindova_test_app>"
    SHELL_HIDE_RUN="$<TARGET_FILE:brindova_shell_hide_run>"
    SHELL_SETENV_PROBE="$<TARGET_FILE:brindova_shell_setenv_probe>"
    BRINDOVA_WINDOW_MODULE="$<TARGET_FILE:brindova_test_window>"
    BRINDOVA_FAKE_DEVPROBE="$<TARGET_FILE:fake_devprobe>"
    SHELL_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots/shell")
  target_link_libraries(brindova_shell_window_e2e_tests PRIVATE platform testing_support build_config nlohmann_json::nlohmann_json
    GTest::gtest_main GTest::gmock)
  add_dependencies(brindova_shell_window_e2e_tests brindova_test_app brindova_test_window brindova_shell_hide_run
    brindova_shell_setenv_probe)
  gtest_discover_tests(brindova_shell_window_e2e_tests DISCOVERY_TIMEOUT 300 TEST_PREFIX "brindova.shell."
    PROPERTIES TIMEOUT 300)
endif()

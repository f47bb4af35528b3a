# Desktop shell: start-up, application context, embedded assets, the window with the web view and its
# bridge, the test hook, and the `brindova` executable.
pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(SHELL_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SHELL_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(SHELL_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(SHELL_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

option(BRINDOVA_DEV_SERVER "Load the page from the development server on localhost:1420 (development builds only)" OFF)
set(BRINDOVA_APP_IDENTIFIER "com.quendari.brindova" CACHE STRING "Application identifier")

set(SHELL_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src)
set(SHELL_DEFS
  BRINDOVA_PROD_BASE_URL="${BRINDOVA_PROD_BASE_URL}"
  BRINDOVA_DEV_BASE_URL="${BRINDOVA_DEV_BASE_URL}"
  BRINDOVA_APP_IDENTIFIER="${BRINDOVA_APP_IDENTIFIER}"
  BRINDOVA_DEV_SERVER=$<BOOL:${BRINDOVA_DEV_SERVER}>
  BRINDOVA_TEST_HOOK=$<BOOL:${BRINDOVA_TEST_HOOK}>
)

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

# Start-up, environment files, assets lookup, bridge rules, application context: no window needed.
add_library(brindova_shell_core STATIC
  ${SHELL_SRC}/shell/env_file.cpp
  ${SHELL_SRC}/shell/startup.cpp
  ${SHELL_SRC}/shell/assets.cpp
  ${SHELL_SRC}/shell/bridge_protocol.cpp
  ${SHELL_SRC}/shell/app_config.cpp
)
target_include_directories(brindova_shell_core PUBLIC ${SHELL_SRC})
target_compile_definitions(brindova_shell_core PUBLIC ${SHELL_DEFS})
target_link_libraries(brindova_shell_core PUBLIC brindova_core platform nlohmann_json::nlohmann_json
  PkgConfig::SHELL_BROTLIDEC PkgConfig::SHELL_PIXBUF)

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
  target_link_libraries(brindova_embedded_assets PUBLIC brindova_shell_core)
  if(TARGET brindova_ui)
    add_dependencies(brindova_embedded_assets brindova_ui)
  endif()

  add_library(brindova_shell_gui STATIC ${SHELL_SRC}/shell/web_window.cpp
    $<$<BOOL:${BRINDOVA_TEST_HOOK}>:${SHELL_SRC}/shell/test_hook.cpp>)
  target_link_libraries(brindova_shell_gui PUBLIC brindova_shell_core PkgConfig::SHELL_GTK PkgConfig::SHELL_WEBKIT)

  add_executable(brindova ${SHELL_SRC}/main.cpp)
  target_link_libraries(brindova PRIVATE brindova_shell_gui brindova_embedded_assets brindova_dispatch)
  set_target_properties(brindova PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/brindova)
  install(TARGETS brindova RUNTIME DESTINATION bin)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/resources/brindova.desktop DESTINATION share/applications)
  install(FILES ${SHELL_ICON_PNG} DESTINATION share/icons/hicolor/64x64/apps RENAME brindova.png)

  # The benchmark's floor: a minimal GTK + WebKitGTK program showing one static page (bench/, never a test).
  if(EXISTS ${CMAKE_SOURCE_DIR}/bench/startup_bench.cpp)
    add_executable(brindova_startup_floor ${CMAKE_SOURCE_DIR}/bench/startup_bench.cpp)
    target_link_libraries(brindova_startup_floor PRIVATE PkgConfig::SHELL_GTK PkgConfig::SHELL_WEBKIT)
  endif()
else()
  message(WARNING "brindova shell: the web UI's build output is not available; the brindova executable is not built")
endif()

# Tests: unit tests (no window) and window tests (a private Xvfb per test, the real executable).
set(SHELL_TEST_DEFS
  BRINDOVA_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
  SHELL_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
  SHELL_UI_DIST="${SHELL_UI_DIST}"
  SHELL_ICON_PNG="${SHELL_ICON_PNG}"
)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_unit_test.cpp AND TARGET brindova_embedded_assets)
  add_executable(brindova_shell_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_unit_test.cpp)
  target_compile_definitions(brindova_shell_tests PRIVATE ${SHELL_TEST_DEFS})
  target_link_libraries(brindova_shell_tests PRIVATE brindova_embedded_assets PkgConfig::SHELL_BROTLIENC
    GTest::gtest_main GTest::gmock)
  gtest_discover_tests(brindova_shell_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_window_test.cpp AND TARGET brindova AND BRINDOVA_TEST_HOOK)
  add_executable(brindova_shell_hide_run ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_hide_run.cpp)
  add_executable(brindova_shell_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_window_test.cpp)
  target_compile_definitions(brindova_shell_window_tests PRIVATE ${SHELL_TEST_DEFS}
    BRINDOVA_EXE="$<TARGET_FILE:brindova>"
    SHELL_HIDE_RUN="$<TARGET_FILE:brindova_shell_hide_run>"
    BRINDOVA_PROD_BASE_URL="${BRINDOVA_PROD_BASE_URL}"
    BRINDOVA_DEV_BASE_URL="${BRINDOVA_DEV_BASE_URL}"
    BRINDOVA_FAKE_DEVPROBE="${BRINDOVA_TESTING_DIR}/fake-devprobe/fake_devprobe.py"
    SHELL_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots/shell")
  target_link_libraries(brindova_shell_window_tests PRIVATE platform nlohmann_json::nlohmann_json
    GTest::gtest_main GTest::gmock)
  add_dependencies(brindova_shell_window_tests brindova brindova_shell_hide_run)
  gtest_discover_tests(brindova_shell_window_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

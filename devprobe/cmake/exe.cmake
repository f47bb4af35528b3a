# The `devprobe` executable (entry + command tree) and its end-to-end command-line tests.
add_executable(devprobe ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(devprobe PRIVATE devprobe_daemon devprobe_devices devprobe_base platform)
set_target_properties(devprobe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/devprobe)
add_dependencies(devprobe_devices_tests devprobe)
# Installed beside the desktop program, which looks for it in its own folder first.
install(TARGETS devprobe RUNTIME DESTINATION bin)

# Command-line and daemon tests run the built binary with HOME pointed at a private temp folder and
# the fake libimobiledevice programs first on PATH.
# The harness that starts the built binary is compiled once for all of them.
set(DEVPROBE_EXE_TEST_DEFS
  DEVPROBE_BINARY="$<TARGET_FILE:devprobe>"
  DEVPROBE_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
  DEVPROBE_DEFAULT_API_HOST="${BRINDOVA_PROD_BASE_URL}")
add_library(devprobe_daemon_harness OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/tests/daemon_harness.cpp)
target_link_libraries(devprobe_daemon_harness PUBLIC devprobe_base platform GTest::gtest GTest::gmock)
target_compile_definitions(devprobe_daemon_harness PRIVATE ${DEVPROBE_EXE_TEST_DEFS})
function(devprobe_exe_test name area)
  add_executable(devprobe_${name}_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}_test.cpp)
  target_include_directories(devprobe_${name}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(devprobe_${name}_test PRIVATE devprobe_daemon_harness devprobe_base platform
    GTest::gtest_main GTest::gmock)
  target_compile_definitions(devprobe_${name}_test PRIVATE ${DEVPROBE_EXE_TEST_DEFS})
  add_dependencies(devprobe_${name}_test devprobe)
  gtest_discover_tests(devprobe_${name}_test DISCOVERY_TIMEOUT 60 TEST_PREFIX "devprobe.${area}.")
endfunction()
devprobe_exe_test(cli_e2e cli)
devprobe_exe_test(daemon_e2e daemon)
devprobe_exe_test(watch_e2e daemon)
devprobe_exe_test(muxer_e2e devices)

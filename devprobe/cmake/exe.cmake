# The `devprobe` executable (entry + command tree) and its end-to-end command-line tests.
if(TARGET devprobe_devices AND TARGET devprobe_daemon)
  add_executable(devprobe ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(devprobe PRIVATE devprobe_daemon devprobe_devices devprobe_base platform)
  set_target_properties(devprobe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/devprobe)

  # Command-line and daemon tests run the built binary with HOME pointed at a private temp folder and
  # the fake libimobiledevice programs first on PATH.
  foreach(t cli_e2e daemon_e2e watch_e2e)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${t}_test.cpp)
      add_executable(devprobe_${t}_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/${t}_test.cpp
                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/daemon_harness.cpp)
      target_include_directories(devprobe_${t}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(devprobe_${t}_test PRIVATE devprobe_base platform GTest::gtest_main GTest::gmock)
      target_compile_definitions(devprobe_${t}_test PRIVATE
        DEVPROBE_BINARY="$<TARGET_FILE:devprobe>"
        DEVPROBE_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
        DEVPROBE_DEFAULT_API_HOST="${BRINDOVA_PROD_BASE_URL}")
      add_dependencies(devprobe_${t}_test devprobe)
      gtest_discover_tests(devprobe_${t}_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "devprobe_${t}.")
    endif()
  endforeach()
endif()

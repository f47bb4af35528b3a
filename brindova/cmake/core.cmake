# Native core: error type, device records, daemon client, tool location and one-shot runs, login file,
# device services and commands (brindova_core); the command dispatcher (brindova_dispatch); the test-only
# command harness (brindova_harness) and the core's tests.
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# Development builds may also look for devprobe in the development tree (the tool's build output beside
# the desktop program's, and binaries folders above the program): -DBRINDOVA_DEV_TOOL_LOOKUP=ON. Off by
# default, so the default build, the demo and the installed program search only the installed places.
option(BRINDOVA_DEV_TOOL_LOOKUP "Search the development tree for devprobe (development builds only)" OFF)

set(BRINDOVA_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src)

# The error type and the one JSON text reader, shared by the core and the window module (hence
# position-independent).
add_library(brindova_json STATIC ${BRINDOVA_SRC}/error.cpp ${BRINDOVA_SRC}/json/json_text.cpp)
set_target_properties(brindova_json PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(brindova_json PUBLIC ${BRINDOVA_SRC})
target_link_libraries(brindova_json PUBLIC nlohmann_json::nlohmann_json)

add_library(brindova_core STATIC
  ${BRINDOVA_SRC}/models/device.cpp
  ${BRINDOVA_SRC}/services/daemon_client.cpp
  ${BRINDOVA_SRC}/services/devprobe_tool.cpp
  ${BRINDOVA_SRC}/services/storage.cpp
  ${BRINDOVA_SRC}/services/device_service.cpp
  ${BRINDOVA_SRC}/commands/registry.cpp
  ${BRINDOVA_SRC}/commands/device.cpp
  ${BRINDOVA_SRC}/commands/devprobe_config.cpp
)
target_include_directories(brindova_core PUBLIC ${BRINDOVA_SRC})
target_compile_definitions(brindova_core PRIVATE
  BRINDOVA_PROD_BASE_URL="${BRINDOVA_PROD_BASE_URL}"
  BRINDOVA_DEV_BASE_URL="${BRINDOVA_DEV_BASE_URL}"
  BRINDOVA_DEV_TOOL_LOOKUP=$<BOOL:${BRINDOVA_DEV_TOOL_LOOKUP}>
)
target_link_libraries(brindova_core PUBLIC brindova_json platform nlohmann_json::nlohmann_json PkgConfig::UUID
  Threads::Threads)

# The dispatcher registers every area's commands; the intake area (intake.cmake, included after this
# file) defines brindova_intake with the 11 intake and 4 host-system commands.
add_library(brindova_dispatch STATIC ${BRINDOVA_SRC}/commands/dispatcher.cpp)
target_link_libraries(brindova_dispatch PUBLIC brindova_core brindova_intake)

if(BRINDOVA_TEST_HOOK)
  # Test-only: calls commands by name with JSON arguments and prints answers and events. Never installed.
  add_executable(brindova_harness ${BRINDOVA_SRC}/harness/harness.cpp)
  target_link_libraries(brindova_harness PRIVATE brindova_dispatch)
endif()

set(BRINDOVA_FAKE_DEVPROBE ${BRINDOVA_TESTING_DIR}/fake-devprobe/fake_devprobe.py)
set(BRINDOVA_CORE_TEST_DEFS
  BRINDOVA_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
  BRINDOVA_FAKE_DEVPROBE="${BRINDOVA_FAKE_DEVPROBE}"
  BRINDOVA_REAL_DEVPROBE="${CMAKE_BINARY_DIR}/devprobe/devprobe"
  BRINDOVA_PROD_BASE_URL="${BRINDOVA_PROD_BASE_URL}"
  BRINDOVA_DEV_BASE_URL="${BRINDOVA_DEV_BASE_URL}"
)

add_executable(brindova_core_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/error_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/device_models_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/daemon_client_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/devprobe_tool_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/device_service_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_text_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/login_file_test.cpp)
target_include_directories(brindova_core_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(brindova_core_tests PRIVATE ${BRINDOVA_CORE_TEST_DEFS})
target_link_libraries(brindova_core_tests PRIVATE brindova_core GTest::gtest_main GTest::gmock)
brindova_batch_sources(brindova_core_tests 2)
gtest_discover_tests(brindova_core_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "brindova.core." PROPERTIES TIMEOUT 120)

if(BRINDOVA_TEST_HOOK)
  add_executable(brindova_dispatch_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/dispatcher_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/device_commands_test.cpp)
  target_include_directories(brindova_dispatch_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(brindova_dispatch_tests PRIVATE ${BRINDOVA_CORE_TEST_DEFS}
    BRINDOVA_HARNESS="$<TARGET_FILE:brindova_harness>")
  target_link_libraries(brindova_dispatch_tests PRIVATE brindova_dispatch GTest::gtest_main GTest::gmock)
  add_dependencies(brindova_dispatch_tests brindova_harness)
  brindova_batch_sources(brindova_dispatch_tests 1)
  gtest_discover_tests(brindova_dispatch_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "brindova.core."
    PROPERTIES TIMEOUT 120)
endif()

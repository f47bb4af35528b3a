# Intake service client (records, form POST, operations, login and intake-record commands) and the
# host-system commands. libcurl is loaded by the first request (platform/curl_library.hpp): a start of the
# program that sends none never loads it. The tests' own client code calls it directly.
find_package(CURL REQUIRED)

add_library(brindova_intake STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/models/api.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/services/api_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/auth.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/device_record.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/stock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/system.cpp
)
target_include_directories(brindova_intake PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(brindova_intake PUBLIC brindova_core platform nlohmann_json::nlohmann_json
  Threads::Threads)
target_link_libraries(brindova_intake PRIVATE build_config)

add_executable(brindova_intake_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_client_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_client_bad_input_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_models_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/auth_commands_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/record_commands_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/system_commands_test.cpp)
target_include_directories(brindova_intake_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
# Tests that drive the command harness skip when the build has none (BRINDOVA_TEST_HOOK=OFF).
if(TARGET brindova_harness)
  set(INTAKE_TEST_HARNESS $<TARGET_FILE:brindova_harness>)
else()
  set(INTAKE_TEST_HARNESS "")
endif()
target_compile_definitions(brindova_intake_tests PRIVATE
  BRINDOVA_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
  BRINDOVA_HARNESS="${INTAKE_TEST_HARNESS}"
)
target_link_libraries(brindova_intake_tests PRIVATE brindova_intake build_config CURL::libcurl GTest::gtest_main
  GTest::gmock)
if(TARGET brindova_harness)
  add_dependencies(brindova_intake_tests brindova_harness)
endif()
brindova_batch_sources(brindova_intake_tests 2)
gtest_discover_tests(brindova_intake_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "brindova.intake."
  PROPERTIES TIMEOUT 120)

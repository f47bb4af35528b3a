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
target_compile_definitions(brindova_intake PRIVATE
  BRINDOVA_PROD_BASE_URL="${BRINDOVA_PROD_BASE_URL}"
  BRINDOVA_DEV_BASE_URL="${BRINDOVA_DEV_BASE_URL}"
  BRINDOVA_STATIC_BASE_URL="${BRINDOVA_STATIC_BASE_URL}"
)
target_link_libraries(brindova_intake PUBLIC brindova_core platform nlohmann_json::nlohmann_json
  Threads::Threads)

add_executable(brindova_intake_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_client_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_client_bad_input_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_models_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/auth_commands_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/record_commands_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/system_commands_test.cpp)
target_include_directories(brindova_intake_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(brindova_intake_tests PRIVATE
  BRINDOVA_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
  BRINDOVA_PROD_BASE_URL="${BRINDOVA_PROD_BASE_URL}"
  BRINDOVA_DEV_BASE_URL="${BRINDOVA_DEV_BASE_URL}"
  BRINDOVA_STATIC_BASE_URL="${BRINDOVA_STATIC_BASE_URL}"
  BRINDOVA_HARNESS="$<IF:$<TARGET_EXISTS:brindova_harness>,$<TARGET_FILE:brindova_harness>,>"
)
target_link_libraries(brindova_intake_tests PRIVATE brindova_intake CURL::libcurl GTest::gtest_main GTest::gmock)
if(TARGET brindova_harness)
  add_dependencies(brindova_intake_tests brindova_harness)
endif()
brindova_batch_sources(brindova_intake_tests 2)
gtest_discover_tests(brindova_intake_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "brindova.intake."
  PROPERTIES TIMEOUT 120)

# devprobe_base: shared records and errors, the JSON writer, settings, tool location, logger, and the
# command line (parser, duration parser, command tree).
set(DEVPROBE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src)

set(DEVPROBE_BASE_SOURCES
  ${DEVPROBE_SRC}/types/json_writer.cpp
  ${DEVPROBE_SRC}/types/json_reader.cpp
  ${DEVPROBE_SRC}/types/types.cpp
  ${DEVPROBE_SRC}/errors/errors.cpp
  ${DEVPROBE_SRC}/config/config.cpp
  ${DEVPROBE_SRC}/assets/assets.cpp
  ${DEVPROBE_SRC}/logger/logger.cpp
  ${DEVPROBE_SRC}/cli/duration.cpp
  ${DEVPROBE_SRC}/cli/parser.cpp
  ${DEVPROBE_SRC}/cli/commands.cpp
)

add_library(devprobe_base STATIC ${DEVPROBE_BASE_SOURCES})
target_include_directories(devprobe_base PUBLIC ${DEVPROBE_SRC})
target_link_libraries(devprobe_base PUBLIC platform nlohmann_json::nlohmann_json Threads::Threads)
target_link_libraries(devprobe_base PRIVATE build_config)
set(DEVPROBE_BUILD_TIME "" CACHE STRING "Build time shown by `devprobe version` (empty: development build)")
target_compile_definitions(devprobe_base PRIVATE DEVPROBE_BUILD_TIME="${DEVPROBE_BUILD_TIME}")

# Unit tests of the base modules (in-process).
add_executable(devprobe_base_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/types_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/errors_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/config_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/assets_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/logger_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/duration_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli_test.cpp
)
target_link_libraries(devprobe_base_tests PRIVATE devprobe_base GTest::gtest_main GTest::gmock)
target_compile_definitions(devprobe_base_tests PRIVATE DEVPROBE_DEFAULT_API_HOST="${BRINDOVA_PROD_BASE_URL}")
brindova_batch_sources(devprobe_base_tests 2)
gtest_discover_tests(devprobe_base_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "devprobe.base.")

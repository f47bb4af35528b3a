# devprobe_base: shared records and errors, the JSON writer, settings, tool location, logger, and the
# command line (parser, duration parser, command tree).
set(DEVPROBE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src)

set(DEVPROBE_BASE_SOURCES
  ${DEVPROBE_SRC}/types/json_writer.cpp
  ${DEVPROBE_SRC}/types/json_reader.cpp
  ${DEVPROBE_SRC}/types/types.cpp
  ${DEVPROBE_SRC}/errors/errors.cpp
)
foreach(f config/config.cpp assets/assets.cpp logger/logger.cpp cli/duration.cpp cli/parser.cpp cli/commands.cpp)
  if(EXISTS ${DEVPROBE_SRC}/${f})
    list(APPEND DEVPROBE_BASE_SOURCES ${DEVPROBE_SRC}/${f})
  endif()
endforeach()

add_library(devprobe_base STATIC ${DEVPROBE_BASE_SOURCES})
target_include_directories(devprobe_base PUBLIC ${DEVPROBE_SRC})
target_link_libraries(devprobe_base PUBLIC platform nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(devprobe_base PRIVATE
  DEVPROBE_DEFAULT_API_HOST="${BRINDOVA_PROD_BASE_URL}")
set(DEVPROBE_BUILD_TIME "" CACHE STRING "Build time shown by `devprobe version` (empty: development build)")
target_compile_definitions(devprobe_base PRIVATE DEVPROBE_BUILD_TIME="${DEVPROBE_BUILD_TIME}")

# Unit tests of the base modules (in-process).
set(DEVPROBE_BASE_TESTS)
foreach(t types errors config assets logger duration cli)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${t}_test.cpp)
    list(APPEND DEVPROBE_BASE_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${t}_test.cpp)
  endif()
endforeach()
if(DEVPROBE_BASE_TESTS)
  add_executable(devprobe_base_tests ${DEVPROBE_BASE_TESTS})
  target_link_libraries(devprobe_base_tests PRIVATE devprobe_base GTest::gtest_main GTest::gmock)
  target_compile_definitions(devprobe_base_tests PRIVATE DEVPROBE_DEFAULT_API_HOST="${BRINDOVA_PROD_BASE_URL}")
  gtest_discover_tests(devprobe_base_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX "devprobe_base.")
endif()

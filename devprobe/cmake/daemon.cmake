# devprobe_daemon: the JSON-lines daemon, its device cache and connection pool, watch events.
add_library(devprobe_daemon STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/periodic.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/cache.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/pool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/protocol.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/line_io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/response_queue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/task_runner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/daemon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/watch.cpp
)
target_include_directories(devprobe_daemon PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(devprobe_daemon PUBLIC devprobe_devices devprobe_base platform Threads::Threads)

# Unit tests (in-process, injected clocks and intervals).
add_executable(devprobe_daemon_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/cache_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/pool_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/daemon_protocol_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/watch_test.cpp)
target_link_libraries(devprobe_daemon_tests PRIVATE devprobe_daemon GTest::gtest_main GTest::gmock)
# Two batches: the pool and the watch tests (each with its own `failed` helper) stay apart.
brindova_batch_sources(devprobe_daemon_tests 2)
gtest_discover_tests(devprobe_daemon_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "devprobe.daemon.")

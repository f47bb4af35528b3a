# devprobe_daemon: the JSON-lines daemon, its device cache and connection pool, watch events.
if(TARGET devprobe_devices)
  add_library(devprobe_daemon STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/periodic.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/cache.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/pool.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/daemon.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/daemon/watch.cpp
  )
  target_include_directories(devprobe_daemon PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(devprobe_daemon PUBLIC devprobe_devices devprobe_base platform Threads::Threads)

  # Unit tests (in-process, injected clocks and intervals).
  set(DEVPROBE_DAEMON_UNIT_TESTS)
  foreach(t cache pool daemon_protocol watch)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${t}_test.cpp)
      list(APPEND DEVPROBE_DAEMON_UNIT_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${t}_test.cpp)
    endif()
  endforeach()
  if(DEVPROBE_DAEMON_UNIT_TESTS)
    add_executable(devprobe_daemon_tests ${DEVPROBE_DAEMON_UNIT_TESTS})
    target_link_libraries(devprobe_daemon_tests PRIVATE devprobe_daemon GTest::gtest_main GTest::gmock)
    gtest_discover_tests(devprobe_daemon_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX "devprobe_daemon.")
  endif()
endif()

# devprobe daemon benchmark (not a test): ping and cached-list round trips and idle memory of a daemon
# over the virtual phones, beside the same client's round trip through `cat`.
if(TARGET devprobe)
  add_executable(daemon_bench ${CMAKE_CURRENT_SOURCE_DIR}/daemon_bench.cpp)
  target_link_libraries(daemon_bench PRIVATE platform nlohmann_json::nlohmann_json)
  target_compile_definitions(daemon_bench PRIVATE
    DEVPROBE_BINARY="$<TARGET_FILE:devprobe>"
    DEVPROBE_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
    DEVPROBE_FAKE_IDEVICE_BIN="${BRINDOVA_FAKE_IDEVICE_BIN}")
  add_dependencies(daemon_bench devprobe fake_idevice)
endif()

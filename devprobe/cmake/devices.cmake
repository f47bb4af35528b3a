# devprobe_devices: device access over the libimobiledevice programs, domain and diagnostics queries,
# the scanner, the SKU lookup, the battery and storage providers, the list/info/battery/storage reports
# and doctor.
find_package(CURL REQUIRED)

set(DEVPROBE_DEVICES_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/mobiledevice/mobiledevice.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/mobiledevice/queries.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/service/scanner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/sku/sku.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/info/battery/battery.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/info/storage/storage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cli/table.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cli/output_list.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cli/output_battery.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cli/output_storage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cli/doctor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cli/reports.cpp
)

add_library(devprobe_devices STATIC ${DEVPROBE_DEVICES_SOURCES})
target_include_directories(devprobe_devices PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
# libcurl is loaded at the first SKU request (platform/curl_library.hpp).
target_link_libraries(devprobe_devices PUBLIC devprobe_base platform Threads::Threads)

# Tests: unit tests of the libraries, and command-line tests that run the built `devprobe` with the fake
# libimobiledevice programs first on PATH.
add_executable(devprobe_devices_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/mobiledevice_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/queries_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/table_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/scanner_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/battery_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/sku_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/reports_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/doctor_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/reports_cli_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/devices_test_support.cpp)
# The tests' own support code calls libcurl directly.
target_link_libraries(devprobe_devices_tests PRIVATE devprobe_devices CURL::libcurl GTest::gtest_main GTest::gmock)
target_compile_definitions(devprobe_devices_tests PRIVATE
  DEVPROBE_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
  DEVPROBE_BINARY="${CMAKE_BINARY_DIR}/devprobe/devprobe")
# Five batches, in this order: the files that name the same phones (U12, …) and battery and storage
# (both read a `Provider`) stay in different batches.
brindova_batch_sources(devprobe_devices_tests 5)
gtest_discover_tests(devprobe_devices_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "devprobe.devices.")
# The command-line tests run the built executable (defined later, by exe.cmake): see there.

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
)
foreach(f cli/output_list.cpp cli/output_battery.cpp cli/output_storage.cpp cli/doctor.cpp cli/reports.cpp)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src/${f})
    list(APPEND DEVPROBE_DEVICES_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/${f})
  endif()
endforeach()

add_library(devprobe_devices STATIC ${DEVPROBE_DEVICES_SOURCES})
target_include_directories(devprobe_devices PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
# libcurl: its header only; the library is loaded at the first SKU request (see sku.cpp).
target_include_directories(devprobe_devices PRIVATE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(devprobe_devices PUBLIC devprobe_base platform Threads::Threads ${CMAKE_DL_LIBS})

# Tests: unit tests of the libraries, and command-line tests that run the built `devprobe` (when the
# executable target exists) with the fake libimobiledevice programs first on PATH.
set(DEVPROBE_DEVICES_TESTS)
foreach(t mobiledevice queries scanner sku battery storage table reports doctor)
  file(GLOB _tf CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${t}*_test.cpp)
  list(APPEND DEVPROBE_DEVICES_TESTS ${_tf})
endforeach()
if(DEVPROBE_DEVICES_TESTS)
  add_executable(devprobe_devices_tests ${DEVPROBE_DEVICES_TESTS}
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/devices_test_support.cpp)
  target_link_libraries(devprobe_devices_tests PRIVATE devprobe_devices CURL::libcurl GTest::gtest_main GTest::gmock)
  target_compile_definitions(devprobe_devices_tests PRIVATE
    DEVPROBE_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
    DEVPROBE_BINARY="${CMAKE_BINARY_DIR}/devprobe/devprobe")
  gtest_discover_tests(devprobe_devices_tests DISCOVERY_TIMEOUT 30
    TEST_PREFIX "Devices.")
endif()

# The command-line tests run the built executable: build it first when it exists (it is defined later,
# by exe.cmake, so look at the end of this folder's configuration).
function(_devprobe_devices_tests_need_exe)
  if(TARGET devprobe AND TARGET devprobe_devices_tests)
    add_dependencies(devprobe_devices_tests devprobe)
  endif()
endfunction()
cmake_language(DEFER CALL _devprobe_devices_tests_need_exe)

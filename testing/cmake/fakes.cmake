# Fake libimobiledevice programs (testing/fake-idevice) and their scenarios (testing/scenarios).
# Nothing to build: the fakes are Python scripts. Their self-tests run one ctest entry per test class.
if(EXISTS /usr/bin/python3)
  set(FAKES_PYTHON3 /usr/bin/python3)
else()
  find_program(FAKES_PYTHON3 python3 REQUIRED)
endif()

set(FAKES_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fake-idevice/tests)
foreach(case
    FakesSamples FakesAnswers FakesDevicesFile FakesFailureModes FakesCounters FakesUntrusted
    FakesCallsLogAndDelays FakesHelpers FakesShippedPhones)
  add_test(NAME ${case}
           COMMAND ${FAKES_PYTHON3} -m unittest -v test_fakes.${case}
           WORKING_DIRECTORY ${FAKES_TEST_DIR})
  set_tests_properties(${case} PROPERTIES
    TIMEOUT 120
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;LC_ALL=C.UTF-8")
endforeach()

# The fake devprobe keeps its own rules beside these when it has any.
include(${CMAKE_CURRENT_LIST_DIR}/fake-devprobe.cmake OPTIONAL)

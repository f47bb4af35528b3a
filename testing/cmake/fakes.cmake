# Fake libimobiledevice programs (testing/fake-idevice) and their scenarios (testing/scenarios).
# Nothing to build: the fakes are Python scripts, run by Debian's own interpreter (FIXTURES_PYTHON3).
# Their self-tests run one ctest entry per test class.
set(FIXTURES_PYTHON3 /usr/bin/python3 CACHE INTERNAL "Interpreter of the fakes, the stand-in and the e2e driver")
if(NOT EXISTS ${FIXTURES_PYTHON3})
  message(FATAL_ERROR "${FIXTURES_PYTHON3} is missing: the test fixtures run on Debian's python3 (apt-get install python3)")
endif()

set(FAKES_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fake-idevice/tests)
brindova_require_test_files(${FAKES_TEST_DIR}/test_fakes.py ${CMAKE_CURRENT_SOURCE_DIR}/fake-idevice/samples/README.md)
foreach(case Samples Answers DevicesFile FailureModes Usbmuxd Counters Untrusted CallsLogAndDelays Helpers ShippedPhones)
  add_test(NAME fixtures.fakes.${case}
           COMMAND ${FIXTURES_PYTHON3} -S -B -m unittest -v test_fakes.Fakes${case}
           WORKING_DIRECTORY ${FAKES_TEST_DIR})
  set_tests_properties(fixtures.fakes.${case} PROPERTIES
    TIMEOUT 120
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;LC_ALL=C.UTF-8")
endforeach()

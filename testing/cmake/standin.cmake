# Intake service stand-in (testing/standin): a Python 3 standard-library server; nothing to build.
# Its self-tests run one unittest class per ctest entry, on Debian's own interpreter (see fakes.cmake).
set(STANDIN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/standin)
set(STANDIN_SCRIPT ${STANDIN_DIR}/standin.py CACHE INTERNAL "Path of the intake service stand-in")
set(STANDIN_MAKE_TEST_CA ${STANDIN_DIR}/make-test-ca CACHE INTERNAL "Path of the stand-in's test-CA script")

brindova_require_test_files(${STANDIN_DIR}/test_standin.py)
foreach(suite Stateful Scripted Tls Log Robust Launcher)
  add_test(NAME fixtures.standin.${suite}
           COMMAND ${FIXTURES_PYTHON3} -S -B ${STANDIN_DIR}/test_standin.py Standin${suite}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(fixtures.standin.${suite} PROPERTIES
                       TIMEOUT 120
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endforeach()

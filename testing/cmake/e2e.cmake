# End-to-end tests of the real programs (testing/e2e): the brindova window under Xvfb, the devprobe
# daemon over the fake phones, the intake service stand-in. One ctest entry per case, so that they run
# side by side under `ctest -j`. Screenshots go to ${CMAKE_BINARY_DIR}/screenshots/e2e/<case>/.
# They drive the window through the test-only copy of the program, which exists only with the test hook.
if(NOT BRINDOVA_TEST_HOOK)
  message(STATUS "e2e: BRINDOVA_TEST_HOOK is off; end-to-end tests not registered")
  return()
endif()
if(NOT TARGET brindova_test_app)
  message(STATUS "e2e: the brindova program is not built (BRINDOVA_BUILD_UI is off); end-to-end tests not registered")
  return()
endif()
set(E2E_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
brindova_require_test_files(${E2E_DIR}/e2e_test.py ${E2E_DIR}/e2e_lib.py ${E2E_DIR}/agent.js)
foreach(case flow untrusted daemon-recovery logout-held-query muxer-gone)
  string(REPLACE "-" ";" _words ${case})
  set(_name "")
  foreach(w ${_words})
    string(SUBSTRING ${w} 0 1 _first)
    string(TOUPPER ${_first} _first)
    string(SUBSTRING ${w} 1 -1 _rest)
    string(APPEND _name ${_first}${_rest})
  endforeach()
  add_test(NAME e2e.${_name}
           COMMAND ${FIXTURES_PYTHON3} -S -B ${E2E_DIR}/e2e_test.py ${case}
                   --brindova $<TARGET_FILE:brindova_test_app>
                   --devprobe $<TARGET_FILE:devprobe>
                   --screenshots ${CMAKE_BINARY_DIR}/screenshots/e2e
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(e2e.${_name} PROPERTIES
    TIMEOUT 600
    LABELS "e2e;gui"
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;LC_ALL=C.UTF-8;FAKE_IDEVICE_BIN=${BRINDOVA_FAKE_IDEVICE_BIN}")
endforeach()

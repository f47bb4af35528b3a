# End-to-end tests of the real programs (testing/e2e): the brindova window under Xvfb, the devprobe
# daemon over the fake phones, the intake service stand-in. One ctest entry per case, so that they run
# side by side under `ctest -j`. Screenshots go to ${CMAKE_BINARY_DIR}/screenshots/e2e/<case>/.
if(EXISTS /usr/bin/python3)
  set(E2E_PYTHON3 /usr/bin/python3)
else()
  find_program(E2E_PYTHON3 python3 REQUIRED)
endif()

if(TARGET brindova_test_app AND TARGET devprobe)
  set(E2E_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
  foreach(case flow untrusted daemon-recovery)
    string(REPLACE "-" ";" _words ${case})
    set(_name "")
    foreach(w ${_words})
      string(SUBSTRING ${w} 0 1 _first)
      string(TOUPPER ${_first} _first)
      string(SUBSTRING ${w} 1 -1 _rest)
      string(APPEND _name ${_first}${_rest})
    endforeach()
    add_test(NAME E2E${_name}
             COMMAND ${E2E_PYTHON3} -B ${E2E_DIR}/e2e_test.py ${case}
                     --brindova $<TARGET_FILE:brindova_test_app>
                     --devprobe $<TARGET_FILE:devprobe>
                     --screenshots ${CMAKE_BINARY_DIR}/screenshots/e2e
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(E2E${_name} PROPERTIES
      TIMEOUT 240
      LABELS "e2e;gui"
      ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;LC_ALL=C.UTF-8")
  endforeach()
else()
  message(STATUS "e2e: brindova_test_app or devprobe target missing; end-to-end tests not registered")
endif()

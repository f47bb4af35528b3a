# Fake libimobiledevice programs (testing/fake-idevice) and the fake devprobe (testing/fake-devprobe):
# small C++ programs built for both systems from one source each.
#
# The fake programs: one executable, built as bin/idevice_id and copied to bin/ideviceinfo and
# bin/idevicediagnostics (with .exe on Windows); it picks its role from the name it is started under.
# Lists added before this one name the folder as $<TARGET_FILE_DIR:fake_idevice> (a generator
# expression does not depend on the order of the lists); later ones may use BRINDOVA_FAKE_IDEVICE_BIN.
set(FAKE_IDEVICE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/fake-idevice/src)
set(BRINDOVA_FAKE_IDEVICE_BIN ${CMAKE_BINARY_DIR}/testing/fake-idevice/bin
    CACHE INTERNAL "Folder of the built fake idevice_id, ideviceinfo and idevicediagnostics")
add_executable(fake_idevice ${FAKE_IDEVICE_SRC}/fake_idevice.cpp ${FAKE_IDEVICE_SRC}/fake_os.cpp)
set_target_properties(fake_idevice PROPERTIES
  OUTPUT_NAME idevice_id
  RUNTIME_OUTPUT_DIRECTORY ${BRINDOVA_FAKE_IDEVICE_BIN})
if(WIN32)
  target_link_libraries(fake_idevice PRIVATE shell32)
endif()
add_custom_command(TARGET fake_idevice POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:fake_idevice>
          $<TARGET_FILE_DIR:fake_idevice>/ideviceinfo${CMAKE_EXECUTABLE_SUFFIX}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:fake_idevice>
          $<TARGET_FILE_DIR:fake_idevice>/idevicediagnostics${CMAKE_EXECUTABLE_SUFFIX}
  VERBATIM)

if(NOT WIN32)
  # Self-tests: the built fakes against the real programs' samples, and the helper scripts. Python runs
  # them (Debian's own interpreter, FIXTURES_PYTHON3), one ctest entry per test class.
  set(FIXTURES_PYTHON3 /usr/bin/python3 CACHE INTERNAL "Interpreter of the helper scripts, the stand-in and the e2e driver")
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
      ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;LC_ALL=C.UTF-8;FAKE_IDEVICE_BIN=${BRINDOVA_FAKE_IDEVICE_BIN}")
  endforeach()
endif()

# The fake devprobe: the desktop program's tests start it through DEVPROBE_PATH (BRINDOVA_FAKE_DEVPROBE).
add_executable(fake_devprobe ${CMAKE_CURRENT_SOURCE_DIR}/fake-devprobe/fake_devprobe.cpp ${FAKE_IDEVICE_SRC}/fake_os.cpp)
target_include_directories(fake_devprobe PRIVATE ${FAKE_IDEVICE_SRC})
target_link_libraries(fake_devprobe PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
set_target_properties(fake_devprobe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testing/fake-devprobe)
if(WIN32)
  target_link_libraries(fake_devprobe PRIVATE shell32)
endif()

# Fuzzing of the desktop program's readers (testing/fuzz): the targets, a replay driver that CTest runs
# over the kept corpus and crash inputs of every target, and the mutating driver (run by hand in a build
# with AddressSanitizer and UBSan, see testing/fuzz/README.md).
if(TARGET brindova_services AND TARGET brindova_shell)
  set(FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  add_library(brindova_fuzz_targets STATIC ${FUZZ_DIR}/targets.cpp)
  target_link_libraries(brindova_fuzz_targets PUBLIC brindova_json brindova_models brindova_services brindova_shell)
  add_executable(brindova_fuzz_replay ${FUZZ_DIR}/replay.cpp)
  target_link_libraries(brindova_fuzz_replay PRIVATE brindova_fuzz_targets)
  add_executable(brindova_fuzz ${FUZZ_DIR}/fuzz.cpp)
  target_link_libraries(brindova_fuzz PRIVATE brindova_fuzz_targets)
  foreach(target json_text records env_file daemon_line)
    add_test(NAME brindova.fuzz.${target} COMMAND brindova_fuzz_replay ${FUZZ_DIR} ${target})
    set_tests_properties(brindova.fuzz.${target} PROPERTIES TIMEOUT 120)
  endforeach()
endif()

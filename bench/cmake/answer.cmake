# Intake-answer benchmark (not a test): peak RSS and time of 10 MiB service answers of several shapes.
if(TARGET brindova_services)
  add_executable(answer_bench ${CMAKE_CURRENT_SOURCE_DIR}/answer_bench.cpp)
  target_include_directories(answer_bench PRIVATE ${CMAKE_SOURCE_DIR}/brindova/tests)
  target_compile_definitions(answer_bench PRIVATE
    BRINDOVA_TESTING_DIR="${BRINDOVA_TESTING_DIR}"
    BRINDOVA_HARNESS=""
    BRINDOVA_STANDIN_LAUNCHER="")
  target_link_libraries(answer_bench PRIVATE brindova_json brindova_models brindova_services testing_support)
endif()

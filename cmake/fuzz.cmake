# Fuzz targets (clang's libFuzzer), in place of the tests: one program per
# file under fuzz/, linked with the library, which the top level builds
# with the fuzzer's coverage, ASan and UBSan.
foreach(fuzz_source ${quillmere_fuzz_targets})
  get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
  add_executable(${fuzz_name} ${fuzz_source})
  target_include_directories(${fuzz_name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${fuzz_name} PRIVATE quillmere quillmere_responder quillmere_warnings)
  target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
endforeach()

# With the lock annotations checked: the tests, their support, the
# benchmarks and the two programs outside the library are compiled too, for
# the analysis alone (never linked or run, so unoptimised and without the
# fuzzer's instrumentation).
if(QUILLMERE_THREAD_SAFETY)
  add_library(quillmere_checked OBJECT
    ${quillmere_native_tests} ${quillmere_native_soak} ${quillmere_native_test_support}
    ${quillmere_native_benches} ${quillmere_native_main} ${quillmere_peer_sources})
  target_include_directories(quillmere_checked PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(quillmere_checked PRIVATE quillmere quillmere_responder quillmere_warnings GTest::gmock benchmark::benchmark)
  target_compile_definitions(quillmere_checked PRIVATE
    QUILLMERE_PYTHON="" QUILLMERE_PEER="" QUILLMERE_NATIVE="" QUILLMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(quillmere_checked PRIVATE -O0 -g0 -fno-sanitize=all)
endif()

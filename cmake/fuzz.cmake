# Fuzz targets (clang's libFuzzer), in place of the tests: one program per
# file under fuzz/, linked with the library, which the top level builds
# with the fuzzer's coverage, ASan and UBSan.
foreach(fuzz_source ${quillmere_fuzz_targets})
  get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
  add_executable(${fuzz_name} ${fuzz_source})
  target_include_directories(${fuzz_name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${fuzz_name} PRIVATE quillmere quillmere_warnings)
  target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
endforeach()

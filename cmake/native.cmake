# Native Linux build: every portable unit, the test peer, the tests and the benchmarks.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(quillmere STATIC ${quillmere_portable_sources} ${quillmere_posix_sources})
target_include_directories(quillmere PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere
  PUBLIC OpenSSL::SSL OpenSSL::Crypto PkgConfig::SODIUM CURL::libcurl nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE quillmere_warnings)
include(${PROJECT_SOURCE_DIR}/cmake/release.cmake)
add_library(quillmere_responder STATIC ${quillmere_responder_sources})
target_link_libraries(quillmere_responder PUBLIC quillmere PRIVATE quillmere_warnings)
if(QUILLMERE_FUZZ)
  include(${PROJECT_SOURCE_DIR}/cmake/fuzz.cmake)
  return()
endif()

# The headless program: the start-up with a shell that only waits.
add_executable(quillmere-native ${quillmere_native_main})
target_link_libraries(quillmere-native PRIVATE quillmere quillmere_warnings)

add_executable(quillmere-peer ${quillmere_peer_sources})
target_link_libraries(quillmere-peer PRIVATE quillmere_responder quillmere_warnings)

add_executable(quillmere-pecheck ${quillmere_pecheck_sources})
target_link_libraries(quillmere-pecheck PRIVATE quillmere quillmere_warnings)

enable_testing()
include(GoogleTest)
# The helpers every test program shares, compiled once.
add_library(quillmere_test_support STATIC ${quillmere_native_test_support})
target_include_directories(quillmere_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(quillmere_test_support PUBLIC quillmere quillmere_responder GTest::gmock PRIVATE quillmere_warnings)
# Debian's interpreter, the one with pyOpenSSL (python3-openssl), for the
# independent pairing responder.
set(QUILLMERE_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 with pyOpenSSL")
target_compile_definitions(quillmere_test_support PUBLIC
  QUILLMERE_PYTHON="${QUILLMERE_PYTHON}"
  QUILLMERE_PEER="$<TARGET_FILE:quillmere-peer>"
  QUILLMERE_NATIVE="$<TARGET_FILE:quillmere-native>"
  QUILLMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
foreach(test_source ${quillmere_native_tests})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE quillmere_test_support quillmere_warnings GTest::gtest_main)
  add_dependencies(${test_name} quillmere-peer quillmere-native)
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endforeach()

# The soak: one long test, labelled so that a run can pick it or leave it
# out; QUILLMERE_SOAK_SECONDS sets its length.
add_executable(soak_test ${quillmere_native_soak})
target_link_libraries(soak_test PRIVATE quillmere_test_support quillmere_warnings GTest::gtest_main)
add_dependencies(soak_test quillmere-peer quillmere-native)
if(QUILLMERE_SANITIZE)
  target_compile_definitions(soak_test PRIVATE QUILLMERE_SANITIZED)
endif()
add_test(NAME soak COMMAND soak_test)
# Started first, beside the short tests, so that it adds little to a run.
set_tests_properties(soak PROPERTIES LABELS soak TIMEOUT 3600 COST 1000)

# A figure from an instrumented build says nothing: the benchmarks come
# with the plain build only.
if(NOT QUILLMERE_SANITIZE)
  foreach(bench_source ${quillmere_native_benches})
    get_filename_component(bench_name ${bench_source} NAME_WE)
    add_executable(${bench_name} ${bench_source})
    target_link_libraries(${bench_name} PRIVATE quillmere_test_support quillmere_warnings benchmark::benchmark)
  endforeach()
endif()

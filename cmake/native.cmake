# Native Linux build: every portable unit, the test peer, the tests and the benchmarks.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

file(GLOB portable_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER portable_sources EXCLUDE REGEX "_windows[^/]*\\.cpp$")
list(FILTER portable_sources EXCLUDE REGEX "/main_[^/]*\\.cpp$")

add_library(quillmere STATIC ${portable_sources})
target_include_directories(quillmere PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere
  PUBLIC OpenSSL::SSL OpenSSL::Crypto PkgConfig::SODIUM CURL::libcurl nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE quillmere_warnings)
include(${PROJECT_SOURCE_DIR}/cmake/release.cmake)

# The headless program: the start-up with a shell that only waits.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/main_native.cpp)
  add_executable(quillmere-native ${PROJECT_SOURCE_DIR}/src/main_native.cpp)
  target_link_libraries(quillmere-native PRIVATE quillmere quillmere_warnings)
endif()

file(GLOB peer_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/peer/*.cpp)
if(peer_sources)
  add_executable(quillmere-peer ${peer_sources})
  target_link_libraries(quillmere-peer PRIVATE quillmere quillmere_warnings)
endif()

enable_testing()
include(GoogleTest)
file(GLOB test_support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/native/support/*.cpp)
file(GLOB test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/native/*_test.cpp)
# The helpers every test program shares, compiled once.
add_library(quillmere_test_support STATIC ${test_support})
# tests/common holds the checks the Windows tests share.
target_include_directories(quillmere_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/native ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(quillmere_test_support PUBLIC quillmere GTest::gmock PRIVATE quillmere_warnings)
target_compile_definitions(quillmere_test_support PUBLIC
  QUILLMERE_PEER="$<$<TARGET_EXISTS:quillmere-peer>:$<TARGET_FILE:quillmere-peer>>"
  QUILLMERE_NATIVE="$<$<TARGET_EXISTS:quillmere-native>:$<TARGET_FILE:quillmere-native>>"
  QUILLMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
foreach(test_source ${test_sources})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE quillmere_test_support quillmere_warnings GTest::gtest_main)
  if(TARGET quillmere-peer)
    add_dependencies(${test_name} quillmere-peer)
  endif()
  if(TARGET quillmere-native)
    add_dependencies(${test_name} quillmere-native)
  endif()
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endforeach()

file(GLOB bench_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*_bench.cpp)
list(FILTER bench_sources EXCLUDE REGEX "_windows[^/]*\\.cpp$")
foreach(bench_source ${bench_sources})
  get_filename_component(bench_name ${bench_source} NAME_WE)
  add_executable(${bench_name} ${bench_source})
  target_link_libraries(${bench_name} PRIVATE quillmere quillmere_warnings benchmark::benchmark)
  target_compile_definitions(${bench_name} PRIVATE
    QUILLMERE_PEER="$<$<TARGET_EXISTS:quillmere-peer>:$<TARGET_FILE:quillmere-peer>>"
    QUILLMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endforeach()
# The update benchmark downloads from the tests' local HTTPS server.
if(TARGET update_bench)
  target_sources(update_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support/https_server.cpp
    ${PROJECT_SOURCE_DIR}/tests/native/support/update_fixture.cpp)
  target_include_directories(update_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/native)
endif()

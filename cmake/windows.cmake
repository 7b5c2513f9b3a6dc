# Windows build, crossed with cmake/mingw-w64-x86_64.cmake: every unit in one
# library, the program with its resources, and the Windows test programs,
# which ctest runs through the emulator (Wine).
enable_language(RC)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${QUILLMERE_DEPS_PREFIX})
find_package(OpenSSL 3 REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SODIUM_LIBRARY NAMES libsodium.a REQUIRED)
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_library(CURL_LIBRARY NAMES libcurl.a REQUIRED)
find_path(JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)

# Every program is one self-contained file that needs only system DLLs.
add_link_options(-static)
# Built anywhere, the programs come out the same: no folder of this machine
# is recorded.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
# The date the program's link records (scripts/windows-build.sh gives the
# commit's time); empty, the time of the link.
set(QUILLMERE_SOURCE_DATE_EPOCH "" CACHE STRING "Seconds since 1970 that the program's PE header records")
# Windows 10 declarations; lean windows.h so winsock2.h can follow it.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)

add_library(quillmere STATIC ${quillmere_portable_sources} ${quillmere_windows_sources})
target_include_directories(quillmere PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_include_directories(quillmere SYSTEM PUBLIC ${SODIUM_INCLUDE_DIR} ${CURL_INCLUDE_DIR} ${JSON_INCLUDE_DIR})
target_compile_definitions(quillmere PUBLIC SODIUM_STATIC CURL_STATICLIB)
target_link_libraries(quillmere
  PUBLIC ${CURL_LIBRARY} OpenSSL::SSL OpenSSL::Crypto ${SODIUM_LIBRARY} Threads::Threads
    ws2_32 crypt32 bcrypt advapi32 user32 gdi32 shell32 comctl32
  PRIVATE quillmere_warnings)
include(${PROJECT_SOURCE_DIR}/cmake/release.cmake)

# The program. Its entry point is compiled into it directly: a static
# archive would be searched before the C runtime asks for wWinMain.
set(quillmere_exe_entry ${PROJECT_SOURCE_DIR}/${quillmere_windows_main})
set(quillmere_rc ${PROJECT_SOURCE_DIR}/res/quillmere.rc)
# The manifest carries the version as X.Y.Z.0.
set(quillmere_manifest ${PROJECT_BINARY_DIR}/res/quillmere.manifest)
configure_file(${PROJECT_SOURCE_DIR}/res/quillmere.manifest.in ${quillmere_manifest} @ONLY)
set_source_files_properties(${quillmere_rc} PROPERTIES
  OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/res/quillmere.ico;${quillmere_manifest}")
add_executable(quillmere-exe WIN32 ${quillmere_exe_entry} ${quillmere_rc})
set_target_properties(quillmere-exe PROPERTIES OUTPUT_NAME Quillmere-${PROJECT_VERSION})
# windres finds the icon next to the script, the manifest in the build folder.
target_compile_options(quillmere-exe PRIVATE
  $<$<COMPILE_LANGUAGE:RC>:-I${PROJECT_SOURCE_DIR}/res -I${PROJECT_BINARY_DIR}/res>)
target_link_options(quillmere-exe PRIVATE -municode $<$<CONFIG:Release,MinSizeRel>:-s>)
if(QUILLMERE_SOURCE_DATE_EPOCH)
  # On the link's command line, so that another date links again.
  set_target_properties(quillmere-exe PROPERTIES
    CXX_LINKER_LAUNCHER "${CMAKE_COMMAND};-E;env;SOURCE_DATE_EPOCH=${QUILLMERE_SOURCE_DATE_EPOCH}")
endif()
target_link_libraries(quillmere-exe PRIVATE quillmere quillmere_warnings)

# The helpers the Windows test programs and benchmarks share, compiled once.
add_library(quillmere_windows_bench_support STATIC ${quillmere_windows_bench_support})
target_include_directories(quillmere_windows_bench_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(quillmere_windows_bench_support PUBLIC quillmere PRIVATE quillmere_warnings)
add_library(quillmere_windows_test_support STATIC ${quillmere_windows_test_support})
target_link_libraries(quillmere_windows_test_support
  PUBLIC quillmere_windows_bench_support GTest::gmock PRIVATE quillmere_warnings)

# Windows test programs: one ctest test per program, as each start of Wine
# costs a good part of a second.
enable_testing()
foreach(test_source ${quillmere_windows_tests})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE quillmere_windows_test_support quillmere_warnings GTest::gtest_main)
  # Paths as the tests see them under Wine, where drive Z: is the root.
  target_compile_definitions(${test_name} PRIVATE QUILLMERE_SOURCE_DIR="Z:${PROJECT_SOURCE_DIR}"
    QUILLMERE_EXE="Z:$<TARGET_FILE:quillmere-exe>" QUILLMERE_MANIFEST="Z:${quillmere_manifest}")
  add_dependencies(${test_name} quillmere-exe)
  add_test(NAME ${test_name} COMMAND ${test_name})
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 300)
endforeach()

# Windows benchmark programs: plain timing loops printing their figures (no
# Google Benchmark for Windows here), run under Wine by scripts/windows-test.sh.
foreach(bench_source ${quillmere_windows_benches})
  get_filename_component(bench_name ${bench_source} NAME_WE)
  add_executable(${bench_name} ${bench_source})
  target_link_libraries(${bench_name} PRIVATE quillmere_windows_bench_support quillmere_warnings)
endforeach()

# Every source of the program, listed by unit and by platform: a new file
# joins a build only by being named here.
set(quillmere_portable_sources
  src/base/address.cpp
  src/base/event.cpp
  src/base/hex.cpp
  src/base/text.cpp
  src/base/utf8.cpp
  src/core/connection_manager.cpp
  src/core/engine.cpp
  src/core/injection.cpp
  src/core/link.cpp
  src/core/settings_file.cpp
  src/core/settings_reader.cpp
  src/core/settings_writer.cpp
  src/core/startup.cpp
  src/core/status.cpp
  src/edge/edge.cpp
  src/pairing/exchange.cpp
  src/pairing/socket.cpp
  src/pairing/tls.cpp
  src/platform/paths.cpp
  src/platform/system_error.cpp
  src/pointer/pointer.cpp
  src/pointer/timers.cpp
  src/update/check.cpp
  src/update/fetch.cpp
  src/update/flow.cpp
  src/update/hosts.cpp
  src/update/package.cpp
  src/update/record.cpp
  src/version/version.cpp)

set(quillmere_posix_sources
  src/core/protect_posix.cpp
  src/pairing/socket_posix.cpp
  src/platform/files_posix.cpp
  src/platform/paths_posix.cpp
  src/platform/system_error_posix.cpp
  src/pointer/timers_posix.cpp
  src/update/trust_posix.cpp)

set(quillmere_windows_sources
  src/core/protect_windows.cpp
  src/pairing/socket_windows.cpp
  src/platform/files_windows.cpp
  src/platform/paths_windows.cpp
  src/platform/process_windows.cpp
  src/platform/system_error_windows.cpp
  src/platform/utf16_windows.cpp
  src/pointer/pointer_windows.cpp
  src/pointer/timers_windows.cpp
  src/shell/capture_windows.cpp
  src/shell/controls_windows.cpp
  src/shell/hook_watch_windows.cpp
  src/shell/injector_windows.cpp
  src/shell/input_windows.cpp
  src/shell/refresh_windows.cpp
  src/shell/shell_windows.cpp
  src/shell/system_windows.cpp
  src/shell/tray_windows.cpp
  src/shell/updates_windows.cpp
  src/shell/window_windows.cpp
  src/update/dialogs_windows.cpp
  src/update/trust_windows.cpp
  src/update/wait_windows.cpp)

# The pairing's responder half, outside the program: only the test peer and
# the tests play the Mac.
set(quillmere_responder_sources src/pairing/responder.cpp)

# The programs' entry points, outside the library.
set(quillmere_native_main src/headless/main_native.cpp)
set(quillmere_windows_main src/shell/main_windows.cpp)

# The test peer that plays the Mac.
set(quillmere_peer_sources
  tools/peer/input.cpp
  tools/peer/link.cpp
  tools/peer/main.cpp
  tools/peer/options.cpp
  tools/peer/pairing.cpp
  tools/peer/stream.cpp)

# The updater's check of a package's headers, as a command for the release
# script.
set(quillmere_pecheck_sources tools/pecheck/main.cpp)

# Native tests, one program each; the support library is shared with the
# benchmarks.
set(quillmere_native_tests
  tests/base/event_test.cpp
  tests/base/hex_test.cpp
  tests/core/connection_manager_test.cpp
  tests/core/constants_test.cpp
  tests/core/engine_random_test.cpp
  tests/core/engine_test.cpp
  tests/core/injection_test.cpp
  tests/core/settings_test.cpp
  tests/core/startup_test.cpp
  tests/edge/edge_test.cpp
  tests/pairing/independent_peer_test.cpp
  tests/pairing/pairing_test.cpp
  tests/platform/system_error_test.cpp
  tests/pointer/pointer_test.cpp
  tests/update/check_test.cpp
  tests/update/download_test.cpp
  tests/update/fetch_test.cpp
  tests/update/flow_test.cpp
  tests/update/record_test.cpp
  tests/update/stage_test.cpp
  tests/version/version_test.cpp)
# The soak of the headless program, run apart from the suites' tests.
set(quillmere_native_soak tests/soak/soak_test.cpp)
set(quillmere_native_test_support
  tests/support/child_process.cpp
  tests/support/engine_fixture.cpp
  tests/support/https_server.cpp
  tests/support/loopback_listener.cpp
  tests/support/peer_process.cpp
  tests/support/update_fixture.cpp)

set(quillmere_windows_tests
  tests/core/protect_windows_test.cpp
  tests/pairing/pairing_windows_test.cpp
  tests/pointer/timers_windows_test.cpp
  tests/shell/deps_windows_test.cpp
  tests/shell/hook_watch_windows_test.cpp
  tests/shell/input_random_windows_test.cpp
  tests/shell/input_windows_test.cpp
  tests/shell/instance_windows_test.cpp
  tests/shell/resources_windows_test.cpp
  tests/shell/shell_windows_test.cpp
  tests/update/swap_windows_test.cpp
  tests/update/update_windows_test.cpp)
# The Windows test support, one library over the part the benchmarks use
# too (no GoogleTest there).
set(quillmere_windows_test_support
  tests/support/windows/https_fixture.cpp
  tests/support/windows/shell_fixture.cpp)
set(quillmere_windows_bench_support
  tests/support/windows/recorded_input.cpp)

set(quillmere_native_benches
  bench/engine_bench.cpp
  bench/link_bench.cpp
  bench/pointer_bench.cpp
  bench/update_bench.cpp)
set(quillmere_windows_benches
  bench/input_windows_bench.cpp
  bench/timers_windows_bench.cpp)

# Fuzz targets, one program each (QUILLMERE_FUZZ).
set(quillmere_fuzz_targets
  fuzz/engine_fuzz.cpp
  fuzz/pairing_fuzz.cpp
  fuzz/pe_fuzz.cpp
  fuzz/redirect_fuzz.cpp
  fuzz/release_fuzz.cpp
  fuzz/settings_fuzz.cpp)

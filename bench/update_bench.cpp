// A 64 MiB package fetched over loopback HTTPS (asset number, redirect to the
// storage host), verified and staged, next to `curl -o` fetching the same
// file in the same run. Prints the throughput of both and how far the
// process's peak resident size grew: the package must never sit in memory.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "support/https_server.h"
#include "support/update_fixture.h"
#include "update/package.h"

extern char** environ;

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test_support::httpsServer;
using test_support::scratchDir;

// The offer below promises exactly this many bytes, and the write loop adds whole chunks, so keep
// it a multiple of the chunk size.
constexpr size_t packageSize = size_t(64) << 20;
constexpr int64_t assetId = 9;
constexpr std::string_view blobPath = "/blob/9";

// On Linux ru_maxrss is a high-water mark in KiB that never falls, so only its growth over a
// baseline says anything. RUSAGE_SELF leaves out the curl child.
long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Sums over every iteration, including the library's trial runs, so the rate is an overall mean.
// With 1 MB as 1e6 bytes, 67108864 bytes in 0.5 s give 134.2 MB/s; a benchmark that was filtered
// out gives 0.
struct figures {
  double seconds = 0;
  double bytes = 0;
  double mbPerSecond() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};

// Everything the two benchmarks share, made once before they run.
struct setting {
  httpsServer server;
  // Declared before the two paths, whose initialisers use it.
  scratchDir dir;
  fs::path package = dir / "package.bin";
  fs::path exe = dir / "Quillmere.exe";
  upgrade offer;
  long baselineKiB = 0;
  figures ours, curl;

  setting() {
    // A PE header, then a pattern, hashed as it is written.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::ofstream out(package, std::ios::binary);
    std::string chunk = test_support::peImage(test_support::machineAmd64, test_support::imageExecutable, 1 << 20);
    uint64_t state = 0x9E3779B97F4A7C15;
    // Each chunk is written and hashed before it is overwritten, so only the first one carries the
    // PE header and the rest are pattern.
    for (size_t written = 0; written < packageSize; written += chunk.size()) {
      out.write(chunk.data(), std::streamsize(chunk.size()));
      EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
      for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        // An xorshift step: a non-zero state never becomes zero, so the seed must not be zero.
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        std::memcpy(chunk.data() + i, &state, 8);
      }
    }
    // Flushes the tail, so that the file is complete before it is served.
    out.close();
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &n);
    std::string text = "sha256:";
    for (unsigned char b : digest) {
      char hex[3];
      // Two digits with a leading zero, so byte 10 becomes "0a"; the third char holds the
      // terminator.
      std::snprintf(hex, sizeof hex, "%02x", b);
      text += hex;
    }
    offer = upgrade{"v1.4.0", releaseAsset{"Quillmere-1.4.0.exe", text, int64_t(packageSize), assetId}};
    test_support::writeFile(exe, "old program");
    server.on("/repos/norvak/Quillmere/releases/assets/" + std::to_string(assetId),
              test_support::redirectTo(server.url(test_support::objectsHost, blobPath)));
    server.on(std::string(blobPath), test_support::fileReply(package));
    // Taken last, so that building the package does not count as growth.
    baselineKiB = peakKiB();
  }
};

// Benchmark functions receive only their State, so main passes the setting through this pointer,
// which must be set before they run.
setting* shared = nullptr;

void BM_PrepareUpdate(benchmark::State& state) {
  updateDeps deps;
  deps.hosts = shared->server.hosts();
  deps.exePath = [] { return result<fs::path>(shared->exe); };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    result<replacement> prepared = prepareUpdate(shared->offer, deps);
    // Timed by hand as well, because main prints the ratio after the library has finished.
    shared->ours.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!prepared) {
      state.SkipWithError(prepared.error().text.c_str());
      return;
    }
    shared->ours.bytes += double(packageSize);
    // Removing the staged copy is neither timed nor left to pile up on disk.
    state.PauseTiming();
    fs::remove_all(prepared->staging);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packageSize));
  state.counters["peak_rss_growth_MiB"] = double(peakKiB() - shared->baselineKiB) / 1024.0;
}
BENCHMARK(BM_PrepareUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlCommand(benchmark::State& state) {
  const std::string port = std::to_string(shared->server.port());
  // curl's host:port:address form: the storage host's name goes to loopback without DNS, while the
  // certificate is still checked against that name.
  const std::string resolve = std::string(test_support::objectsHost) + ":" + port + ":127.0.0.1";
  const std::string url = shared->server.url(test_support::objectsHost, blobPath);
  const std::string dest = (shared->dir / "curl.out").string();
  // -f turns an HTTP error into a non-zero exit, which the check below catches. The URL is the
  // blob's own, so curl skips the redirect.
  std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*", "--cacert", shared->server.caFile(),
                                   "--resolve", resolve, "-o", dest, url};
  std::vector<char*> argv;
  // These pointers reach into args, which must stay unchanged until the last spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    // Evaluated left to right: no wait without a child, and no look at status before the wait has
    // filled it. The time includes curl's start and exit.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl -o failed (is curl installed?)");
      return;
    }
    shared->curl.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shared->curl.bytes += double(packageSize);
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packageSize));
}
BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv; anything left over ends the program before the
  // package is built.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quillmere::setting s;
  quillmere::shared = &s;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Ours as a share of curl's: 400 against 500 MB/s prints 80%, and 0% if curl has no figure.
  std::printf("64 MiB package: download+verify+stage %.0f MB/s, curl -o %.0f MB/s (%.0f%%); peak RSS growth %.2f MiB\n",
              s.ours.mbPerSecond(), s.curl.mbPerSecond(),
              s.curl.mbPerSecond() > 0 ? 100.0 * s.ours.mbPerSecond() / s.curl.mbPerSecond() : 0.0,
              double(quillmere::peakKiB() - s.baselineKiB) / 1024.0);
  quillmere::shared = nullptr;
  return 0;
}

// Self-update: the release check, the package download with its size and
// SHA-256 check, staging and swapping of the executable, and the update
// conversation that the window drives (its Windows dialogs live in
// update_windows).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/ring.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace quillmere {

// ---- Release records ------------------------------------------------------

struct releaseAsset {
  std::string Name;
  std::string Digest;  // "sha256:" and 64 hexadecimal digits
  int64_t Size = 0;
  int64_t ID = 0;
  bool operator==(const releaseAsset&) const = default;
};

struct releaseInfo {
  std::string Tag;
  bool Draft = false;
  bool Prerelease = false;
  std::vector<releaseAsset> Assets;
  bool operator==(const releaseInfo&) const = default;
};

// An offered update: the tag as received (with its "v") and the chosen asset.
struct upgrade {
  std::string tag;
  releaseAsset file;
  bool operator==(const upgrade&) const = default;
};

// ---- Where releases come from ------------------------------------------------

struct releaseHosts {
  std::string apiBase;       // scheme and host of the REST API
  std::string downloadBase;  // scheme and host of the download site
  // What a redirect may lead to, compared exactly with the new address's
  // host (and ":port" when the address carries one).
  std::vector<std::string> redirectHosts;
  // A PEM bundle trusted instead of the system store; empty in the program.
  std::string caFile;
  // "host:port:address" pins for the resolver; empty in the program.
  std::vector<std::string> resolve;
};

// GitHub's hosts, or whatever the build settings name.
const releaseHosts& standardHosts();

// The fixed addresses under the bases: the latest release record, the
// asset-by-number prefix (the number follows) and the direct download.
std::string latestAddress(const releaseHosts& hosts);
std::string assetPrefix(const releaseHosts& hosts);
std::string directAddress(const releaseHosts& hosts, const upgrade& offer);

// ---- Fetching ------------------------------------------------------------------

// A response body, read as it arrives. Destroying it closes the transfer.
class bodyStream {
 public:
  virtual ~bodyStream() = default;
  // Up to n bytes into `into`; 0 once the body has ended. Fails when the
  // transfer broke off or ran out of time.
  virtual result<size_t> read(char* into, size_t n) = 0;
};
using body = std::unique_ptr<bodyStream>;

// The shape of getRelease, so that downloads can be tested without a network.
using fetchFn = std::function<result<body>(const std::string& url, std::chrono::milliseconds limit)>;

// The absolute address a redirect from `from` to `location` leads to, when
// it may be followed: https, and the host (with ":port" when the address
// carries one) exactly one of hosts.redirectHosts.
std::optional<std::string> redirectTarget(const std::string& from, const std::string& location,
                                          const releaseHosts& hosts);

// One GET over HTTPS within `limit` overall (every redirect hop and the body
// included). Redirects are followed only to https on an allowed host, at most
// four of them. Succeeds for status 200 only, once its headers are in.
result<body> getRelease(const std::string& url, std::chrono::milliseconds limit,
                        const releaseHosts& hosts = standardHosts());

// ---- Release check -------------------------------------------------------------

using versionNumbers = std::array<uint32_t, 3>;

// Three plain decimal numbers of at most 24 bits, separated by dots.
result<versionNumbers> numericVersion(std::string_view text);

// One JSON release record: "tag_name" exactly, other keys in any letter case,
// null or missing values left zero; wrong types fail. Whatever follows the
// value is not read.
result<releaseInfo> decodeRelease(std::string_view json);
// The same from a response body, reading at most 1 MiB of it and no further
// than the value's end.
result<releaseInfo> readRelease(bodyStream& source);

// The offer for a release newer than `current`, none when it is not newer.
result<std::optional<upgrade>> selectUpgrade(const releaseInfo& info, std::string_view current,
                                             std::string_view extension);

// Fetches the latest release record and selects from it.
result<std::optional<upgrade>> checkRelease(std::string_view current, std::string_view extension,
                                            const releaseHosts& hosts = standardHosts());

// ---- Download and verification ----------------------------------------------

// Copies at most Size + 1 bytes of `source` to `destination`, and checks the
// length and the digest; a failed write fails as a wrong body does.
result<> verifyPackage(const releaseAsset& asset, bodyStream& source, openFile& destination);

// Writes the body to a new file named after the asset in `directory`; the
// file is removed again on any failure.
result<std::filesystem::path> savePackage(const upgrade& offer, const std::filesystem::path& directory,
                                          body source);

// Tries the asset-by-number address (when the asset has a number), then the
// direct download address; the last failure is returned.
result<std::filesystem::path> downloadWith(const upgrade& offer, const std::filesystem::path& directory,
                                           const fetchFn& fetch, const releaseHosts& hosts = standardHosts());
result<std::filesystem::path> download(const upgrade& offer, const std::filesystem::path& directory,
                                       const releaseHosts& hosts = standardHosts());

// ---- Staging and replacement ------------------------------------------------------

// Starts `exe` with `argument` as its only argument, without waiting for it.
using startFn = std::function<result<>(const std::filesystem::path& exe, std::string_view argument)>;

// A verified package parked as next.exe in `staging`; `install` swaps it in
// and starts it.
struct replacement {
  std::filesystem::path staging;
  std::function<result<>()> install;
};

// What the update flow takes from its surroundings.
struct updateDeps {
  releaseHosts hosts = standardHosts();
  std::function<result<std::filesystem::path>()> exePath = installedPath;
  startFn start;  // the platform's process start
  // Runs a worker: a detached thread, as the process may end while it runs.
  std::function<void(std::function<void()>)> spawn = [](std::function<void()> job) {
    std::thread(std::move(job)).detach();
  };
};

// Accepts a 64-bit Windows program (not a DLL) and renames it to next.exe.
result<> stagePackage(const std::filesystem::path& directory, const std::filesystem::path& package);

// Moves `exe` aside to previous.exe, moves next.exe in and starts it with
// "--after-update"; puts the old executable back when that fails.
result<> installStaged(const std::filesystem::path& directory, const std::filesystem::path& exe,
                       const startFn& start);

// Makes a staging directory next to the executable, downloads and stages.
result<replacement> prepareUpdate(const upgrade& offer, const updateDeps& deps);

// ---- The update conversation ---------------------------------------------------

// One message from an update worker; none of the three set means "no newer
// release".
struct updateResult {
  std::optional<upgrade> offer;
  std::optional<replacement> prepared;
  std::optional<error> err;
};

// Room for one result: workers wait while it is full, the UI thread never.
class updateQueue {
 public:
  void put(updateResult r) EXCLUDES(mu_);
  bool take(updateResult& r) EXCLUDES(mu_);

 private:
  mutex mu_;
  condition room_;
  ring<updateResult, 1> slot_ GUARDED_BY(mu_);
};

// The window's side of the conversation.
class updateWindow {
 public:
  virtual ~updateWindow() = default;
  // A box with Yes and No (No the default) when `ask`, else with OK; true
  // only for Yes.
  virtual bool dialog(const std::string& text, bool ask) = 0;
  virtual void caption(const std::string& text) = 0;  // the update button's text
  virtual void restoreControl() = 0;                  // the engine's action(true)
  virtual void quit() = 0;                            // ends this process for the new one
};

// The update button's conversation. UI thread only; at most one worker runs.
class updateFlow {
 public:
  updateFlow(updateWindow& window, updateDeps deps);
  void startCheck();
  void pollUpdate();  // on every timer tick
  bool busy() const { return busy_; }

 private:
  void startWorker(std::function<updateResult()> work);

  updateWindow& window_;
  updateDeps deps_;
  // Shared with the workers, which may outlive the flow at process exit.
  std::shared_ptr<updateQueue> results_ = std::make_shared<updateQueue>();
  bool busy_ = false;
};

}  // namespace quillmere

// The package: its download with the size and SHA-256 check, staging and
// the swap of the executable.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "update/body.h"
#include "update/fetch.h"
#include "update/hosts.h"
#include "update/record.h"

namespace quillmere {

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

// Accepts a 64-bit Windows program: its PE headers complete, for x86-64,
// not a DLL. The release script checks its program with it too.
result<> checkImage(const std::filesystem::path& package);

// Accepts a 64-bit Windows program (checkImage) and renames it to next.exe.
result<> stagePackage(const std::filesystem::path& directory, const std::filesystem::path& package);

// Moves `exe` aside to previous.exe, moves next.exe in and starts it with
// "--after-update"; puts the old executable back when that fails.
result<> installStaged(const std::filesystem::path& directory, const std::filesystem::path& exe,
                       const startFn& start);

// Makes a staging directory next to the executable, downloads and stages.
result<replacement> prepareUpdate(const upgrade& offer, const updateDeps& deps);

}  // namespace quillmere

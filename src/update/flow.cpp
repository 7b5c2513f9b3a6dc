// The update conversation: the result queue between the workers and the UI
// thread, and the button's steps from the check to the restart.
#include <cstdio>

#include "update/check.h"
#include "update/flow.h"
#include "version/version.h"

namespace quillmere {
namespace {

constexpr std::string_view assetExtension = ".exe";
constexpr const char* captionIdle = "检查更新";
constexpr const char* captionChecking = "检查中…";
constexpr const char* captionDownloading = "下载并校验…";
constexpr const char* askDownload = "从 GitHub 下载 %s（%.1f MB）？校验成功后会再次询问是否重启。";
constexpr const char* askRestart = "下载和校验完成。现在停止转发并重启 Quillmere？配对和设置将保留。";
constexpr const char* installFailed = "未能完成更新。";
constexpr const char* noneNewer = "当前版本 %s，没有更新的正式版。";

// Formats twice: the first call only measures, the second writes. The extra byte in the second
// size is the string's own terminator, and a negative measure leaves an empty string. Arguments go
// through C varargs, so strings must be passed as c_str().
std::string formatted(const char* format, auto... args) {
  const int size = std::snprintf(nullptr, 0, format, args...);
  std::string text(size_t(std::max(size, 0)), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

}  // namespace

void updateQueue::put(updateResult r) {
  // Waiting gives up the lock, so take can empty the slot meanwhile; the loop checks again after
  // every wake-up.
  mutexLock lock(mu_);
  while (slot_.size() != 0) room_.wait(mu_);
  slot_.put(std::move(r));
}

bool updateQueue::take(updateResult& r) {
  mutexLock lock(mu_);
  if (!slot_.take(r)) return false;
  room_.notifyOne();
  return true;
}

updateFlow::updateFlow(updateWindow& window, updateDeps deps) : window_(window), deps_(std::move(deps)) {}

void updateFlow::startWorker(std::function<updateResult()> work) {
  // The worker holds the queue itself and not this object, and runs the work before put locks
  // anything, so a slow download never blocks take.
  deps_.spawn([results = results_, work = std::move(work)] { results->put(work()); });
}

void updateFlow::startCheck() {
  if (busy_) return;
  busy_ = true;
  window_.caption(captionChecking);
  startWorker([hosts = deps_.hosts] {
    updateResult out;
    if (auto checked = checkRelease(version, assetExtension, hosts))
      out.offer = *checked;
    else
      out.err = checked.error();
    return out;
  });
}

void updateFlow::pollUpdate() {
  updateResult r;
  if (!results_->take(r)) return;
  // Cleared as soon as a result is taken, so every branch below leaves the button usable unless it
  // starts another worker.
  busy_ = false;
  window_.caption(captionIdle);
  if (r.err) {
    window_.dialog(r.err->text, false);
  } else if (r.prepared) {
    if (!window_.dialog(askRestart, true)) {
      std::error_code ignored;
      // Declining discards the verified package. A directory that can't be removed now is tried
      // again by removeLeftovers at the next prepareUpdate.
      std::filesystem::remove_all(r.prepared->staging, ignored);
      return;
    }
    // Comes before install because install already starts the new process; if it fails, this
    // process keeps running with control restored.
    window_.restoreControl();
    if (result<> installed = r.prepared->install(); !installed) {
      window_.dialog(installFailed + installed.error().text, false);
      return;
    }
    window_.quit();
  } else if (r.offer) {
    // Megabytes are decimal here: 52,400,000 bytes shows as 52.4 MB.
    const std::string question =
        formatted(askDownload, r.offer->tag.c_str(), double(r.offer->file.Size) / 1000000.0);
    if (!window_.dialog(question, true)) return;
    busy_ = true;
    window_.caption(captionDownloading);
    // Copies the offer and the dependencies, since r ends with this call while the download goes
    // on.
    startWorker([offer = *r.offer, deps = deps_] {
      updateResult out;
      if (auto prepared = prepareUpdate(offer, deps))
        out.prepared = std::move(*prepared);
      else
        out.err = prepared.error();
      return out;
    });
  } else {
    window_.dialog(formatted(noneNewer, std::string(version).c_str()), false);
  }
}

}  // namespace quillmere

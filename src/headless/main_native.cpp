// quillmere-native: the start-up sequence with a headless shell, for Linux.
// It enables the engine at once, keeps a fixed screen size, prints the status
// line on every change ("status <mode> <text>") and every event handed to the
// injection queue ("inject <kind> <A> <B>"), and ends on SIGINT, SIGTERM or
// after --seconds N.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "core/startup.h"

namespace {

using namespace quillmere;
using std::chrono::steady_clock;

constexpr const char* usage =
    "usage: quillmere-native [--config PATH] [--screen WxH] [--seconds N]\n"
    "  --config PATH  settings file (default: the user's Quillmere/settings.json)\n"
    "  --screen WxH   this machine's screen size (default 1920x1080)\n"
    "  --seconds N    end after N seconds (default: run until SIGINT or SIGTERM)\n";

// How often the shell looks at the status and the signals when no event wakes it.
constexpr std::chrono::milliseconds refreshPeriod{20};

struct options {
  std::filesystem::path config = configPath();
  screen size{1920, 1080};
  std::optional<std::chrono::seconds> seconds;
};

std::optional<options> parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    char* end = nullptr;
    if (arg == "--config") {
      o.config = value;
    } else if (arg == "--screen") {
      const long w = std::strtol(value, &end, 10);
      if (*end != 'x') return std::nullopt;
      const long h = std::strtol(end + 1, &end, 10);
      if (*end != '\0' || w <= 0 || h <= 0 || w > 65535 || h > 65535) return std::nullopt;
      o.size = screen{int32_t(w), int32_t(h)};
    } else if (arg == "--seconds") {
      const long n = std::strtol(value, &end, 10);
      if (*end != '\0' || n < 0) return std::nullopt;
      o.seconds = std::chrono::seconds(n);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

std::atomic<bool> ending{false};
void onSignal(int) { ending.store(true); }

// Wakes the shell when the engine has handed an event to the injection queue.
class waker {
 public:
  void wake() EXCLUDES(mu_) {
    {
      mutexLock lock(mu_);
      pending_ = true;
    }
    cv_.notifyOne();
  }
  void wait(std::chrono::milliseconds limit) EXCLUDES(mu_) {
    mutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pending_ && cv_.waitUntil(mu_, deadline)) {
    }
    pending_ = false;
  }

 private:
  mutex mu_;
  condition cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

void printInjected(injectionQueue& q) {
  Event ev;
  while (q.take(ev)) std::printf("inject %s %d %d\n", kindName(ev.Kind), int(ev.A), int(ev.B));
}

int headless(engine& e, injectionQueue& q, waker& w, const options& o) {
  const timePoint end = o.seconds ? steady_clock::now() + *o.seconds : timePoint::max();
  e.enable(true);
  std::string shown;
  int shownMode = -1;  // none shown yet
  for (;;) {
    e.resize(o.size.w, o.size.h);
    printInjected(q);
    const snapshotResult s = e.snapshot();
    if (s.status != shown || int(s.mode) != shownMode) {
      shown = s.status;
      shownMode = int(s.mode);
      std::printf("status %d %s\n", int(s.mode), s.status.c_str());
    }
    std::fflush(stdout);
    if (ending.load() || steady_clock::now() >= end) break;
    w.wait(refreshPeriod);
  }
  // As the window's exit does: let the peer go, give the link up and release
  // what was injected.
  e.letGoBeforeExit(exitSendLimit);
  e.enable(false);
  printInjected(q);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<options> o = parse(argc, argv);
  if (!o) {
    std::fputs(usage, stderr);
    return 2;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  static waker w;
  static const std::unique_ptr<protector> protect =
      fileKeyProtector(o->config.parent_path() / "settings.key");
  startUp(startUpSeams{
      .settings = {o->config, protect.get()},
      .wake = [] { w.wake(); },
      .frontEnd = [&](engine& e, injectionQueue& q) { return headless(e, q, w, *o); },
  });
}

// Link figures over loopback against the test peer, each printed beside its
// target: a whole pairing; the latency of a captured key up to the peer,
// taken as the arrival here of the line the peer prints for its frame (so it
// includes the peer's printing and the pipe); the CPU time of an idle link;
// and the one-way frame rate with the out queue kept full, against a second
// peer that only counts frames (--count) and timed on that peer's clock, so
// that the peer's printing does not limit it. Then a peer that stops reading
// while input flows, until the link is dropped, and the headless program's
// start, from its spawn to the peer's "paired" line, over 30 starts.
// Arguments are ignored (the test script passes benchmark flags to every
// bench program).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/connection_manager.h"
#include "pairing/exchange.h"
#include "support/child_process.h"
#include "support/engine_access.h"
#include "support/loopback_listener.h"

extern char** environ;

namespace {

using namespace quillmere;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr const char* code = "123456";
constexpr int pairings = 40;
constexpr int keys = 10000;
constexpr auto floodTime = 2s;
constexpr auto topUpPeriod = 1ms;
// The counting peer's line interval, in frames: about ten lines a second at
// the target rate.
constexpr int countEvery = 10000;
constexpr auto idleTime = 10s;
constexpr int starts = 30;
// The stalled reader: frames it reads before it stops, the input rate, and
// how long the figure waits for the drop.
constexpr int stallAfter = 300;
constexpr auto inputPeriod = 1ms;
constexpr auto stallPatience = 60s;

double micros(steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The test peer as a child process; a thread reads its output and stamps
// every line with its arrival time.
class peer {
 public:
  explicit peer(std::vector<std::string> args = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), {QUILLMERE_PEER, "--port", "0"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    reader_ = std::thread([this] { read(); });
    if (auto l = waitFor("listening ")) port_ = uint16_t(std::stoi(l->substr(10)));
  }
  ~peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }
  uint16_t port() const { return port_; }

  struct line {
    std::string text;
    steady_clock::time_point at;
  };
  // The next line starting with `prefix`, dropping the others; none within 10 s.
  std::optional<line> next(std::string_view prefix) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait_for(lock, 10s, [&] { return !lines_.empty() || ended_; }) || lines_.empty())
        return std::nullopt;
      line l = std::move(lines_.front());
      lines_.pop_front();
      if (l.text.starts_with(prefix)) return l;
    }
  }
  std::optional<std::string> waitFor(std::string_view prefix) {
    auto l = next(prefix);
    return l ? std::optional(l->text) : std::nullopt;
  }
  // Drops every line kept so far; returns how many start with `prefix`.
  size_t drop(std::string_view prefix = {}) {
    std::lock_guard lock(mu_);
    const auto n = size_t(
        std::ranges::count_if(lines_, [&](const line& l) { return l.text.starts_with(prefix); }));
    lines_.clear();
    return n;
  }

 private:
  void read() {
    std::string partial;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      const auto at = steady_clock::now();
      partial.append(buf, size_t(n));
      std::lock_guard lock(mu_);
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.push_back({partial.substr(start, nl - start), at});
      }
      partial.erase(0, start);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<line> lines_;
  bool ended_ = false;
  std::thread reader_;
};

template <class T>
T percentile(std::vector<T> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * size_t(p) / 100)];
}

void pairing(peer& p) {
  std::vector<double> ms;
  for (int i = 0; i < pairings; ++i) {
    const auto start = steady_clock::now();
    auto conn = tcpConn::dial("127.0.0.1", p.port(), 2s);
    if (!conn || !authenticate(**conn, code, linkTiming{}.pairingLimit)) {
      std::printf("pairing failed: %s\n", conn ? "handshake" : conn.error().text.c_str());
      return;
    }
    ms.push_back(micros(steady_clock::now() - start) / 1000);
    (*conn)->close();
    p.waitFor("closed");
  }
  std::printf("pairing, TCP connect to confirmed key, %d runs: median %.2f ms (target < 20 ms)\n",
              pairings, percentile(ms, 50));
}

// The program's engine and network task, linked to the peer and sending.
struct linked {
  std::unique_ptr<timers> timer = threadTimers();
  engine e{engineDeps{
      .emit = [](const Event&) {},
      .save = [](const Config&) -> result<> { return {}; },
      .timer = *timer,
      .closeLater = {},
  }, Config{.Host = "127.0.0.1", .Secret = code}};
  linkTiming timing;
  std::jthread task;

  explicit linked(peer& p) {
    timing.port = p.port();
    e.resize(1920, 1080);
    e.enable(true);
    task = std::jthread([this](std::stop_token stop) { connectionManager(e, timing).network(stop); });
    p.waitFor("paired");
    while (e.snapshot().mode != modeLocal) std::this_thread::sleep_for(1ms);
    e.action(false);  // F8: this side sends
  }
  ~linked() {
    e.enable(false);
    task.request_stop();
  }
};

void keyLatency(peer& p, linked& l) {
  p.waitFor("kindTakeControl");
  std::vector<double> us;
  us.reserve(keys);
  for (int i = 0; i < keys; ++i) {
    const auto start = steady_clock::now();
    l.e.capture(Event{kindKey, 65, 1 - i % 2});
    const auto got = p.next("kindKey");
    if (!got) {
      std::printf("key latency: key %d never arrived\n", i);
      return;
    }
    us.push_back(micros(got->at - start));
  }
  std::printf(
      "key latency, capture to the peer's line, %d keys: median %.1f us (target < 200 us), "
      "p99 %.1f us (target < 2000 us)\n",
      keys, percentile(us, 50), percentile(us, 99));
}

// "counted N MS" from the counting peer, as frames and milliseconds.
std::optional<std::pair<double, double>> counted(peer& p) {
  p.drop();  // only a line written from now on
  const auto l = p.next("counted ");
  double frames = 0, ms = 0;
  if (!l || std::sscanf(l->text.c_str(), "counted %lf %lf", &frames, &ms) != 2) return std::nullopt;
  return std::pair(frames, ms);
}

void flood(peer& p, linked& l) {
  std::atomic<bool> stop{false}, measuring{false};
  // The producer's alone until it is joined.
  size_t lowest = link::room;
  int topUps = 0, dry = 0;
  std::thread producer([&] {
    while (!stop) {
      {
        test_support::engineAccess a(l.e);
        if (!a.peer()) break;
        if (measuring) {
          const size_t queued = a.peer()->queued();
          lowest = std::min(lowest, queued);
          ++topUps;
          dry += queued == 0;
        }
        while (a.peer()->queued() < link::room) a.enqueue(Event{kindWheel, 0, 120});
      }
      // The writer needs well over a millisecond to empty a full queue.
      std::this_thread::sleep_for(topUpPeriod);
    }
  });
  std::this_thread::sleep_for(200ms);  // into the steady state
  measuring = true;
  const auto first = counted(p);
  std::this_thread::sleep_for(floodTime);
  const auto last = counted(p);
  stop = true;
  producer.join();
  for (;;) {
    test_support::engineAccess a(l.e);
    if (!a.peer() || a.peer()->queued() == 0) break;
  }
  if (!first || !last || last->second <= first->second)
    return (void)std::printf("frames one way: the counting peer gave no count\n");
  const double frames = last->first - first->first, seconds = (last->second - first->second) / 1000;
  // Full only if it never ran dry: an empty queue left the writer waiting.
  char fill[128];
  if (lowest > 0)
    std::snprintf(fill, sizeof fill, "queue kept full (never under %zu of %zu at a top-up)", lowest, link::room);
  else
    std::snprintf(fill, sizeof fill, "queue not kept full (empty at %d of %d top-ups)", dry, topUps);
  std::printf(
      "frames one way, %s, %.0f frames in %.2f s of the counting peer's clock: %.0f frames/s "
      "(target >= 100000)\n",
      fill, frames, seconds, frames / seconds);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void idle(peer& p, linked& l) {
  {
    test_support::engineAccess a(l.e);
    if (!a.peer()) return (void)std::printf("idle link: the link was lost\n");
  }
  l.e.action(true);  // back to local: heartbeats only
  p.drop();
  const double before = cpuSeconds();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(idleTime);
  const double cpu = cpuSeconds() - before;
  const double wall = std::chrono::duration<double>(steady_clock::now() - start).count();
  std::printf("idle link CPU over %.0f s, %zu heartbeats: %.3f %% of one core (target < 1 %%)\n",
              wall, p.drop("kindHeartbeat"), 100 * cpu / wall);
}

// A peer that stops reading while its heartbeats keep coming, and input at
// 1,000 frames a second: from the peer's "stalled" line until the link is
// dropped (by the write limit once the kernel's buffers are full).
void stalledReader() {
  peer p({"--stall-after", std::to_string(stallAfter)});
  if (p.port() == 0) return (void)std::printf("stalled reader: the test peer did not start\n");
  linked l(p);
  std::atomic<bool> stop{false};
  std::thread input([&] {
    for (auto next = steady_clock::now(); !stop; next += inputPeriod) {
      {
        test_support::engineAccess a(l.e);
        if (!a.peer()) return;
        a.enqueue(Event{kindWheel, 0, 120});
      }
      std::this_thread::sleep_until(next);
    }
  });
  const auto stalled = p.next("stalled ");
  bool dropped = false;
  for (const auto end = steady_clock::now() + stallPatience; stalled && steady_clock::now() < end;) {
    dropped = !test_support::engineAccess(l.e).peer();
    if (dropped) break;
    std::this_thread::sleep_for(5ms);
  }
  const auto at = steady_clock::now();
  stop = true;
  input.join();
  if (!stalled) return (void)std::printf("stalled reader: the peer never stalled\n");
  if (!dropped) return (void)std::printf("stalled reader: not dropped within %lld s\n", (long long)stallPatience.count());
  std::printf(
      "stalled reader, input at 1,000 frames/s, the peer's heartbeats still coming: dropped %.2f s "
      "after the stall (target about 2 s; the peer's own receive buffer and the 1.2 s write limit add "
      "to the time this side's send buffer takes to fill)\n",
      micros(at - stalled->at) / 1e6);
}

// quillmere-native from its spawn to the peer's "paired", each start ended
// with SIGTERM and its link seen closed before the next.
void startToPaired() {
  const std::string address = test_support::ownLoopbackAddress();
  peer p({"--listen", address, "--port", std::to_string(peerPort)});
  if (p.port() != peerPort) return (void)std::printf("start to paired: the test peer did not start\n");
  char dir[] = "/tmp/quillmere-start.XXXXXX";
  if (!mkdtemp(dir)) return (void)std::printf("start to paired: no scratch directory\n");
  const std::string settings = std::string(dir) + "/settings.json";
  std::ofstream(settings) << R"({"Host":")" << address << R"(","Secret":")" << code << R"(","Swap":false})";
  std::vector<double> ms;
  for (int i = 0; i < starts; ++i) {
    p.drop();
    const auto start = steady_clock::now();
    test_support::childProcess program({QUILLMERE_NATIVE, "--config", settings});
    const auto paired = p.next("paired");
    program.signal(SIGTERM);
    program.exitCode();
    if (!paired) {
      std::printf("start to paired: start %d never paired\n", i);
      break;
    }
    ms.push_back(micros(paired->at - start) / 1000);
    p.waitFor("closed");
  }
  std::filesystem::remove_all(dir);
  if (ms.size() < size_t(starts)) return;
  std::printf(
      "start to paired, quillmere-native spawned to the peer's \"paired\" line, %d starts: median %.1f ms "
      "(target < 50 ms), max %.1f ms (target < 100 ms)\n",
      starts, percentile(ms, 50), *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main() {
  std::printf(
      "link_bench: the engine and network task against the test peer over loopback; a peer that "
      "prints a line per frame for the pairing, the key latency and the idle link, a peer that "
      "counts frames for the frame rate, a peer that stops reading for the stalled reader, the "
      "headless program's start against a printing peer\n");
  {
    peer printing;
    if (printing.port() == 0) {
      std::printf("the test peer did not start\n");
      return 1;
    }
    pairing(printing);
    linked l(printing);
    keyLatency(printing, l);
    idle(printing, l);
  }
  peer counting({"--count", std::to_string(countEvery)});
  if (counting.port() == 0) {
    std::printf("the counting test peer did not start\n");
    return 1;
  }
  {
    linked l(counting);
    flood(counting, l);
  }
  stalledReader();
  startToPaired();
  return 0;
}

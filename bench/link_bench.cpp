// Link figures against the test peer over loopback, each printed beside its
// target: a whole pairing, the latency of a captured key up to the peer, the
// one-way frame rate with the out queue kept full, and the CPU time of an
// idle link. The peer prints a line per received frame; the arrival of that
// line here is taken as its receipt, so the latency includes the peer's
// printing and the pipe. Arguments are ignored (the test script passes
// benchmark flags to every bench program).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "pairing.h"

extern char** environ;

namespace {

using namespace quillmere;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr const char* code = "123456";
constexpr int pairings = 40;
constexpr int keys = 10000;
constexpr auto floodTime = 2s;
constexpr auto idleTime = 10s;

double micros(steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The test peer as a child process; a thread reads its output and stamps
// every line with its arrival time.
class peer {
 public:
  peer() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::string path = QUILLMERE_PEER, portArg = "--port", zero = "0";
    char* argv[] = {path.data(), portArg.data(), zero.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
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
    reader_.join();
    ::close(out_);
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
  // From now on counts the lines starting with `prefix` instead of keeping
  // lines.
  void count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    counting_ = prefix;
    counted_ = 0;
    lines_.clear();
  }
  size_t counted() {
    std::lock_guard lock(mu_);
    return counted_;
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
        const std::string_view text(partial.data() + start, nl - start);
        if (!counting_.empty())
          counted_ += text.starts_with(counting_);
        else
          lines_.push_back({std::string(text), at});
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
  std::string counting_;
  size_t counted_ = 0;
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
    if (!conn || !authenticate(**conn, code)) {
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
      .timer = timer.get(),
      .closeLater = {},
  }};
  linkTiming timing;
  std::jthread task;

  explicit linked(peer& p) {
    timing.port = p.port();
    {
      std::lock_guard lock(e.mu);
      e.cfg.Host = "127.0.0.1";
      e.cfg.Secret = code;
    }
    e.resize(1920, 1080);
    e.enable(true);
    task = std::jthread([this](std::stop_token stop) { network(e, timing, stop); });
    p.waitFor("paired");
    while (e.snapshot().mode != 1) std::this_thread::sleep_for(1ms);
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

void flood(peer& p, linked& l) {
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop) {
      {
        std::lock_guard lock(l.e.mu);
        while (l.e.peer && l.e.peer->queued() < link::room) l.e.enqueue(Event{kindWheel, 0, 120});
      }
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(200ms);  // into the steady state
  p.count("kindWheel");
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(floodTime);
  const size_t frames = p.counted();
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  stop = true;
  producer.join();
  for (;;) {
    std::lock_guard lock(l.e.mu);
    if (!l.e.peer || l.e.peer->queued() == 0) break;
  }
  std::printf("frames one way, queue kept full: %.0f frames/s (target >= 100000)\n",
              double(frames) / seconds);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void idle(peer& p, linked& l) {
  {
    std::lock_guard lock(l.e.mu);
    if (!l.e.peer) return (void)std::printf("idle link: the link was lost\n");
  }
  l.e.action(true);  // back to local: heartbeats only
  p.count("kindHeartbeat");
  const double before = cpuSeconds();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(idleTime);
  const double cpu = cpuSeconds() - before;
  const double wall = std::chrono::duration<double>(steady_clock::now() - start).count();
  std::printf("idle link CPU over %.0f s, %zu heartbeats: %.3f %% of one core (target < 1 %%)\n",
              wall, p.counted(), 100 * cpu / wall);
}

}  // namespace

int main() {
  std::printf("link_bench: the printing test peer over loopback; its output line marks receipt\n");
  peer p;
  if (p.port() == 0) {
    std::printf("the test peer did not start\n");
    return 1;
  }
  pairing(p);
  linked l(p);
  keyLatency(p, l);
  flood(p, l);
  idle(p, l);
  return 0;
}

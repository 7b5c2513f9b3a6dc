// A bounded soak of the headless program. A test peer that changes with every
// connection (a new peer process each time, with its own misbehaviour and
// commands, all drawn from one seed) cycles through pairing and its failures,
// valid and invalid frames of every kind, take-overs and releases, frames in
// pieces, abrupt closes and stalls. What the program injects is checked against
// a model of the receiving side, so every exit from receiving must inject
// exactly one release; its resident memory, descriptors and threads, sampled
// in the same state on every link after a warm-up, must end near where they
// started; and it must end cleanly.
//
// A counted pairing failure holds every further dial for 60 s, so wrong codes
// and the other counted failures run against a second headless program of
// their own, which sees one attempt per 60 s (and the lock-out after five).
//
// QUILLMERE_SOAK_SECONDS sets the length (10 s by default), QUILLMERE_SOAK_SEED
// the seed (1). The figures are printed as lines starting with "soak ".
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/event.h"
#include "core/connection_manager.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/peer_process.h"

namespace quillmere::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

constexpr const char* code = "123456";
// This machine's screen in the program, and so the limit of an injected position.
constexpr int32_t screenW = 1920, screenH = 1080;
// Longer than the program's read limit of 1.8 s: the program drops the link.
constexpr int stallMs = 2300;
// Links sampled before the resource figures count, while buffers and
// allocator pools settle.
constexpr int warmUpLinks = 1;
// How far the figures may end above where they started. Descriptors and
// threads: a link's closing task may still be on its way out.
constexpr int fdSlack = 2, threadSlack = 2;
constexpr long rssSlackKb = 2048;
// The lock-out lane's counted failures, one per attempt, in turn.
const std::vector<std::vector<std::string>> countedFailures = {
    {"--code", "654321"}, {"--wrong-tag"}, {"--identity-b"}, {"--noncanonical-b"}, {"--no-alpn"}};
constexpr int failuresToLockOut = 5;
constexpr auto failureWait = 60s;

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// One connection of the peer: its options, its commands once paired, and
// what the program must inject meanwhile.
struct cycle {
  std::string name;
  std::vector<std::string> options = {};
  std::vector<std::string> commands = {};
  std::vector<std::string> injects = {};
  bool pairs = true;
  bool dials = true;  // false: no peer listens for one pass
  bool reads = true;  // false: the peer prints no frame (it leaves at once, or reads none)
  // How long the peer's commands wait on purpose ("sleep", "stall").
  std::chrono::milliseconds pauses() const {
    std::chrono::milliseconds sum{0};
    for (const auto& c : commands) {
      if (c.starts_with("sleep ") || c.starts_with("stall "))
        sum += std::chrono::milliseconds(std::stol(c.substr(6)));
    }
    return sum;
  }
  std::string describe() const {
    std::string s = name;
    for (const auto& o : options) s += " " + o;
    for (const auto& c : commands) s += " | " + c;
    return s;
  }
};

std::string frameText(const char* kind, int64_t a, int64_t b) {
  return std::string(kind) + " " + std::to_string(a) + " " + std::to_string(b);
}

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Draws the cycles from the seed: plain unsigned draws only, so the same
// seed gives the same cycles everywhere.
class planner {
 public:
  explicit planner(uint32_t seed) : rng_(seed) {}

  // The cycles come in rounds, each of every failure before pairing and of
  // a link with a peer that never reads once, and links for the rest, in an
  // order drawn from the seed.
  cycle next() {
    if (deck_.empty()) {
      deck_ = {0, 1, 2, 3, 4, 5, 6};
      deck_.resize(deck_.size() + linksPerRound, 7);
      for (size_t i = deck_.size() - 1; i > 0; --i) std::swap(deck_[i], deck_[pick(uint32_t(i + 1))]);
    }
    const int kind = deck_.back();
    deck_.pop_back();
    switch (kind) {
      case 0:
        return failure("silent accept", {"--silent-accept"});  // costs 4 s
      case 1:
        return failure("garbage", {"--garbage"});
      case 2:
        return failure("TLS 1.2", {"--tls12"});
      case 3:
        return failure("short B", {"--short-b"});
      case 4: {
        cycle c = failure("refused", {});
        c.dials = false;
        return c;
      }
      case 5:
        return cycle{.name = "half frame", .options = {"--half-frame"}, .reads = false};
      case 6: {
        // The program's frames pile up unread, so the peer's close resets
        // the connection instead of ending it.
        cycle c = link(true);
        c.name = "deaf " + c.name;
        c.options = {"--no-read"};
        c.reads = false;
        return c;
      }
      default:
        return link(true);
    }
  }

  // A link that ends in one of the ways a link ends, or (last) one left
  // running for the program's exit.
  cycle link(bool ends) {
    cycle c{.name = "link"};
    receiving_ = false;
    const uint32_t steps = 3 + pick(14);
    for (uint32_t i = 0; i < steps; ++i) {
      if (step(c, ends)) return c;  // the program ends this link
    }
    if (!ends) {
      // A take-over injects nothing, so one injected input after it shows the
      // program has taken it before the test ends the program and expects
      // the release.
      if (receiving_) send(c, validInput());
      c.name = "last link";
      return c;
    }
    switch (pick(3)) {
      case 0:
        c.name += ", closed";
        c.commands.push_back("sleep 30");
        c.commands.push_back("close");
        break;
      case 1: {
        // A stall, not a sleep: a heartbeat of the peer's would otherwise
        // complete the frame.
        c.name += ", closed inside a frame";
        const uint8_t part[] = {uint8_t(pick(9)), 0, 0};
        c.commands.push_back("raw " + hex(part, 1 + pick(3)));
        c.commands.push_back("stall 30");
        c.commands.push_back("close");
        break;
      }
      default:
        c.name += ", stalled";
        c.commands.push_back("stall " + std::to_string(stallMs));
        break;
    }
    leave(c);
    return c;
  }

  bool receiving() const { return receiving_; }

 private:
  uint32_t pick(uint32_t n) { return rng_() % n; }

  cycle failure(std::string name, std::vector<std::string> options) {
    return cycle{.name = std::move(name), .options = std::move(options), .pairs = false};
  }

  // Leaving the receiving state injects one release.
  void leave(cycle& c) {
    if (receiving_) c.injects.push_back("inject kindRelease 0 0");
    receiving_ = false;
  }

  // An input frame as sent, and as the program injects it while receiving.
  struct input {
    std::string sent, injected;
  };

  void send(cycle& c, const input& in) {
    c.commands.push_back(in.sent);
    if (receiving_) c.injects.push_back("inject " + in.injected);
  }

  // One step on the link; true when the frame makes the program end it
  // (only when `mayEnd`).
  bool step(cycle& c, bool mayEnd) {
    const uint32_t r = mayEnd ? pick(100) : pick(90);
    if (r < 18) {
      // A repeated take-over releases what came before.
      leave(c);
      c.commands.push_back(frameText("kindTakeControl", pick(2), 0));
      receiving_ = true;
    } else if (r < 28) {
      c.commands.push_back(frameText("kindRelease", 0, pick(2)));
      leave(c);
    } else if (r < 32) {
      c.commands.push_back(frameText("kindStopSending", pick(2), 0));
    } else if (r < 36) {
      // Heartbeats never end the link, whatever they hold.
      c.commands.push_back(frameText("kindHeartbeat", int32_t(rng_()), int32_t(rng_())));
    } else if (r < 70) {
      send(c, validInput());
    } else if (r < 76) {
      // A valid frame in two pieces, a moment apart (a stall, so that no
      // heartbeat comes between them).
      const input in = validInput();
      uint8_t bytes[frameSize];
      encode(parse(in.sent), bytes);
      const size_t cut = 1 + pick(frameSize - 1);
      c.commands.push_back("raw " + hex(bytes, cut));
      c.commands.push_back("stall " + std::to_string(pick(40)));
      c.commands.push_back("raw " + hex(bytes + cut, frameSize - cut));
      if (receiving_) c.injects.push_back("inject " + in.injected);
    } else if (r < 90) {
      c.commands.push_back("sleep " + std::to_string(pick(500)));
    } else if (r < 99) {
      // Ignored while not receiving; ends the link while receiving.
      c.commands.push_back(invalidInput());
      if (receiving_) {
        c.name += ", ended by an invalid frame";
        leave(c);
        return true;
      }
    } else {
      c.commands.push_back(frameText(std::to_string(9 + pick(247)).c_str(), pick(3), 0));
      c.name += ", ended by an unknown kind";
      leave(c);
      return true;
    }
    return false;
  }

  // An input frame the program accepts while receiving; a position is
  // injected limited to the screen.
  input validInput() {
    auto motion = [&] { return int32_t(pick(2 * 32767 + 1)) - 32767; };
    auto same = [](std::string text) { return input{text, text}; };
    switch (pick(5)) {
      case 0:
        return same(frameText("kindKey", pick(256), pick(2)));
      case 1:
        return same(frameText("kindButton", pick(5), pick(2)));
      case 2:
        return same(frameText("kindWheel", motion(), motion()));
      case 3:
        return same(frameText("kindMove", motion(), motion()));
      default: {
        const int32_t x = int32_t(pick(32767)), y = int32_t(pick(32767));
        return {frameText("kindPosition", x, y),
                frameText("kindPosition", std::min(x, screenW - 1), std::min(y, screenH - 1))};
      }
    }
  }

  std::string invalidInput() {
    static const std::vector<std::string> rows = {
        "kindKey 256 1",       "kindKey 65 2",        "kindKey -1 0",
        "kindButton 5 1",      "kindButton 0 2",      "kindButton -1 1",
        "kindMove 32768 0",    "kindMove 0 -32768",   "kindWheel -32768 0",
        "kindWheel 0 32768",   "kindPosition 32767 0", "kindPosition 0 -1",
    };
    return rows[pick(uint32_t(rows.size()))];
  }

  static Event parse(const std::string& text) {
    std::istringstream in(text);
    std::string kind;
    int64_t a = 0, b = 0;
    in >> kind >> a >> b;
    for (int k = 0; k < 9; ++k) {
      if (kind == kindName(frameKind(k))) return Event{frameKind(k), int32_t(a), int32_t(b)};
    }
    ADD_FAILURE() << "no kind " << kind;
    return Event{};
  }

  static constexpr size_t linksPerRound = 14;
  std::mt19937 rng_;
  std::vector<int> deck_;
  bool receiving_ = false;
};

// The headless program with its settings, its output gathered by a thread of
// its own (it must never block on a full pipe).
class program {
 public:
  program(const fs::path& dir, const std::string& address) {
    fs::create_directories(dir);
    const fs::path file = dir / "settings.json";
    std::ofstream(file) << R"({"Host":")" << address << R"(","Secret":")" << code
                        << R"(","Swap":false})";
    child_ = std::make_unique<childProcess>(std::vector<std::string>{
        QUILLMERE_NATIVE, "--config", file.string(), "--screen",
        std::to_string(screenW) + "x" + std::to_string(screenH), "--seconds", "100000"});
    reader_ = std::thread([this] {
      // Once it has exited, the first empty read means its output has ended.
      for (;;) {
        const bool exited = exited_.load();
        auto l = child_->line(100ms);
        if (!l && exited) return;
        if (!l) continue;
        {
          std::lock_guard lock(mu_);
          lines_.push_back(std::move(*l));
        }
        printed_.notify_all();
      }
    });
  }
  ~program() {
    if (!reader_.joinable()) return;
    child_->signal(SIGKILL);
    child_->exitCode();
    exited_.store(true);
    reader_.join();
  }

  pid_t pid() const { return child_->pid(); }
  bool running() { return !child_->exitCode(0ms); }
  std::vector<std::string> lines(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // Waits until `done` holds for the lines with `prefix` printed so far;
  // every new line wakes it.
  bool await(std::string_view prefix, const std::function<bool(const std::vector<std::string>&)>& done,
             std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return printed_.wait_for(lock, limit, [&] {
      std::vector<std::string> some;
      for (const auto& l : lines_)
        if (l.starts_with(prefix)) some.push_back(l);
      return done(some);
    });
  }
  // Waits until `n` lines with `prefix` have been printed.
  bool await(std::string_view prefix, size_t n, std::chrono::milliseconds limit) {
    return await(prefix, [n](const std::vector<std::string>& some) { return some.size() >= n; }, limit);
  }
  // Ends it and gathers the rest of its output.
  std::optional<int> end() {
    child_->signal(SIGTERM);
    const auto code = child_->exitCode(20s);
    if (!code) {
      child_->signal(SIGKILL);
      child_->exitCode();
    }
    exited_.store(true);
    reader_.join();
    return code;
  }

 private:
  std::unique_ptr<childProcess> child_;
  std::thread reader_;
  std::atomic<bool> exited_{false};
  std::mutex mu_;
  std::condition_variable printed_;
  std::vector<std::string> lines_;
};

struct usage {
  long rssKb = 0;
  int threads = 0;
  int fds = 0;
};

std::optional<usage> measure(pid_t pid) {
  usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) u.threads = int(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++u.fds;
  if (ec || u.threads == 0) return std::nullopt;
  return u;
}

std::string figures(const usage& u) {
  return "RSS " + std::to_string(u.rssKb) + " kB, " + std::to_string(u.fds) + " fds, " +
         std::to_string(u.threads) + " threads";
}

// The second program: only counted pairing failures, one attempt per 60 s,
// each against a fresh peer with the next failure of the list.
class lockOutLane {
 public:
  explicit lockOutLane(const fs::path& dir)
      : address_(ownLoopbackAddress()), start_(clock_::now()) {
    startPeer();
    program_ = std::make_unique<program>(dir, address_);
  }

  // Looks for a finished attempt and readies the next peer; called between cycles.
  void poll() {
    while (auto l = peer_->line(1ms)) {
      if (*l == "accepted") {
        ++attempts_;
        open_ = true;
      }
      if (*l == "closed") {
        closed();
        return;
      }
    }
  }

  void finish() {
    // The attempt under way, if any, ends within the pairing limit, and its
    // status follows within a refresh.
    settle();
    program_->await("status ", [&](const auto& shown) { return fits(shown, attempts_); }, 3s);
    // The hold after each failure keeps the next attempt away, unless it was
    // due just now: then the end may cut it short before its status.
    const int before = attempts_;
    EXPECT_EQ(program_->end(), 0);
    settle();
    const auto elapsed = clock_::now() - start_;
    const auto statuses = program_->lines("status ");
    EXPECT_GE(attempts_, 1) << "the first dial happens at once";
    EXPECT_LE(attempts_, 1 + elapsed / failureWait) << "each counted failure holds the next dial";
    std::string shown;
    for (const auto& s : statuses) shown += "\n  " + s;
    EXPECT_TRUE(fits(statuses, attempts_) || (attempts_ > before && fits(statuses, before)))
        << attempts_ << " counted failures (" << before << " before the end) printed:" << shown;
    std::printf("soak lock-out lane: %d counted pairing failures in %llds\n", attempts_,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  }

 private:
  void startPeer() {
    std::vector<std::string> options = {"--listen", address_, "--port", std::to_string(peerPort)};
    const auto& failure = countedFailures[size_t(started_++) % countedFailures.size()];
    options.insert(options.end(), failure.begin(), failure.end());
    peer_ = std::make_unique<peerProcess>(options);
  }

  void closed() {
    open_ = false;
    peer_.reset();
    startPeer();
  }

  // Reads what the peer printed, up to the end of an attempt under way.
  void settle() {
    poll();
    if (!open_) return;
    if (peer_->waitFor("closed", 10s))
      closed();
    else
      ADD_FAILURE() << "the lock-out lane's attempt did not end";
  }

  // Whether `shown` is what `attempts` counted failures print. Only changes
  // are printed, and the program samples its status, so a status as brief
  // as the waiting one between a lock-out's end and the next failure may
  // never show; every other one must, in order.
  static bool fits(const std::vector<std::string>& shown, int attempts) {
    size_t at = 0;
    for (const auto& want : expected(attempts)) {
      if (at < shown.size() && shown[at] == want)
        ++at;
      else if (want != waiting)
        return false;
    }
    return at == shown.size();
  }

  static std::vector<std::string> expected(int attempts) {
    std::vector<std::string> out = {waiting};
    for (int i = 1; i <= attempts; ++i) {
      if (i > 1 && (i - 1) % failuresToLockOut == 0) out.push_back(waiting);
      out.push_back(i % failuresToLockOut == 0 ? locked : failed);
    }
    // Duplicates are not printed.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  static constexpr const char* waiting = "status 0 等待另一台电脑连接";
  static constexpr const char* failed = "status 0 配对失败 · 请核对配对码";
  static constexpr const char* locked = "status 0 配对连续失败 5 次 · 请稍后重试";

  std::string address_;
  clock_::time_point start_;
  std::unique_ptr<peerProcess> peer_;
  std::unique_ptr<program> program_;
  int attempts_ = 0;
  bool open_ = false;  // an attempt accepted and not yet closed
  int started_ = 0;
};

TEST(Soak, CyclesThePeerThroughEverythingAndTheProgramHoldsUp) {
  const long seconds = envNumber("QUILLMERE_SOAK_SECONDS", 10);
  const auto seed = uint32_t(envNumber("QUILLMERE_SOAK_SEED", 1));
  const fs::path dir = fs::temp_directory_path() / ("quillmere-soak-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto start = clock_::now();
  const auto until = start + std::chrono::seconds(seconds);

  lockOutLane lane(dir / "lock-out");
  const std::string address = ownLoopbackAddress();
  program prog(dir / "main", address);
  planner plan(seed);
  const std::vector<std::string> peerAt = {"--listen", address, "--port", std::to_string(peerPort)};

  std::vector<std::string> expected;
  std::vector<size_t> cycleOf;  // for each expected line, the cycle it belongs to
  std::vector<cycle> done;
  std::optional<usage> first, last;
  int links = 0, receivingExits = 0;
  auto expect = [&](const cycle& c) {
    for (const auto& i : c.injects) {
      expected.push_back(i);
      cycleOf.push_back(done.size());
    }
    receivingExits += int(std::count(c.injects.begin(), c.injects.end(), "inject kindRelease 0 0"));
    done.push_back(c);
  };
  // Runs one cycle against a fresh peer; false when it went wrong.
  auto run = [&](const cycle& c) {
    SCOPED_TRACE("cycle " + std::to_string(done.size()) + ": " + c.describe());
    if (!c.dials) {
      std::this_thread::sleep_for(2s);  // the program dials once meanwhile, refused
      expect(c);
      return true;
    }
    std::vector<std::string> options = peerAt;
    options.insert(options.end(), c.options.begin(), c.options.end());
    peerProcess peer(options);
    if (peer.port() != peerPort) return false;
    if (c.pairs && c.reads) {
      if (!peer.waitFor("paired", 15s)) {
        ADD_FAILURE() << "no pairing";
        return false;
      }
      // The program's first frame on the link: its heartbeat. Every link is
      // sampled here, in the same state.
      if (!peer.waitFor("kindHeartbeat ", 5s)) {
        ADD_FAILURE() << "no heartbeat from the program";
        return false;
      }
      ++links;
      if (const auto u = measure(prog.pid())) {
        if (links == warmUpLinks + 1) first = u;
        if (links > warmUpLinks) last = u;
      }
    }
    // In one write, so that the peer has every command by the time a stall
    // between two pieces of a frame ends, and nothing comes between them.
    std::string script;
    for (const auto& command : c.commands) script += (script.empty() ? "" : "\n") + command;
    if (!script.empty()) peer.send(script);
    if (c.name == "last link") {
      // Left running: the program's exit must release what it injected.
      expect(c);
      const bool flushed = prog.await("inject ", expected.size(), c.pauses() + 10s);
      EXPECT_TRUE(flushed) << "the last link's input was not injected";
      EXPECT_EQ(prog.end(), 0) << "the program did not end cleanly";
      if (plan.receiving()) {
        expected.push_back("inject kindRelease 0 0");
        cycleOf.push_back(done.size() - 1);
        ++receivingExits;
      }
      EXPECT_TRUE(peer.waitFor("closed", 10s));
      return flushed;
    }
    if (!peer.waitFor("closed", c.pauses() + 20s)) {
      ADD_FAILURE() << "the connection did not end";
      return false;
    }
    expect(c);
    return true;
  };

  while (clock_::now() < until) {
    lane.poll();
    if (!prog.running()) {
      ADD_FAILURE() << "the program ended during cycle " << done.size() << ": "
                    << (done.empty() ? "" : done.back().describe());
      break;
    }
    if (!run(plan.next())) break;
  }
  const bool ran = prog.running() && run(plan.link(false));

  const auto injects = prog.lines("inject ");
  const size_t same = size_t(std::mismatch(injects.begin(), injects.end(), expected.begin(),
                                           expected.end())
                                 .first -
                             injects.begin());
  if (same < std::max(injects.size(), expected.size())) {
    const size_t at = std::min(same, cycleOf.size() - 1);
    std::string around;
    for (size_t i = same >= 4 ? same - 4 : 0; i < same + 4; ++i) {
      around += "\n  " + std::to_string(i) + ": " + (i < injects.size() ? injects[i] : "-") +
                "  /  " + (i < expected.size() ? expected[i] : "-");
    }
    ADD_FAILURE() << "injected line " << same << " differs; cycle " << cycleOf[at] << ": "
                  << done[cycleOf[at]].describe() << "\n  line: injected  /  expected" << around;
  }
  lane.finish();

  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_::now() - start);
  std::map<std::string, int> kinds;
  for (const auto& c : done) ++kinds[c.name];
  std::string tally;
  for (const auto& [name, n] : kinds) tally += (tally.empty() ? "" : "; ") + std::to_string(n) + " " + name;
  std::printf("soak cycles: %s\n", tally.c_str());
  std::printf("soak seed %u: %zu cycles in %llds, %d links, %d exits from receiving, %zu injected\n",
              seed, done.size(), static_cast<long long>(elapsed.count()), links, receivingExits,
              injects.size());
  ASSERT_TRUE(ran);
  ASSERT_TRUE(first && last) << "too few links to compare (" << links << ")";
  std::printf("soak start: %s\nsoak end:   %s\n", figures(*first).c_str(), figures(*last).c_str());
  EXPECT_LE(last->fds, first->fds + fdSlack);
  EXPECT_LE(last->threads, first->threads + threadSlack);
#ifndef QUILLMERE_SANITIZED
  // Sanitizers hold freed memory back on purpose; their own reports stand in.
  EXPECT_LE(last->rssKb, first->rssKb + rssSlackKb);
#endif
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::test_support

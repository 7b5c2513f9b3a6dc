// The connection manager: the record it keeps between passes, then against
// the test peer over loopback with real TLS, when it dials, how each kind of
// failed attempt is reported and counted, and what the link's reader and
// writer carry until the link ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_manager.h"
#include "edge/edge.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"
#include "support/loopback_listener.h"
#include "support/peer_process.h"
#include "pairing/connection.h"

namespace quillmere::test_support {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous on purpose: the suite also runs under TSan on small machines.
constexpr milliseconds patience = 20s;
// How long a test watches for something that must not happen: several
// passes of the shortened loop.
constexpr milliseconds quietSpell = 600ms;

constexpr const char* code = "123456";
constexpr const char* otherCode = "654321";

template <class F>
bool eventually(F&& ready, milliseconds limit = patience) {
  const auto end = steady_clock::now() + limit;
  while (!ready()) {
    if (steady_clock::now() >= end) return ready();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Config settings(std::string host = "127.0.0.1", std::string secret = code) {
  Config c;
  c.Host = std::move(host);
  c.Secret = std::move(secret);
  return c;
}

// The frame a peer line reports ("kindKey 65 1 12"), if it is one.
std::optional<Event> frameOf(const std::string& line) {
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  for (int k = 0; k < 256; ++k) {
    if (line.compare(0, sp, kindName(frameKind(k))) != 0) continue;
    long long a = 0, b = 0, ms = 0;
    if (std::sscanf(line.c_str() + sp, "%lld %lld %lld", &a, &b, &ms) != 3) return std::nullopt;
    return Event{frameKind(k), int32_t(a), int32_t(b)};
  }
  return std::nullopt;
}

// The next frame the peer reports, skipping its other lines.
std::optional<Event> nextFrame(peerProcess& peer, milliseconds limit = patience) {
  const auto end = steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(end - steady_clock::now());
    auto l = peer.line(std::max(left, 0ms));
    if (!l) return std::nullopt;
    if (auto ev = frameOf(*l)) return ev;
  }
}

// The engine, its network task and the shortened timing of one test.
struct session {
  engineFixture f;
  linkTiming timing{.pause = 100ms};
  std::jthread task;

  void start(uint16_t port, const Config& cfg = settings()) {
    timing.port = port;
    f.locked([&](engineAccess& a) { a.setSettings(cfg); });
    task = std::jthread([this](std::stop_token stop) { connectionManager(f.e, timing).network(stop); });
  }
  // As the program's exit: the link given up, then the task stopped.
  void finish() {
    if (!task.joinable()) return;
    f.e.enable(false);
    task.request_stop();
    task.join();
  }
  ~session() { finish(); }

  std::string status() { return f.locked([&](engineAccess& a) { return a.status(); }); }
  std::shared_ptr<link> current() { return f.locked([&](engineAccess& a) { return a.peer(); }); }
  retryLimit limit() { return f.locked([&](engineAccess& a) { return a.limit(); }); }
  std::vector<Event> emitted() { return f.locked([&](engineAccess&) { return f.emitted; }); }
  void advance(milliseconds d) { f.locked([&](engineAccess&) { f.clock.now += d; }); }

  bool statusIs(std::string_view text) {
    return eventually([&] { return status() == text; });
  }
  bool linked(milliseconds limit = patience) {
    return eventually([&] { return current() != nullptr; }, limit);
  }
  bool unlinked() {
    return eventually([&] { return current() == nullptr; });
  }
};

// ---- The record kept between passes ------------------------------------------------

TEST(RetryLimit, EveryFifthFailureLocksOutAndRestartsTheCount) {
  retryLimit r;
  const timePoint t0 = timePoint{} + std::chrono::hours(1);
  const auto lockout = linkTiming{}.lockout;
  EXPECT_FALSE(r.blocked(t0));
  for (int i = 1; i <= 4; ++i) {
    r.failed(t0, lockout);
    EXPECT_EQ(r.failures, i);
    EXPECT_FALSE(r.blocked(t0));
  }
  r.failed(t0, lockout);
  EXPECT_EQ(r.failures, 0);
  EXPECT_TRUE(r.blocked(t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(r.blocked(t0 + std::chrono::seconds(60)));
  r.failed(t0, std::chrono::milliseconds(5));
  EXPECT_EQ(r.failures, 1);
}

// Six failures, each once the one before has stopped holding attempts back
// (a minute and a second apart): each holds the next attempt back for a
// minute, the fifth shows the lock-out text and starts the count again, and
// the text gives way once its minute is over.
TEST(ConnectionRecord, EveryFifthFailureInARowLocksOut) {
  const timePoint start = timePoint{} + 1h;
  connectionManager::record m;
  const struct {
    const char* status;
    int failures;
  } rows[] = {
      {statusPairFailed, 1}, {statusPairFailed, 2}, {statusPairFailed, 3},
      {statusPairFailed, 4}, {statusLockedOut, 0},  {statusPairFailed, 1},
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    const timePoint now = start + i * 61s;
    EXPECT_EQ(std::string(m.failed(now, 60s)), rows[i].status);
    EXPECT_EQ(m.limit.failures, rows[i].failures);
    EXPECT_EQ(m.limit.until, now + 60s);
    EXPECT_TRUE(m.limit.blocked(now + 60s - 1ms));
    EXPECT_FALSE(m.limit.blocked(now + 60s));
    EXPECT_FALSE(m.lockoutOver(statusLockedOut, now + 60s - 1ms));
    EXPECT_TRUE(m.lockoutOver(statusLockedOut, now + 60s));
    EXPECT_FALSE(m.lockoutOver(statusPairFailed, now + 60s));
  }
}

// ---- The retry check -------------------------------------------------------------

TEST(CanTry, DecidesFromReadinessLinkAndLockOut) {
  using std::chrono::seconds;
  struct row {
    const char* name;
    bool ready;
    bool peer;
    std::optional<seconds> until;  // relative to now; none: no lock-out
    const char* status;
    bool expected;
    const char* statusAfter;
  };
  const row rows[] = {
      {"ready and idle", true, false, {}, statusWaiting, true, statusWaiting},
      {"not ready", false, false, {}, statusWaiting, false, statusWaiting},
      {"a link is current", true, true, {}, statusWaiting, false, statusWaiting},
      {"locked out", true, false, seconds(1), statusLockedOut, false, statusLockedOut},
      {"lock-out over", true, false, seconds(-1), statusLockedOut, true, statusWaiting},
      {"lock-out ends at now", true, false, seconds(0), statusLockedOut, true, statusWaiting},
      {"lock-out over, not ready", false, false, seconds(-1), statusLockedOut, false, statusWaiting},
      {"wait after a failure", true, false, seconds(30), statusPairFailed, false, statusPairFailed},
      {"wait over", true, false, seconds(-1), statusPairFailed, true, statusPairFailed},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    engineFixture f;
    if (r.peer) f.connect();
    if (!r.ready) f.e.enable(false);
    f.locked([&](engineAccess& a) {
      if (r.until) a.setLimit({.until = f.clock.now + *r.until});
      a.setStatus(r.status);
      EXPECT_EQ(a.canTry(f.clock.now), r.expected);
      EXPECT_EQ(a.status(), r.statusAfter);
    });
  }
}

// ---- Dialling ------------------------------------------------------------------------

TEST(Network, FirstDialIsImmediateAndTheLinkStartsWithAHeartbeat) {
  peerProcess peer;
  session s;
  s.timing.pause = 60s;            // only the first pass can be the one that links
  s.timing.heartbeatPeriod = 60s;  // the heartbeat seen is the one queued at the start
  s.f.locked([&](engineAccess& a) { a.setLimit({.failures = 3}); });
  s.start(peer.port());

  ASSERT_TRUE(peer.waitFor("paired"));
  const auto first = nextFrame(peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Event{kindHeartbeat, heartbeatMagic, 800 << 16 | 600}));
  ASSERT_TRUE(eventually([&] { return s.f.e.snapshot().status == "已连接 · 向左滑到 Mac"; }));
  EXPECT_EQ(s.f.e.snapshot().mode, modeLocal);
  EXPECT_EQ(s.limit().failures, 0);

  // Nothing holds the link once the task has ended: its writer is joined.
  std::weak_ptr<link> gone = s.current();
  s.finish();
  s.f.locked([&](engineAccess&) { s.f.closedLater.clear(); });  // the test engine's own record of it
  EXPECT_TRUE(gone.expired());
}

// The pass that found the engine not ready, or the settings unusable, does
// not hold the first dial back by its pause: the dial follows at once.
TEST(Network, TheFirstDialFollowsReadinessOrNewSettingsAtOnce) {
  struct row {
    const char* name;
    Config start;
    std::function<void(engineFixture&)> before, change;
  };
  const row rows[] = {
      {"the engine becomes ready", settings(), [](engineFixture& f) { f.e.enable(false); },
       [](engineFixture& f) { f.e.enable(true); }},
      {"usable settings are saved", settings("localhost"), [](engineFixture&) {},
       [](engineFixture& f) { ASSERT_TRUE(f.e.configure(settings())); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    peerProcess peer;
    session s;
    s.timing.pause = 60s;
    r.before(s.f);
    // The first pass's retry check turns this text to "waiting": a sign
    // that the pass has run and its pause begun.
    s.f.locked([&](engineAccess& a) { a.setStatus(statusLockedOut); });
    s.start(peer.port(), r.start);
    ASSERT_TRUE(s.statusIs(statusWaiting));
    r.change(s.f);
    EXPECT_TRUE(peer.waitFor("paired"));
    EXPECT_TRUE(s.linked());
  }
}

TEST(Network, MappedAddressesAreDialledAsTheirIPv4Address) {
  for (const char* host : {"::ffff:127.0.0.1", "::ffff:7f00:1"}) {
    SCOPED_TRACE(host);
    peerProcess peer;
    session s;
    s.start(peer.port(), settings(host));
    EXPECT_TRUE(peer.waitFor("paired"));
    EXPECT_TRUE(s.linked());
  }
}

TEST(Network, ARefusedDialReportsTheStoredHostAndLeavesTheCount) {
  for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    loopbackListener closed(false);
    session s;
    s.f.locked([&](engineAccess& a) { a.setLimit({.failures = 2}); });
    s.start(closed.port(), settings(host));
    EXPECT_TRUE(s.statusIs("无法连接 " + std::string(host) + " · 正在重试"));
    EXPECT_EQ(s.limit().failures, 2);
    EXPECT_EQ(s.limit().until, timePoint{});
  }
}

TEST(Network, NoDialWhileTheSettingsOrTheEngineForbidIt) {
  struct row {
    const char* name;
    Config cfg;
    std::function<void(engineFixture&)> setUp;
  };
  const auto nothing = [](engineFixture&) {};
  const row rows[] = {
      {"a host name", settings("localhost"), nothing},
      {"a leading zero", settings("127.0.0.01"), nothing},
      {"a port in the host", settings("127.0.0.1:47829"), nothing},
      {"five digits", settings("127.0.0.1", "12345"), nothing},
      {"a letter in the code", settings("127.0.0.1", "12345a"), nothing},
      {"no code", settings("127.0.0.1", ""), nothing},
      {"not ready", settings(), [](engineFixture& f) { f.e.enable(false); }},
      {"a link is current", settings(), [](engineFixture& f) { f.connect(); }},
      {"waiting after a failure", settings(),
       [](engineFixture& f) { f.locked([&](engineAccess& a) { a.setLimit({.until = f.clock.now + 1ms}); }); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    loopbackListener listener;
    session s;
    r.setUp(s.f);
    const std::string before = s.status();
    s.start(listener.port(), r.cfg);
    EXPECT_FALSE(listener.dialled(quietSpell));
    EXPECT_EQ(s.status(), before);
  }
}

// ---- Failed attempts ---------------------------------------------------------------------

TEST(Network, EachFailedHandshakeIsReportedAndOnlyPairingFailuresCount) {
  struct row {
    const char* name;
    std::vector<std::string> peerOptions;
    std::string status;
    bool counted;
  };
  const row rows[] = {
      {"another code", {"--code", otherCode}, statusPairFailed, true},
      {"no application protocol", {"--no-alpn"}, statusPairFailed, true},
      {"identity element", {"--identity-b"}, statusPairFailed, true},
      {"non-canonical element", {"--noncanonical-b"}, statusPairFailed, true},
      {"wrong tag", {"--wrong-tag"}, statusPairFailed, true},
      {"tag after the limit", {"--late-tag", "3500"}, statusPairFailed, true},
      {"TLS 1.2 only", {"--tls12"}, statusCheckMac, false},
      {"not TLS", {"--garbage"}, statusCheckMac, false},
      {"short message B", {"--short-b"}, statusCheckMac, false},
      {"silent after accepting", {"--silent-accept"}, statusCheckMac, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    peerProcess peer(r.peerOptions);
    session s;
    s.timing.pairingLimit = 2s;
    s.start(peer.port());
    ASSERT_TRUE(peer.waitFor("accepted"));
    ASSERT_TRUE(s.statusIs(r.status));
    const retryLimit l = s.limit();
    if (r.counted) {
      EXPECT_EQ(l.failures, 1);
      EXPECT_EQ(l.until, s.f.clock.now + s.timing.lockout);
      // The clock stands still, so the wait never ends.
      EXPECT_FALSE(peer.waitFor("accepted", quietSpell));
    } else {
      EXPECT_EQ(l.failures, 0);
      EXPECT_EQ(l.until, timePoint{});
      EXPECT_TRUE(peer.waitFor("accepted"));  // the next pass dials again
    }
    EXPECT_EQ(s.current(), nullptr);
  }
}

TEST(Network, TheFifthPairingFailureInARowLocksOutUntilTheTimeIsUp) {
  peerProcess peer({"--code", otherCode});
  session s;
  s.start(peer.port());
  const milliseconds lockout = s.timing.lockout;

  for (int failures = 1; failures <= 4; ++failures) {
    SCOPED_TRACE(failures);
    ASSERT_TRUE(peer.waitFor("accepted"));
    ASSERT_TRUE(eventually([&] { return s.limit().failures == failures; }));
    EXPECT_EQ(s.status(), statusPairFailed);
    s.advance(lockout);
  }

  // A dial failure in between neither counts nor resets the count.
  s.f.locked([&](engineAccess& a) { a.setSettings(settings("127.0.0.2")); });  // the peer listens on 127.0.0.1 alone
  ASSERT_TRUE(s.statusIs("无法连接 127.0.0.2 · 正在重试"));
  EXPECT_EQ(s.limit().failures, 4);
  s.f.locked([&](engineAccess& a) { a.setSettings(settings("127.0.0.1")); });

  ASSERT_TRUE(peer.waitFor("accepted"));
  ASSERT_TRUE(s.statusIs(statusLockedOut));
  EXPECT_EQ(s.limit().failures, 0);
  EXPECT_EQ(s.limit().until, s.f.clock.now + lockout);
  EXPECT_FALSE(peer.waitFor("accepted", quietSpell));

  // Once the time is up the next pass puts the waiting text back, and dials.
  // Held back meanwhile without enable(false), whose drop shows its own text.
  s.f.locked([&](engineAccess& a) { a.setReady(false); });
  s.advance(lockout);
  ASSERT_TRUE(s.statusIs(statusWaiting));
  s.f.locked([&](engineAccess& a) { a.setReady(true); });
  ASSERT_TRUE(peer.waitFor("accepted"));
  ASSERT_TRUE(s.statusIs(statusPairFailed));
  EXPECT_EQ(s.limit().failures, 1);
}

TEST(Network, NewSettingsEndTheWaitAfterAPairingFailure) {
  peerProcess peer;
  session s;
  s.start(peer.port(), settings("127.0.0.1", otherCode));
  ASSERT_TRUE(s.statusIs(statusPairFailed));

  ASSERT_TRUE(s.f.e.configure(settings()));
  ASSERT_TRUE(peer.waitFor("paired"));  // with the clock standing still
  EXPECT_TRUE(s.linked());
  EXPECT_EQ(s.limit().failures, 0);
}

TEST(Network, SettingsChangedDuringTheHandshakeRefuseTheLink) {
  peerProcess peer({"--late-tag", "1500"});
  session s;
  s.start(peer.port());
  ASSERT_TRUE(peer.waitFor("accepted"));
  s.f.locked([&](engineAccess& a) { a.setSpeed(80); });

  ASSERT_TRUE(peer.waitFor("paired"));
  auto l = peer.line(patience);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, "closed");  // refused before a single frame went out
  EXPECT_EQ(s.status(), statusWaiting);

  // The next pass works with the new settings.
  ASSERT_TRUE(peer.waitFor("paired"));
  EXPECT_TRUE(s.linked());
  EXPECT_EQ(s.f.locked([&](engineAccess& a) { return a.settings().PointerSpeed; }), 80);
}

// A relay between the program and the peer that resets both connections at
// the n-th turn of the conversation (a turn: bytes flowing the other way
// than before) instead of passing that turn on.
class resettingRelay {
 public:
  resettingRelay(uint16_t target, int turn) : target_(target), turn_(turn) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  uint16_t port() const { return listener_.port(); }

 private:
  static void reset(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }

  int dialTarget() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Passes bytes both ways until the turn to cut comes, either side ends, or
  // the relay stops.
  void relay(const int fds[2], const std::stop_token& stop) const {
    int turn = 0;
    int from = -1;
    while (!stop.stop_requested()) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (p[side].revents == 0) continue;
        if (side != from) {
          from = side;
          ++turn;
        }
        if (turn == turn_) {
          reset(fds[0]);
          reset(fds[1]);
          return;
        }
        char buf[4096];
        const ssize_t n = ::recv(fds[side], buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - side], buf, size_t(n), MSG_NOSIGNAL) != n) {
          ::close(fds[0]);
          ::close(fds[1]);
          return;
        }
      }
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }

  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const int client = listener_.accept(20ms);
      if (client < 0) continue;
      const int fds[2] = {client, dialTarget()};
      if (fds[1] < 0) {
        ::close(client);
        continue;
      }
      relay(fds, stop);
    }
  }

  loopbackListener listener_;
  uint16_t target_;
  int turn_;
  std::jthread thread_;  // last: stops before the members it uses go
};

TEST(Network, AResetAtEachTurnOfTheHandshakeIsReportedByWhatItCut) {
  struct row {
    int turn;
    const char* what;
    std::string status;
    int failures;
  };
  const row rows[] = {
      {1, "the TLS client hello", statusCheckMac, 0},
      {2, "the TLS server flight", statusCheckMac, 0},
      {3, "the TLS finish and message A", statusCheckMac, 0},
      {4, "message B", statusCheckMac, 0},
      {5, "this side's tag", statusPairFailed, 1},
      {6, "the peer's tag", statusPairFailed, 1},
      {7, "the first frame", statusDropped, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    peerProcess peer;
    resettingRelay relay(peer.port(), r.turn);
    session s;
    s.timing.pause = 60s;  // one attempt
    s.start(relay.port());
    ASSERT_TRUE(s.statusIs(r.status));
    EXPECT_EQ(s.limit().failures, r.failures);
    EXPECT_EQ(s.current(), nullptr);
  }
}

// ---- The link --------------------------------------------------------------------------

// A link to a fresh peer, made current and greeted by the peer's heartbeat.
struct linkedSession : session {
  explicit linkedSession(peerProcess& peer, linkTiming t = {.pause = 100ms}) {
    timing = t;
    start(peer.port());
    EXPECT_TRUE(peer.waitFor("paired"));
    EXPECT_TRUE(linked());
  }
  // Drops what the test engine keeps of dropped links, so that only the
  // link's own users could still hold it.
  void forgetDropped() { f.locked([&](engineAccess&) { f.closedLater.clear(); }); }
  // The peer closes the link; returns it once the redial has made another
  // one current.
  std::weak_ptr<link> loseAndRedial(peerProcess& peer) {
    std::weak_ptr<link> lost = current();
    peer.send("close");
    EXPECT_TRUE(peer.waitFor("closed"));
    EXPECT_TRUE(peer.waitFor("paired"));
    EXPECT_TRUE(eventually([&] {
      const auto l = current();
      return l && l != lost.lock();
    }));
    return lost;
  }
};

TEST(Link, AFloodOfInputIsReplayedInOrderAndALostLinkReleasesOnce) {
  peerProcess peer;
  linkedSession s(peer);
  std::vector<Event> sent;
  std::string commands = "kindTakeControl 0 0\n";
  for (int32_t i = 0; i < 4000; ++i) {
    const Event ev = i % 4 == 0   ? Event{kindKey, i % 256, i % 2}
                     : i % 4 == 1 ? Event{kindButton, i % 5, (i / 5) % 2}
                     : i % 4 == 2 ? Event{kindMove, i - 2000, 2000 - i}
                                  : Event{kindWheel, 0, i % 8 == 3 ? 120 : -120};
    sent.push_back(ev);
    commands += std::string(kindName(ev.Kind)) + " " + std::to_string(ev.A) + " " +
                std::to_string(ev.B) + "\n";
  }
  commands.pop_back();
  peer.send(commands);
  ASSERT_TRUE(eventually([&] { return s.emitted().size() >= sent.size(); }));
  EXPECT_EQ(s.emitted(), sent);
  EXPECT_EQ(s.f.e.snapshot().mode, modeReceiving);

  peer.send("close");
  ASSERT_TRUE(s.unlinked());
  EXPECT_EQ(s.status(), statusDropped);
  sent.push_back(Event{kindRelease});
  EXPECT_EQ(s.emitted(), sent);
}

TEST(Link, EventsQueuedByTheEngineReachThePeerInOrder) {
  peerProcess peer;
  linkedSession s(peer);
  constexpr int32_t count = 1500;
  s.f.locked([&](engineAccess& a) {
    for (int32_t i = 0; i < count; ++i) ASSERT_TRUE(a.enqueue(Event{kindWheel, i, -i}));
  });
  for (int32_t i = 0; i < count;) {
    const auto ev = nextFrame(peer);
    ASSERT_TRUE(ev) << "after " << i << " frames";
    if (ev->Kind == kindHeartbeat) continue;
    ASSERT_EQ(*ev, (Event{kindWheel, i, -i}));
    ++i;
  }
}

TEST(Link, AFullQueueNeitherStarvesTheHeartbeatNorHoldsOffTheEnd) {
  peerProcess peer;
  // The test reads the peer's output slower than the writer sends, which
  // holds the peer up: the limits must not end the link meanwhile.
  linkedSession s(peer, {.pause = 60s, .heartbeatPeriod = 30ms, .writeLimit = 60s, .readLimit = 60s});
  std::jthread producer([&](std::stop_token stop) {
    int32_t n = 0;
    while (!stop.stop_requested()) {
      s.f.locked([&](engineAccess& a) {
        if (!a.peer()) return;
        while (a.peer()->queued() < link::room) a.enqueue(Event{kindWheel, n++, 0});
      });
      // Refilling every millisecond keeps the queue full (it drains in about
      // 15 ms) without hogging the engine lock the writer's heartbeat needs.
      std::this_thread::sleep_for(1ms);
    }
  });
  // Heartbeats keep coming between events, and the events stay in order.
  // Events alone would keep coming for ever: the watch has its own bound.
  int interleaved = 0;
  bool afterEvent = false;
  int32_t next = 0;
  const auto until = steady_clock::now() + patience;
  while (interleaved < 5) {
    ASSERT_LT(steady_clock::now(), until) << "only " << interleaved << " heartbeats came between "
                                          << next << " events";
    const auto ev = nextFrame(peer);
    ASSERT_TRUE(ev);
    if (ev->Kind == kindHeartbeat) {
      interleaved += afterEvent;
      afterEvent = false;
      continue;
    }
    ASSERT_EQ(ev->A, next++);
    afterEvent = true;
  }
  // Dropped with the queue full: the writer still sees the end.
  s.f.locked([&](engineAccess& a) { a.drop(); });
  producer.request_stop();
  producer.join();
  EXPECT_TRUE(peer.waitFor("closed"));
  std::weak_ptr<link> gone = s.f.locked([&](engineAccess&) { return s.f.closedLater.back(); });
  s.forgetDropped();
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

// No heartbeat falls due while the test watches, so only the done signal
// can end the writer's wait; the pass, and with it the link, ends only once
// the writer has.
TEST(Link, ALostLinkWakesItsWriterAtOnceNotAtItsNextHeartbeat) {
  peerProcess peer;
  linkedSession s(peer, {.pause = 60s, .heartbeatPeriod = std::chrono::hours(24)});
  std::weak_ptr<link> lost = s.current();
  peer.send("close");
  ASSERT_TRUE(s.unlinked());
  s.forgetDropped();
  const bool ended = eventually([&] { return lost.expired(); }, 10s);
  EXPECT_TRUE(ended) << "the writer still waits for its next heartbeat";
  // Woken as an event would wake it, so that the test can end.
  if (const auto l = lost.lock(); !ended && l) l->put(Event{kindHeartbeat});
}

TEST(Link, APeerThatStopsReadingIsGivenUpAtTheWriteLimit) {
  peerProcess peer({"--no-read"});
  linkedSession s(peer, {.pause = 60s});
  std::atomic<bool> refused{false};
  std::jthread producer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      s.f.locked([&](engineAccess& a) {
        // Never near the room: only the writer can end this link.
        while (a.peer() && a.peer()->queued() < link::room / 2)
          if (!a.enqueue(Event{kindWheel, 1, 1})) refused = true;
      });
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(s.unlinked());
  EXPECT_EQ(s.status(), statusDropped);
  EXPECT_FALSE(refused);
}

// A Mac whose reader stalls while its heartbeats keep coming: only the
// writer's limit can notice, once the kernel's buffers are full.
TEST(Link, APeerThatStallsWhileInputFlowsIsDroppedWithinSeconds) {
  peerProcess peer({"--stall-after", "300"});
  linkedSession s(peer, linkTiming{});
  std::jthread input([&](std::stop_token stop) {
    // About 1,000 frames a second, as a fast mouse gives.
    for (auto next = steady_clock::now(); !stop.stop_requested(); next += 1ms) {
      s.f.locked([&](engineAccess& a) {
        if (a.peer()) a.enqueue(Event{kindWheel, 0, 120});
      });
      std::this_thread::sleep_until(next);
    }
  });
  ASSERT_TRUE(peer.waitFor("stalled "));
  const auto stalled = steady_clock::now();
  // The system's default buffers took minutes here.
  ASSERT_TRUE(eventually([&] { return s.current() == nullptr; }, 30s));
  EXPECT_LT(steady_clock::now() - stalled, 15s);
  EXPECT_EQ(s.status(), statusDropped);
}

TEST(Link, ABurstOfAFullQueueGoesOutAtOnceWhileThePeerDoesNotRead) {
  peerProcess peer({"--stall-after", "1"});
  linkedSession s(peer, linkTiming{});
  ASSERT_TRUE(peer.waitFor("stalled "));
  const auto l = s.current();
  s.f.locked([&](engineAccess& a) {
    for (int32_t i = 0; l->queued() < link::room; ++i) ASSERT_TRUE(a.enqueue(Event{kindWheel, i, 0}));
  });
  // Into the kernel's buffers without waiting on the peer, and the link
  // stays past the write limit.
  EXPECT_TRUE(eventually([&] { return l->queued() == 0; }, 1s));
  std::this_thread::sleep_for(linkTiming{}.writeLimit + 300ms);
  EXPECT_EQ(s.current(), l);
}

TEST(Link, ASilentPeerIsDroppedAtTheReadLimitWhileThisSideKeepsSending) {
  peerProcess peer({"--no-heartbeat"});
  linkedSession s(peer, {.pause = 60s, .heartbeatPeriod = 100ms, .readLimit = 700ms});
  ASSERT_TRUE(s.unlinked());
  EXPECT_EQ(s.status(), statusDropped);
  int heartbeats = 0;
  while (const auto l = peer.line()) {
    if (*l == "closed") break;
    heartbeats += frameOf(*l).has_value();
  }
  EXPECT_GE(heartbeats, 3);
}

TEST(Link, APeerThatKeepsSendingKeepsTheLinkPastTheReadLimit) {
  peerProcess peer;  // a heartbeat every 350 ms
  linkedSession s(peer, {.pause = 60s, .readLimit = 1200ms});
  const auto l = s.current();
  std::this_thread::sleep_for(3 * s.timing.readLimit);
  EXPECT_EQ(s.current(), l);
}

TEST(Link, AFrameCutShortEndsTheLinkWithoutReachingTheEngine) {
  peerProcess peer({"--half-frame"});
  session s;
  s.timing.pause = 60s;
  s.start(peer.port());
  ASSERT_TRUE(peer.waitFor("paired"));
  ASSERT_TRUE(s.statusIs(statusDropped));
  EXPECT_EQ(s.current(), nullptr);
  EXPECT_TRUE(s.emitted().empty());
  EXPECT_FALSE(s.f.locked([&](engineAccess& a) { return a.edge().remote.valid(); }));
}

TEST(Link, RejectedFramesEndTheLinkAndHarmlessOnesDoNot) {
  struct row {
    const char* frame;
    bool ends;
  };
  const row rows[] = {
      {"9 0 0", true},
      {"255 1 1", true},
      {"kindKey 256 1", false},        // input is ignored while not receiving
      {"kindPosition 40000 0", false},
      {"kindHeartbeat 7 7", false},    // never ends a link
      {"kindStopSending 5 5", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.frame);
    peerProcess peer;
    linkedSession s(peer, {.pause = 60s});
    peer.send(r.frame);
    if (r.ends) {
      EXPECT_TRUE(s.unlinked());
      EXPECT_EQ(s.status(), statusDropped);
      continue;
    }
    // A later heartbeat is taken on the same link.
    const auto l = s.current();
    peer.send("kindHeartbeat 0x514D0003 0x03E802BC");  // 1000 x 700
    EXPECT_TRUE(eventually([&] {
      return s.f.locked([&](engineAccess& a) { return a.edge().remote.w == 1000 && a.edge().remote.h == 700; });
    }));
    EXPECT_EQ(s.current(), l);
  }
}

TEST(Link, ALostLinkIsRedialledAfterThePauseAndLeavesNothingBehind) {
  peerProcess peer;
  linkedSession s(peer);
  std::weak_ptr<link> first = s.loseAndRedial(peer);
  s.forgetDropped();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(s.limit().failures, 0);
}

// The Windows timers hold a finer system tick only while a link is current:
// every link that became current is reported once, and so is its end, by a
// lost link, new settings and the exit alike.
TEST(Link, TheTimersAreToldWhenALinkIsCurrentAndWhenItEnds) {
  peerProcess peer;
  linkedSession s(peer);
  EXPECT_EQ(s.f.timer.linkChanges(), (std::vector<bool>{true}));
  s.loseAndRedial(peer);
  EXPECT_EQ(s.f.timer.linkChanges(), (std::vector<bool>{true, false, true}));

  ASSERT_TRUE(s.f.e.configure(settings("127.0.0.1", otherCode)));
  EXPECT_EQ(s.f.timer.linkChanges(), (std::vector<bool>{true, false, true, false}));
  s.finish();
  EXPECT_EQ(s.f.timer.linkChanges(), (std::vector<bool>{true, false, true, false}));
}

// Only readiness coming or new settings end a pause early: the engine's
// other operations, and readiness that was already there, leave it whole.
TEST(Link, TheRedialAfterALostLinkStillWaitsThePause) {
  peerProcess peer;
  linkedSession s(peer, {.pause = 60s});
  peer.send("close");
  ASSERT_TRUE(s.unlinked());
  s.f.e.enable(true);
  s.f.e.resize(1024, 768);
  s.f.e.message(s.f.e.snapshot().cfg, statusCheckMac);
  s.f.e.action(false);
  s.f.e.capture(Event{kindKey, 65, 1});
  s.f.e.capture(Event{kindKey, 65, 0});
  EXPECT_FALSE(s.linked(quietSpell));
}

// Readiness that comes back ends the pause, but not the 60 s wait after a
// counted pairing failure: the next dial still waits for the clock.
TEST(Network, TheWaitAfterAPairingFailureOutlastsReadiness) {
  peerProcess peer({"--code", otherCode});
  session s;
  s.start(peer.port());
  ASSERT_TRUE(peer.waitFor("accepted"));
  ASSERT_TRUE(s.statusIs(statusPairFailed));
  s.f.e.enable(false);
  s.f.e.enable(true);
  EXPECT_FALSE(peer.waitFor("accepted", quietSpell));
  s.advance(s.timing.lockout);
  EXPECT_TRUE(peer.waitFor("accepted"));
}

// A frame that waited out a freeze of this process ends the link before it
// reaches the engine, whether it waited in the socket or inside TLS. The
// freeze: the reader held inside the engine, past the read limit, by the
// replay of the first key.
TEST(Link, AFrameCompletedPastTheReadLimitAfterTheLastEndsTheLink) {
  peerProcess peer;
  linkedSession s(peer, {.pause = 60s, .readLimit = 1200ms});
  s.f.locked([&](engineAccess&) {
    s.f.onEmit = [&](const Event& ev) {
      if (ev != Event{kindKey, 65, 1}) return;
      // Everything else was sent first and waits behind this frame.
      peer.send("kindKey 66 1\nkindKey 67 1");
      std::this_thread::sleep_for(s.timing.readLimit + 300ms);
    };
  });
  peer.send("kindTakeControl 0 0\nkindKey 65 1");
  ASSERT_TRUE(s.unlinked());
  EXPECT_EQ(s.emitted(), (std::vector<Event>{{kindKey, 65, 1}, {kindRelease}}));
  EXPECT_EQ(s.status(), statusDropped);
}

// Waking from sleep ends the link and cuts the pause, with a link up or
// not: the next dial comes at once, unless the wait after a pairing failure
// is in force.
TEST(Link, WakingFromSleepRedialsAtOnceButNotDuringTheWait) {
  {
    loopbackListener closed(false);
    session s;
    s.timing.pause = 60s;
    s.start(closed.port());
    const std::string refused = "无法连接 127.0.0.1 · 正在重试";
    ASSERT_TRUE(s.statusIs(refused));
    // Only the next pass's refused dial writes the text back.
    s.f.locked([&](engineAccess& a) { a.setStatus(statusCheckMac); });
    s.f.e.resumed();
    EXPECT_TRUE(s.statusIs(refused));
  }
  {
    peerProcess peer;
    linkedSession s(peer, {.pause = 60s});
    const auto before = s.current();
    s.f.e.resumed();
    EXPECT_TRUE(peer.waitFor("closed"));
    EXPECT_TRUE(peer.waitFor("paired"));
    EXPECT_TRUE(eventually([&] {
      const auto l = s.current();
      return l && l != before;
    }));
  }
  {
    peerProcess peer({"--code", otherCode});
    session s;
    s.timing.pause = 60s;
    s.start(peer.port());
    ASSERT_TRUE(peer.waitFor("accepted"));
    ASSERT_TRUE(s.statusIs(statusPairFailed));
    s.f.e.resumed();
    EXPECT_FALSE(peer.waitFor("accepted", quietSpell));
  }
}

TEST(Link, TheFirstHeartbeatCountsTowardsTheRoomOfTheQueue) {
  engineFixture f;
  const auto l = f.connect();
  ASSERT_TRUE(l->put(f.e.heartbeat()));
  f.locked([&](engineAccess& a) {
    for (size_t i = 1; i < link::room; ++i) ASSERT_TRUE(a.enqueue(Event{kindWheel, int32_t(i), 0}));
    EXPECT_FALSE(a.enqueue(Event{kindWheel, 0, 0}));
    EXPECT_EQ(a.peer(), nullptr);
    EXPECT_EQ(a.status(), statusDropped);
  });
  EXPECT_TRUE(l->done());
  EXPECT_EQ(f.closes, 1);
}

// ---- A frozen program ------------------------------------------------------------------

// The headless program dialling the peer, both on a loopback address of this
// run's own at the real port, the settings in a folder of their own.
struct headlessRun {
  explicit headlessRun(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / ("quillmere-" + name + "-" + std::to_string(::getpid()))),
        address(ownLoopbackAddress()),
        peer({"--listen", address, "--port", std::to_string(peerPort)}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(peer.port(), peerPort);
    const std::filesystem::path file = dir / "settings.json";
    std::ofstream(file) << R"({"Host":")" << address << R"(","Secret":")" << code << R"(","Swap":false})";
    program.emplace(std::vector<std::string>{QUILLMERE_NATIVE, "--config", file.string(), "--seconds", "120"});
  }
  ~headlessRun() { std::filesystem::remove_all(dir); }

  const std::filesystem::path dir;
  const std::string address;
  peerProcess peer;
  std::optional<childProcess> program;
};

// The headless program stopped (SIGSTOP) for 4 s while the peer streams
// numbered input into its socket, then resumed: nothing the peer sent before
// the resume is replayed, the link ends with one release of everything, and
// the next link follows.
TEST(Freeze, InputThatWaitedOutAStoppedProgramIsNeverReplayed) {
  headlessRun run("freeze");
  peerProcess& peer = run.peer;
  childProcess& program = *run.program;
  ASSERT_TRUE(peer.waitFor("paired"));

  // The n of a printed "inject kindMove n 0", if the line is one.
  const auto moveNumber = [](const std::string& line) -> std::optional<int> {
    int n = 0;
    if (std::sscanf(line.c_str(), "inject kindMove %d 0", &n) != 1) return std::nullopt;
    return n;
  };
  const auto streamed = [&]() -> int {
    peer.send("stream 0");
    const auto line = peer.waitFor("streamed ");
    return line ? std::stoi(line->substr(9)) : -1;
  };
  int lastMove = -1;
  const auto replayedUpTo = [&](int n) {
    while (lastMove < n) {
      const auto line = program.line(patience);
      if (!line) return false;
      lastMove = moveNumber(*line).value_or(lastMove);
    }
    return true;
  };
  // Replayed as it comes; stopped and seen through to its last frame, so
  // that nothing waits in the program when it stops.
  peer.send("stream 10");
  ASSERT_TRUE(replayedUpTo(20));
  const int before = streamed();
  ASSERT_TRUE(replayedUpTo(before - 1));
  ASSERT_TRUE(program.waitFor("inject kindKey " + std::to_string(65 + (before - 1) % 26) + " 0"));

  program.signal(SIGSTOP);
  peer.send("stream 10");
  std::this_thread::sleep_for(4s);  // the freeze
  const int sentFrozen = streamed();
  ASSERT_GT(sentFrozen, before);
  const auto resumed = steady_clock::now();
  program.signal(SIGCONT);
  peer.send("stream 10");

  std::vector<std::string> seen;
  std::optional<steady_clock::duration> ended, relinked;
  std::optional<int> next;
  // Up to the first move replayed after the resume and the next link's status.
  while (!next || (ended && !relinked)) {
    const auto line = program.line(patience);
    ASSERT_TRUE(line) << "the link never came back";
    if (line->starts_with("inject ")) seen.push_back(*line);
    if (*line == "inject kindRelease 0 0" && !ended) ended = steady_clock::now() - resumed;
    if (ended && !relinked && (line->starts_with("status 1 ") || line->starts_with("status 3 ")))
      relinked = steady_clock::now() - resumed;
    if (!next) next = moveNumber(*line);
  }
  ASSERT_TRUE(ended) << "the link stood; replayed: " << seen.front();
  EXPECT_EQ(seen.front(), "inject kindRelease 0 0") << "input replayed after the resume: " << seen.front();
  EXPECT_EQ(std::ranges::count(seen, "inject kindRelease 0 0"), 1);
  EXPECT_GE(*next, sentFrozen) << "a move sent before the resume was replayed";
  std::printf("resume to the link's end %.0f ms, to the next link %.0f ms\n",
              std::chrono::duration<double, std::milli>(*ended).count(),
              std::chrono::duration<double, std::milli>(*relinked).count());
  program.signal(SIGTERM);
  EXPECT_EQ(program.exitCode(), 0);
}

// The headless program's exit lets the peer go before the link closes, as
// the window's does: while receiving, kindStopSending comes before the close.
TEST(Exit, TheHeadlessProgramStopsThePeerBeforeTheLinkCloses) {
  headlessRun run("exit");
  peerProcess& peer = run.peer;
  childProcess& program = *run.program;
  ASSERT_TRUE(peer.waitFor("paired"));
  peer.send("kindTakeControl 0 0");
  ASSERT_TRUE(program.waitFor("status 3 "));
  program.signal(SIGTERM);
  std::vector<Event> frames;
  bool closed = false;
  while (auto line = peer.line(patience)) {
    if ((closed = *line == "closed")) break;
    if (auto ev = frameOf(*line); ev && ev->Kind != kindHeartbeat) frames.push_back(*ev);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(frames, (std::vector<Event>{Event{kindStopSending}}));
  EXPECT_EQ(program.exitCode(), 0);
}

// ---- The timing as shipped ---------------------------------------------------------------
//
// The program always runs with linkTiming's defaults; these tests take them
// as they are (only the port moves). The short limits run on the real clock,
// with bounds loose enough for a loaded machine: they check behaviour, not
// speed. The long ones run on the test clock. The values themselves are
// pinned with the other shipped constants in constants_test.cpp.

// Frames the peer reports with the milliseconds since its link started.
struct stampedFrame {
  Event ev;
  long long ms;
};

std::optional<stampedFrame> nextStampedFrame(peerProcess& peer) {
  while (auto l = peer.line(patience)) {
    const auto ev = frameOf(*l);
    if (!ev) continue;
    long long ms = 0;
    std::sscanf(l->c_str() + l->rfind(' '), "%lld", &ms);
    return stampedFrame{*ev, ms};
  }
  return std::nullopt;
}

TEST(ShippedTiming, HeartbeatsGoOutEvery350Milliseconds) {
  peerProcess peer;
  linkedSession s(peer, linkTiming{});
  std::vector<long long> at;
  while (at.size() < 10) {
    const auto f = nextStampedFrame(peer);
    ASSERT_TRUE(f);
    if (f->ev.Kind == kindHeartbeat) at.push_back(f->ms);
  }
  std::vector<long long> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  // The first one is queued at the start; the ticks follow.
  EXPECT_LT(*std::max_element(gaps.begin(), gaps.end()), 1000) << "a gap the peer would not wait out";
  std::sort(gaps.begin(), gaps.end());
  EXPECT_GE(gaps[gaps.size() / 2], 250);
  EXPECT_LE(gaps[gaps.size() / 2], 500);
}

TEST(ShippedTiming, AQueuedEventLeavesAtOnceNotAtTheNextHeartbeat) {
  peerProcess peer;
  linkedSession s(peer, linkTiming{});
  std::vector<milliseconds> delays;
  for (int32_t i = 0; i < 5; ++i) {
    // Queued just after a heartbeat: the next tick is about 350 ms away.
    for (std::optional<Event> f; !f || f->Kind != kindHeartbeat;) ASSERT_TRUE(f = nextFrame(peer));
    const auto queued = steady_clock::now();
    s.f.locked([&](engineAccess& a) { ASSERT_TRUE(a.enqueue(Event{kindWheel, i, 0})); });
    std::optional<Event> f;
    while (!f || f->Kind == kindHeartbeat) ASSERT_TRUE(f = nextFrame(peer));
    EXPECT_EQ(*f, (Event{kindWheel, i, 0}));
    delays.push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - queued));
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[delays.size() / 2], 150ms);
}

TEST(ShippedTiming, ASilentPeerIsDroppedAfterTheReadLimitAndNotLongAfter) {
  peerProcess peer({"--no-heartbeat"});
  session s;
  s.timing = {};
  // The read limit starts after the start: the time from here is at least it.
  const auto start = steady_clock::now();
  s.start(peer.port());
  ASSERT_TRUE(s.linked());
  ASSERT_TRUE(s.unlinked());
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, 1800ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(s.status(), statusDropped);
}

TEST(ShippedTiming, ALostLinkIsRedialledNoSoonerThanThePause) {
  peerProcess peer;
  linkedSession s(peer, linkTiming{});
  const auto closing = steady_clock::now();
  peer.send("close");
  ASSERT_TRUE(peer.waitFor("accepted"));
  const auto took = steady_clock::now() - closing;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
}

TEST(ShippedTiming, ADialNobodyAnswersGivesUpAtTheDialLimit) {
  // A listener that never accepts, with its queue filled: further dials get
  // no answer.
  loopbackListener l(true, 0);
  std::vector<std::shared_ptr<tcpConn>> fillers;
  for (;;) {
    auto c = tcpConn::dial("127.0.0.1", l.port(), 300ms);
    if (!c) break;
    fillers.push_back(*c);
    ASSERT_LT(fillers.size(), 8u) << "the listen queue never filled";
  }
  session s;
  s.timing = {};
  const auto start = steady_clock::now();
  s.start(l.port());
  ASSERT_TRUE(s.statusIs("无法连接 127.0.0.1 · 正在重试"));
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
}

// A connection that notes the deadlines it is given and fails the TLS
// handshake at once.
class deadlineNotes : public tcpConn {
 public:
  timePoint readDeadline{}, writeDeadline{};  // the first ones set
  void setReadDeadline(timePoint t) override {
    if (readDeadline == timePoint{}) readDeadline = t;
  }
  void setWriteDeadline(timePoint t) override {
    if (writeDeadline == timePoint{}) writeDeadline = t;
  }
  result<> readFull(uint8_t*, size_t) override { return fail("unused"); }
  result<> write(const uint8_t*, size_t) override { return fail("unused"); }
  void close() override {}
  result<> startTls(std::string_view) override { return fail("handshake failed"); }
  std::string_view alpnSelected() const override { return {}; }
  result<std::array<uint8_t, 32>> exporter(std::string_view) override { return fail("unused"); }
};

TEST(ShippedTiming, TheWholePairingIsGivenFourSeconds) {
  engineFixture f;
  auto conn = std::make_shared<deadlineNotes>();
  const auto before = steady_clock::now();
  connectionManager(f.e, linkTiming{}).run(conn, settings());
  const auto after = steady_clock::now();
  for (timePoint t : {conn->readDeadline, conn->writeDeadline}) {
    EXPECT_GE(t, before + 4s);
    EXPECT_LE(t, after + 4s);
  }
}

TEST(ShippedTiming, APairingFailureWaitsOneMinuteAndTheFifthLocksOutForOne) {
  using std::chrono::minutes;
  peerProcess peer({"--code", otherCode});
  session s;
  s.timing = {};
  s.start(peer.port());
  // Longer than a pause: a pass would have dialled by then.
  constexpr milliseconds noDial = 2s;
  for (int failure = 1; failure <= 5; ++failure) {
    SCOPED_TRACE(failure);
    ASSERT_TRUE(peer.waitFor("accepted"));
    // Counted: the next attempt waits one minute of the test clock.
    ASSERT_TRUE(eventually([&] {
      return s.f.locked(
          [&](engineAccess& a) { return a.limit().until == s.f.clock.now + minutes(1); });
    }));
    EXPECT_EQ(s.status(), failure < 5 ? statusPairFailed : statusLockedOut);
    if (failure == 1 || failure == 5) {
      s.advance(minutes(1) - 1ms);
      EXPECT_FALSE(peer.waitFor("accepted", noDial));
      s.advance(1ms);
    } else {
      s.advance(minutes(1));
    }
  }
  ASSERT_TRUE(peer.waitFor("accepted"));
  EXPECT_TRUE(s.statusIs(statusPairFailed));
}

}  // namespace
}  // namespace quillmere::test_support

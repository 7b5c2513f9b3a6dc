// The connection manager: one pass dials, pairs and, on success, runs the
// link's reader on this thread beside a writer thread. The engine lock is
// held only for the short decisions between network steps, never across I/O.
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/network.h"
#include "pairing/pairing.h"

namespace quillmere {
namespace {

using std::chrono::steady_clock;

// Waits out `d`, or less when a stop is requested.
void pause(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

std::string unreachableText(const std::string& host) {
  std::string text = statusUnreachable;
  text.replace(text.find("%s"), 2, host);
  return text;
}

// Sends one frame in one write. False when the connection failed.
bool send(tcpConn& conn, const Event& ev, frame& buf, const linkTiming& timing) {
  encode(ev, buf.data());
  conn.setWriteDeadline(steady_clock::now() + timing.writeLimit);
  return conn.write(buf.data(), buf.size()).has_value();
}

// Sends the link's queued events and a heartbeat on every tick until the link
// is given up or a write fails. A due tick and a waiting event take turns, so
// a full queue cannot hold back heartbeats nor the reverse; `done` is looked
// at before either. Missed ticks merge into one pending tick.
void writer(engine& e, link& l, tcpConn& conn, const linkTiming& timing) {
  frame buf;
  const auto period = timing.heartbeatPeriod;
  timePoint nextTick = steady_clock::now() + period;
  bool tickFirst = true;
  for (;;) {
    const timePoint now = steady_clock::now();
    const bool tickDue = now >= nextTick;
    Event ev;
    if (tickDue && tickFirst) {
      if (l.done()) break;
      nextTick += period * ((now - nextTick) / period + 1);
      ev = e.heartbeat();
      tickFirst = false;
    } else {
      const link::wake w = l.wait(tickDue ? now : nextTick, ev);
      if (w == link::wake::done) break;
      tickFirst = true;
      if (w == link::wake::deadline) continue;
    }
    if (!send(conn, ev, buf, timing)) break;
  }
  conn.close();
}

// Counts a pairing failure made with `cfg`, unless the settings changed or a
// link came up meanwhile. Every counted failure holds the next attempt back
// by the lock-out time; every fifth in a row also shows the lock-out text.
void pairingFailed(engine& e, const Config& cfg, const linkTiming& timing) {
  std::lock_guard lock(e.mu);
  if (e.cfg != cfg || e.peer) return;
  const timePoint now = e.deps.now();
  e.limit.failed(now, timing.lockout);
  e.status = statusPairFailed;
  if (e.limit.blocked(now))
    e.status = statusLockedOut;
  else
    e.limit.until = now + timing.lockout;
}

// Makes `l` the current link when the attempt still stands: the engine is
// ready, no other link is current and the settings are those of the attempt.
bool accept(engine& e, const std::shared_ptr<link>& l, const Config& cfg) {
  std::lock_guard lock(e.mu);
  if (e.peer || !e.ready || e.cfg != cfg) return false;
  e.limit = {};
  e.peer = l;
  return true;
}

// Gives the link up unless something else already has.
void dropIfCurrent(engine& e, const link& l) {
  std::lock_guard lock(e.mu);
  if (e.peer.get() == &l) e.drop();
}

void reader(engine& e, const std::shared_ptr<link>& l, tcpConn& conn, const linkTiming& timing) {
  frame buf;
  for (;;) {
    conn.setReadDeadline(steady_clock::now() + timing.readLimit);
    if (!conn.readFull(buf.data(), buf.size())) return;
    if (!e.receive(l.get(), decode(buf.data()))) return;
  }
}

// One pass of the connection loop: the checks, the dial and the attempt.
void pass(engine& e, const linkTiming& timing) {
  Config cfg;
  {
    std::lock_guard lock(e.mu);
    if (!canTry(e, e.deps.now())) return;
    cfg = e.cfg;
  }
  if (!valid(cfg.Secret) || !localOnly(cfg.Host)) return;
  auto conn = tcpConn::dial(ipv4Text(cfg.Host), timing.port, timing.dialLimit);
  if (!conn) {
    e.message(cfg, unreachableText(cfg.Host));
    return;
  }
  run(e, std::move(*conn), cfg, timing);
}

}  // namespace

bool canTry(engine& e, timePoint now) {
  if (e.limit.blocked(now)) return false;
  if (e.status == statusLockedOut) e.status = statusWaiting;
  return e.ready && !e.peer;
}

void run(engine& e, std::shared_ptr<tcpConn> conn, const Config& cfg, const linkTiming& timing) {
  if (auto paired = authenticate(*conn, cfg.Secret, timing.pairingLimit); !paired) {
    if (isPairingFailed(paired.error()))
      pairingFailed(e, cfg, timing);
    else
      e.message(cfg, statusCheckMac);
    conn->close();
    return;
  }

  auto l = std::make_shared<link>([conn] { conn->close(); });
  if (!accept(e, l, cfg)) {
    conn->close();
    return;
  }
  // From here on the link ends the same way whatever ends it: dropped unless
  // something else dropped it first, and the connection closed.
  const auto end = [&] {
    dropIfCurrent(e, *l);
    conn->close();
  };
  // Queued behind whatever producers put since the link became current; a
  // queue already full gives the link up as any producer would.
  if (!l->put(e.heartbeat())) return end();

  std::thread sender;
  try {
    sender = std::thread([&e, l, conn, &timing] { writer(e, *l, *conn, timing); });
  } catch (const std::system_error&) {
    return end();  // a link that cannot send is no link
  }
  reader(e, l, *conn, timing);
  end();
  // The drop above or an earlier one raised done, and the close ends any
  // write in progress, so the writer is on its way out.
  sender.join();
}

void network(engine& e, const linkTiming& timing, std::stop_token stop) {
  while (!stop.stop_requested()) {
    pass(e, timing);
    pause(timing.pause, stop);
  }
}

}  // namespace quillmere

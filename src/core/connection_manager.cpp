// The connection loop: one pass dials, pairs and, on success, runs the
// link's reader on this thread beside a writer thread. The engine lock is
// held only inside the engine's operations between network steps, never
// across I/O.
#include "core/connection_manager.h"

#include <system_error>
#include <thread>

#include "base/address.h"
#include "core/engine.h"
#include "pairing/exchange.h"

namespace quillmere {

namespace {

using std::chrono::steady_clock;

constexpr int retryFailures = 5;

// Sends one frame in one write. False when the connection failed.
bool sendFrame(tcpConn& conn, const Event& ev, frame& buf, const linkTiming& timing) {
  encode(ev, buf.data());
  conn.setWriteDeadline(steady_clock::now() + timing.writeLimit);
  return conn.write(buf.data(), buf.size()).has_value();
}

}  // namespace

void retryLimit::failed(timePoint now, std::chrono::milliseconds lockout) {
  if (++failures >= retryFailures) {
    until = now + lockout;
    failures = 0;
  }
}

const char* connectionManager::record::failed(timePoint now, std::chrono::milliseconds lockout) {
  limit.failed(now, lockout);
  if (limit.blocked(now)) return statusLockedOut;
  limit.until = now + lockout;
  return statusPairFailed;
}

void connectionManager::network(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const uint64_t seen = pass();
    engine_.pauseUnlessChanged(seen, timing_.pause, stop);
  }
}

uint64_t connectionManager::pass() {
  const attemptStart start = engine_.attemptSettings();
  const std::optional<Config>& cfg = start.settings;
  if (!cfg || !valid(cfg->Secret) || !localOnly(cfg->Host)) return start.changes;
  auto conn = tcpConn::dial(ipv4Text(cfg->Host), timing_.port, timing_.dialLimit);
  if (!conn)
    engine_.message(*cfg, unreachableStatus(cfg->Host));
  else
    run(std::move(*conn), *cfg);
  return start.changes;
}

void connectionManager::run(std::shared_ptr<tcpConn> conn, const Config& cfg) {
  if (auto paired = authenticate(*conn, cfg.Secret, timing_.pairingLimit); !paired) {
    if (isPairingFailed(paired.error()))
      engine_.pairingFailed(cfg, timing_.lockout);
    else
      engine_.message(cfg, statusCheckMac);
    conn->close();
    return;
  }

  auto l = std::make_shared<link>([conn] { conn->close(); });
  if (!engine_.accept(l, cfg)) {
    conn->close();
    return;
  }
  // From here on the link ends the same way whatever ends it: dropped unless
  // something else dropped it first, and the connection closed.
  const auto end = [&] {
    engine_.dropIfCurrent(*l);
    conn->close();
  };
  // Queued behind whatever producers put since the link became current; a
  // queue already full gives the link up as any producer would.
  if (!l->put(engine_.heartbeat())) return end();

  std::thread sender;
  try {
    sender = std::thread([this, l, conn] { writer(*l, *conn); });
  } catch (const std::system_error&) {
    return end();  // a link that cannot send is no link
  }
  reader(l, *conn);
  end();
  // The drop above or an earlier one raised done, and the close ends any
  // write in progress, so the writer is on its way out.
  sender.join();
}

// Sends the link's queued events and a heartbeat on every tick until the link
// is given up or a write fails. A due tick and a waiting event take turns, so
// a full queue cannot hold back heartbeats nor the reverse; `done` is looked
// at before either. Missed ticks merge into one pending tick.
void connectionManager::writer(link& l, tcpConn& conn) {
  frame buf;
  const auto period = timing_.heartbeatPeriod;
  timePoint nextTick = steady_clock::now() + period;
  bool tickFirst = true;
  for (;;) {
    const timePoint now = steady_clock::now();
    const bool tickDue = now >= nextTick;
    Event ev;
    if (tickDue && tickFirst) {
      if (l.done()) break;
      nextTick += period * ((now - nextTick) / period + 1);
      ev = engine_.heartbeat();
      tickFirst = false;
    } else {
      const link::wake w = l.wait(tickDue ? now : nextTick, ev);
      if (w == link::wake::done) break;
      tickFirst = true;
      if (w == link::wake::deadline) continue;
    }
    if (!sendFrame(conn, ev, buf, timing_)) break;
  }
  conn.close();
}

// Hands each frame to the engine until a read fails or a frame is refused.
// A frame completed more than the read limit after the one before (or after
// the reader began) waited out a freeze of this process, in the socket or
// inside TLS: the peer gave the link up long ago and its input is stale, so
// the link ends before the frame reaches the engine.
void connectionManager::reader(const std::shared_ptr<link>& l, tcpConn& conn) {
  frame buf;
  timePoint last = steady_clock::now();
  for (;;) {
    conn.setReadDeadline(steady_clock::now() + timing_.readLimit);
    if (!conn.readFull(buf.data(), buf.size())) return;
    const timePoint completed = steady_clock::now();
    if (completed - last > timing_.readLimit) return;
    last = completed;
    if (!engine_.receive(l.get(), decode(buf.data()))) return;
  }
}

}  // namespace quillmere

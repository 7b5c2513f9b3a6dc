// The connection loop: one pass dials, pairs and, on success, runs the
// link's reader on this thread beside a writer thread. The engine lock is
// held only inside the engine's operations between network steps, never
// across I/O.
#include <system_error>
#include <thread>

#include "core/network.h"
#include "pairing/exchange.h"

namespace quillmere {
namespace {

using std::chrono::steady_clock;

std::string unreachableText(const std::string& host) {
  std::string text = statusUnreachable;
  text.replace(text.find("%s"), 2, host);
  return text;
}

// Sends one frame in one write. False when the connection failed.
bool sendFrame(tcpConn& conn, const Event& ev, frame& buf, const linkTiming& timing) {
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
    if (!sendFrame(conn, ev, buf, timing)) break;
  }
  conn.close();
}

// Hands each frame to the engine until a read fails or a frame is refused.
// A frame completed more than the read limit after the one before (or after
// the reader began) waited out a freeze of this process, in the socket or
// inside TLS: the peer gave the link up long ago and its input is stale, so
// the link ends before the frame reaches the engine.
void reader(engine& e, const std::shared_ptr<link>& l, tcpConn& conn, const linkTiming& timing) {
  frame buf;
  timePoint last = steady_clock::now();
  for (;;) {
    conn.setReadDeadline(steady_clock::now() + timing.readLimit);
    if (!conn.readFull(buf.data(), buf.size())) return;
    const timePoint completed = steady_clock::now();
    if (completed - last > timing.readLimit) return;
    last = completed;
    if (!e.receive(l.get(), decode(buf.data()))) return;
  }
}

// One pass of the connection loop: the checks, the dial and the attempt.
// Returns the count of changes the pass started from.
uint64_t connectOnce(engine& e, const linkTiming& timing) {
  const attemptStart start = e.attemptSettings();
  const std::optional<Config>& cfg = start.settings;
  if (!cfg || !valid(cfg->Secret) || !localOnly(cfg->Host)) return start.changes;
  auto conn = tcpConn::dial(ipv4Text(cfg->Host), timing.port, timing.dialLimit);
  if (!conn)
    e.message(*cfg, unreachableText(cfg->Host));
  else
    run(e, std::move(*conn), *cfg, timing);
  return start.changes;
}

}  // namespace

void run(engine& e, std::shared_ptr<tcpConn> conn, const Config& cfg, const linkTiming& timing) {
  if (auto paired = authenticate(*conn, cfg.Secret, timing.pairingLimit); !paired) {
    if (isPairingFailed(paired.error()))
      e.pairingFailed(cfg, timing.lockout);
    else
      e.message(cfg, statusCheckMac);
    conn->close();
    return;
  }

  auto l = std::make_shared<link>([conn] { conn->close(); });
  if (!e.accept(l, cfg)) {
    conn->close();
    return;
  }
  // From here on the link ends the same way whatever ends it: dropped unless
  // something else dropped it first, and the connection closed.
  const auto end = [&] {
    e.dropIfCurrent(*l);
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
    const uint64_t seen = connectOnce(e, timing);
    e.pauseUnlessChanged(seen, timing.pause, stop);
  }
}

}  // namespace quillmere

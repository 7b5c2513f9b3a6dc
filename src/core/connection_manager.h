// The connection manager: the network task's sequence of passes (the checks,
// the dial, the pairing, the link's reader beside its writer, the pause) and
// what it keeps between passes. That record lives in the engine, under the
// engine lock, since the window's operations read and reset it too; the
// sequence reaches it only through the engine's operations between network
// steps, so the lock is never held across I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "base/event.h"
#include "core/settings.h"
#include "core/status.h"

namespace quillmere {

class engine;   // core/engine.h
class link;     // core/link.h
class tcpConn;  // pairing/connection.h

// The link timing; the program always runs with the defaults.
struct linkTiming {
  std::chrono::milliseconds pause{1500};
  std::chrono::milliseconds dialLimit{2000};
  std::chrono::milliseconds heartbeatPeriod{350};
  std::chrono::milliseconds writeLimit{1200};
  std::chrono::milliseconds readLimit{1800};
  std::chrono::milliseconds pairingLimit{4000};
  std::chrono::milliseconds lockout{60000};
  uint16_t port = peerPort;
};

// Pairing failures since the last reset and the time before which no attempt
// starts (a zero `until` is never in the future).
struct retryLimit {
  int failures = 0;
  timePoint until{};
  void failed(timePoint now, std::chrono::milliseconds lockout);  // linkTiming::lockout
  bool blocked(timePoint now) const { return now < until; }
};

class connectionManager {
 public:
  // What the manager keeps between passes, with its decisions: the pairing
  // failures and the lock-out they bring, and the count of changes
  // (readiness coming, settings saved, the machine woken) that ends the
  // pause between passes.
  struct record {
    retryLimit limit;
    uint64_t changes = 0;

    // A counted pairing failure at `now`: every one holds the next attempt
    // back by `lockout`, and every fifth in a row shows the lock-out text.
    // Returns the status to show.
    const char* failed(timePoint now, std::chrono::milliseconds lockout);
    // Whether `status` is the lock-out text of a lock-out that has run out,
    // so that the waiting text takes its place.
    bool lockoutOver(std::string_view status, timePoint now) const {
      return status == statusLockedOut && !limit.blocked(now);
    }
  };

  // Where a pass starts from: the settings copy when an attempt may start,
  // and the count of changes the record held.
  struct attemptStart {
    std::optional<Config> settings;
    uint64_t changes = 0;
  };

  connectionManager(engine& e, const linkTiming& timing) : engine_(e), timing_(timing) {}

  // The network task's body: passes, each followed by the pause. Returns
  // only once `stop` is requested (tests; the program passes a token that
  // never fires); the request also cuts the pause.
  void network(std::stop_token stop);
  // One attempt on a dialled connection with the settings copy; returns when
  // the attempt fails or the link it made ends, the connection closed.
  void run(std::shared_ptr<tcpConn> conn, const Config& cfg);

 private:
  // One pass: the checks, the dial and the attempt. Returns the count of
  // changes the pass started from.
  uint64_t pass();
  void writer(link& l, tcpConn& conn);
  void reader(const std::shared_ptr<link>& l, tcpConn& conn);

  engine& engine_;
  const linkTiming timing_;
};

}  // namespace quillmere

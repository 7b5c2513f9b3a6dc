// The network task: the connection loop's passes and the link loops. What
// they keep between passes is the engine's connectionManager
// (connection_manager.h), reached through the engine's operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/engine.h"

namespace quillmere {

class tcpConn;  // pairing/connection.h

constexpr uint16_t peerPort = 47829;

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

// One attempt on a dialled connection with the settings copy; closes it.
void run(engine& e, std::shared_ptr<tcpConn> conn, const Config& cfg, const linkTiming& timing);
// The network task's body. Returns only once `stop` is requested (tests; the
// program passes a token that never fires); the request also cuts the pause.
void network(engine& e, const linkTiming& timing, std::stop_token stop);

}  // namespace quillmere

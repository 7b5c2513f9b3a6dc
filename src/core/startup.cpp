// The start-up sequence. The records it makes live on this frame until the
// process ends, which happens here: the network task never returns, so
// nothing is torn down under it.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/connection_manager.h"
#include "core/startup.h"

namespace quillmere {

void startUp(const startUpSeams& seams) {
  injectionQueue injection;
  const std::unique_ptr<timers> timer = threadTimers();
  engine e(
      engineDeps{
          .emit = [&](const Event& ev) { injection.inject(ev, seams.wake); },
          .save = [&](const Config& cfg) { return save(seams.settings, cfg); },
          .timer = *timer,
          .closeLater = {},  // the engine's own: a short thread per dropped link
      },
      readConfig(seams.settings));
  connectionManager connections(e, linkTiming{});
  std::thread(&connectionManager::network, &connections, std::stop_token{}).detach();

  const int code = seams.frontEnd(e, injection);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace quillmere

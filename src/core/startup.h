// The start-up sequence: the process-wide records, the settings, the network
// task and the desktop shell.
#pragma once

#include <functional>

#include "core/engine.h"
#include "core/injection.h"
#include "core/settings.h"

namespace quillmere {

// What the platform hands the start-up sequence.
struct startUpSeams {
  settingsFile settings;       // read into the engine; configure writes it back
  std::function<void()> wake;  // an event waits in the injection queue; called under the engine lock
  // The program's front end (the desktop shell on Windows, the headless loop
  // here), run on the first thread once the network task is up; it enables
  // the engine when its input capture is in place and returns to end the
  // program.
  std::function<int(engine&, injectionQueue&)> frontEnd;
};
// Creates the process-wide records, reads the settings, starts the network
// task and runs the front end; then ends the process with its exit code
// without waiting for the network task.
[[noreturn]] void startUp(const startUpSeams& seams);

}  // namespace quillmere

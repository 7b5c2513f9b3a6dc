// The update conversation that the window drives: the result queue between
// the workers and the UI thread, and the update button's steps (its Windows
// dialogs live in update_windows).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/ring.h"
#include "update/package.h"
#include "update/record.h"

namespace quillmere {

// One message from an update worker; none of the three set means "no newer
// release".
struct updateResult {
  std::optional<upgrade> offer;
  std::optional<replacement> prepared;
  std::optional<error> err;
};

// Room for one result: workers wait while it is full, the UI thread never.
class updateQueue {
 public:
  void put(updateResult r) EXCLUDES(mu_);
  bool take(updateResult& r) EXCLUDES(mu_);

 private:
  mutex mu_;
  condition room_;
  ring<updateResult, 1> slot_ GUARDED_BY(mu_);
};

// The window's side of the conversation.
class updateWindow {
 public:
  virtual ~updateWindow() = default;
  // A box with Yes and No (No the default) when `ask`, else with OK; true
  // only for Yes.
  virtual bool dialog(const std::string& text, bool ask) = 0;
  virtual void caption(const std::string& text) = 0;  // the update button's text
  virtual void restoreControl() = 0;                  // the engine's action(true)
  virtual void quit() = 0;                            // ends this process for the new one
};

// The update button's conversation. UI thread only; at most one worker runs.
class updateFlow {
 public:
  updateFlow(updateWindow& window, updateDeps deps);
  void startCheck();
  void pollUpdate();  // on every timer tick
  bool busy() const { return busy_; }

 private:
  void startWorker(std::function<updateResult()> work);

  updateWindow& window_;
  updateDeps deps_;
  // Shared with the workers, which may outlive the flow at process exit.
  std::shared_ptr<updateQueue> results_ = std::make_shared<updateQueue>();
  bool busy_ = false;
};

}  // namespace quillmere

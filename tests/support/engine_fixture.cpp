#include "support/engine_fixture.h"

#include <gtest/gtest.h>

#include "edge/edge.h"

namespace quillmere::test_support {

timerId manualTimers::start(std::chrono::microseconds after, std::function<void(timerId)> action) {
  std::lock_guard lock(mu_);
  const timerId id = ++last_;
  due_[id] = clock_.now + after;
  actions_[id] = std::move(action);
  return id;
}

void manualTimers::stop(timerId id) {
  std::lock_guard lock(mu_);
  due_.erase(id);
}

void manualTimers::advance(std::chrono::microseconds d) {
  const timePoint end = clock_.now + d;
  for (;;) {
    std::function<void(timerId)> action;
    timerId id = 0;
    {
      std::lock_guard lock(mu_);
      auto next = due_.end();
      for (auto it = due_.begin(); it != due_.end(); ++it)
        if (it->second <= end && (next == due_.end() || it->second < next->second)) next = it;
      if (next == due_.end()) break;
      id = next->first;
      clock_.now = next->second;
      due_.erase(next);
      action = actions_[id];
    }
    action(id);
  }
  clock_.now = end;
}

void manualTimers::linkCurrent(bool current) {
  std::lock_guard lock(mu_);
  linkChanges_.push_back(current);
}

std::vector<bool> manualTimers::linkChanges() const {
  std::lock_guard lock(mu_);
  return linkChanges_;
}

bool manualTimers::pending(timerId id) const {
  std::lock_guard lock(mu_);
  return due_.contains(id);
}

size_t manualTimers::pendingCount() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

std::function<void(timerId)> manualTimers::action(timerId id) const {
  std::lock_guard lock(mu_);
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

engineFixture::engineFixture()
    : e(engineDeps{
          .emit =
              [this](const Event& ev) {
                emitted.push_back(ev);
                if (onEmit) onEmit(ev);
              },
          .save =
              [this](const Config& c) {
                saves.push_back(c);
                return saveResult;
              },
          .now = [this] { return clock.now; },
          .timer = timer,
          .closeLater =
              [this](std::shared_ptr<link> l) {
                closedLater.push_back(l);
                l->closeConnection();
              },
      }) {
  e.enable(true);
  e.resize(800, 600);
}

std::shared_ptr<link> engineFixture::connect() {
  auto l = std::make_shared<link>([this] { ++closes; });
  const Config settings = access().settings();
  if (!e.accept(l, settings)) ADD_FAILURE() << "the engine refused the link";
  return l;
}

std::shared_ptr<link> engineFixture::connect(int32_t side, screen remote) {
  auto l = connect();
  e.receive(l.get(), peerHeartbeat(-side, remote));
  return l;
}

bool engineFixture::deliver(const Event& ev) {
  link* current = locked([](engineAccess& a) { return a.peer().get(); });
  return e.receive(current, ev);
}

std::vector<Event> engineFixture::drain() {
  auto l = locked([](engineAccess& a) { return a.peer(); });
  return l ? test_support::drain(*l) : std::vector<Event>{};
}

Event peerHeartbeat(int32_t code, screen s) {
  return Event{kindHeartbeat, heartbeatMagic + code, int32_t(uint32_t(s.w) << 16 | uint32_t(s.h))};
}

}  // namespace quillmere::test_support

#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

Error CanceledError() { return Error("context canceled", Kind::Canceled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", Kind::DeadlineExceeded); }

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Kind why = Kind::Plain;
  std::optional<TimePoint> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> hooks;
  // Keeps the parent's hook alive while this context lives.
  HookRegistration parent_hook;

  void End(Kind k) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      why = k;
      run.swap(hooks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }

  bool IsDone() {
    std::unique_lock lock(mu);
    if (ended) return true;
    if (deadline && Clock::now() >= *deadline) {
      lock.unlock();
      End(Kind::DeadlineExceeded);
      return true;
    }
    return false;
  }
};

namespace {

// One thread serves every deadline: contexts are created per DevTools call, so a thread each would cost.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();  // never destroyed: contexts may outlive static destruction
    return *t;
  }
  void Add(TimePoint at, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lock(mu_);
      q_.emplace(at, std::move(s));
      start();
    }
    cv_.notify_one();
  }

 private:
  Timer() = default;
  // Started with the first deadline. When no thread can be had the next deadline tries
  // again; until then a context still reads as ended once its deadline has passed, only
  // its hooks (the kill of a child, say) wait.
  void start() {
    if (started_) return;
    try {
      thread_ = std::jthread([this] { Loop(); });
      started_ = true;
    } catch (const std::system_error&) {
    }
  }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      q_.erase(it);
      if (s) {
        lock.unlock();
        try {
          s->End(Kind::DeadlineExceeded);
        } catch (...) {
          // A hook that throws must not end the program from this thread.
        }
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<ContextState>> q_;
  bool started_ = false;
  std::jthread thread_;  // never joined: the Timer lives as long as the program
};

}  // namespace
}  // namespace detail

using detail::ContextState;

HookRegistration& HookRegistration::operator=(HookRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void HookRegistration::Release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->hooks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

Context::Context() : state_(Background().state_) {}

Context Context::Background() {
  static std::shared_ptr<ContextState> bg = std::make_shared<ContextState>();
  return Context(bg);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->deadline = parent.state_->deadline;
  std::weak_ptr<ContextState> weak = s;
  s->parent_hook = parent.OnDone([weak, p = parent.state_.get()] {
    if (auto c = weak.lock()) {
      Kind k = Kind::Canceled;
      {
        std::lock_guard lock(p->mu);
        k = p->why;
      }
      c->End(k);
    }
  });
  if (s->deadline) detail::Timer::Get().Add(*s->deadline, s);
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline) {
  Context c = WithCancel(parent);
  auto& s = c.state_;
  bool earlier = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->deadline || deadline < *s->deadline) {
      s->deadline = deadline;
      earlier = true;
    }
  }
  if (earlier) detail::Timer::Get().Add(deadline, s);
  return c;
}

void Context::Cancel() const {
  if (state_ == Background().state_) return;
  state_->End(Kind::Canceled);
}

bool Context::done() const { return state_->IsDone(); }

std::optional<Error> Context::err() const {
  if (!state_->IsDone()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->why == Kind::DeadlineExceeded ? DeadlineExceededError() : CanceledError();
}

std::optional<TimePoint> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Duration Context::remaining(Duration fallback) const {
  auto d = deadline();
  if (!d) return fallback;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

bool Context::WaitDone(Duration timeout) const {
  auto until = Clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  while (!state_->ended) {
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (Clock::now() >= limit) break;
    state_->cv.wait_until(lock, limit);
  }
  lock.unlock();
  return done();
}

void Context::WaitDone() const {
  while (!WaitDone(std::chrono::hours(24))) {
  }
}

Result<void> Context::Sleep(Duration d) const {
  if (WaitDone(d)) return std::unexpected(*err());
  return {};
}

HookRegistration Context::OnDone(std::function<void()> fn) const {
  if (state_ == Background().state_) return {};
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended) {
      id = state_->next_id++;
      state_->hooks.emplace(id, std::move(fn));
      return HookRegistration(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace base

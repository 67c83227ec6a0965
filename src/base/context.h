// Cancellation contexts: a tree of handles that end by cancellation or deadline.
// Every long operation takes one first; on-done hooks let a context kill a child process
// or close a socket the moment it ends, so nothing blocks without a way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

class Context;

// Keeps an on-done hook registered; unregisters it when destroyed.
class HookRegistration {
 public:
  HookRegistration() = default;
  HookRegistration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  HookRegistration(HookRegistration&& o) noexcept { *this = std::move(o); }
  HookRegistration& operator=(HookRegistration&& o) noexcept;
  HookRegistration(const HookRegistration&) = delete;
  HookRegistration& operator=(const HookRegistration&) = delete;
  ~HookRegistration() { Release(); }
  void Release();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();
  // Derived contexts end when their parent ends or when cancelled.
  static Context WithCancel(const Context& parent);
  // Ends at the earlier of `deadline` and the parent's deadline.
  static Context WithDeadline(const Context& parent, TimePoint deadline);
  static Context WithTimeout(const Context& parent, Duration d) { return WithDeadline(parent, Clock::now() + d); }

  Context();  // same as Background()

  // Cancel this context and all its descendants; no effect on the parent. Idempotent.
  void Cancel() const;

  bool done() const;
  // Why it ended: "context canceled" or "context deadline exceeded"; nullopt while running.
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const;
  // Time left until the deadline, or `fallback` without one.
  Duration remaining(Duration fallback) const;

  // Sleep for d unless the context ends first; returns the context's error in that case.
  Result<void> Sleep(Duration d) const;
  // Block until done or until `timeout` passes; true when done.
  bool WaitDone(Duration timeout) const;
  void WaitDone() const;

  // Run fn once when the context ends (at once, on this thread, if it already has).
  // The hook runs on the thread that ends the context, so keep it short and non-blocking.
  [[nodiscard]] HookRegistration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace base

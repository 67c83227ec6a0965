// Footage: visuals handed from filming to a frame loop that runs at the same time.
#include "engine/internal.h"

namespace engine {

Footage::Footage(size_t steps, size_t ahead) : ahead_(ahead < 1 ? 1 : ahead) { v_.reserve(steps); }

bool Footage::add(visual v) {
  std::unique_lock lock(mu_);
  // The frame loop reads published visuals without the lock: growing past the room made up
  // front would move them under its feet.
  if (v_.size() == v_.capacity()) return false;
  cv_.wait(lock, [&] { return left_ || ready_ - reached_ < ahead_; });
  v_.push_back(std::move(v));
  ++ready_;
  cv_.notify_all();
  return true;
}

void Footage::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::span<const visual> Footage::waitFor(size_t k, const std::atomic<bool>& stop) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ready_ > k || ended_ || stop.load(); });
  return {v_.data(), ready_};
}

void Footage::reached(size_t k, bool release) {
  std::vector<std::shared_ptr<const std::string>> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    if (k <= reached_) return;
    reached_ = std::min(k, ready_);
    // Only the frame loop reads screenshots, and filming never touches a published visual.
    for (; release && released_ < reached_; ++released_) dropped.push_back(std::move(v_[released_].img.png));
    cv_.notify_all();
  }
}

void Footage::leave() {
  std::lock_guard lock(mu_);
  left_ = true;
  cv_.notify_all();
}

}  // namespace engine

// Context: the deadline and cancellation flag that bound one piece of blocking outbound
// work (a fetch, a backend call). Copies share one state, so whoever holds a copy can
// cancel it; a derived context ends with its parent or at its own earlier deadline.
// Safe for concurrent use: cancel() from one thread while another thread polls done().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "app/base/error.h"

namespace kelvane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends by itself; only cancel() ends it.
  Context() : state_(std::make_shared<State>()) {}

  // A child that also ends after `timeout` from now (or with this context, if earlier).
  [[nodiscard]] Context withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }
  [[nodiscard]] Context withDeadline(Clock::time_point deadline) const {
    Context child;
    child.state_->parent = state_;
    child.state_->deadline = std::min(deadline, this->deadline());
    return child;
  }

  // Ends this context and every context derived from it.
  void cancel() const { state_->cancelled.store(true, std::memory_order_relaxed); }

  [[nodiscard]] bool cancelled() const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load(std::memory_order_relaxed)) return true;
    }
    return false;
  }
  // The earliest deadline along the chain; Clock::time_point::max() when there is none.
  [[nodiscard]] Clock::time_point deadline() const { return state_->deadline; }
  [[nodiscard]] bool expired() const { return Clock::now() >= deadline(); }
  [[nodiscard]] bool done() const { return cancelled() || expired(); }

  // Why the context ended, or nothing while it runs.
  [[nodiscard]] std::optional<Error> err() const {
    if (cancelled()) return Error{ErrorKind::cancelled, "pedido cancelado", {}};
    if (expired()) return Error{ErrorKind::upstream, "tempo limite esgotado", {}};
    return std::nullopt;
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    Clock::time_point deadline = Clock::time_point::max();
    std::shared_ptr<const State> parent;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvane

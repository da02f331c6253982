// Clock: where the current time comes from, so tests can control it.
// Implementations are safe for concurrent use. The store, the managers and the
// service take a `const Clock&` owned by whoever built them (the entry point or a test).
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds.
  [[nodiscard]] virtual std::int64_t nowMillis() const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t nowMillis() const override;
};

// A clock that moves only when told; for tests and the test harness.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start = 1'700'000'000'000) : now_(start) {}
  [[nodiscard]] std::int64_t nowMillis() const override { return now_.load(); }
  void set(std::int64_t millis) { now_.store(millis); }
  void advance(std::int64_t millis) { now_.fetch_add(millis); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace kelvane

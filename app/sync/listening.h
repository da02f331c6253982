// The progress manager: the owner of this desktop's listening exchange with the account.
// Its mutex `mu` is the first lock of the product's order (progress manager, pairing
// manager, store); the routes that change listening state hold it around their store
// change. Safe for concurrent use through `mu`.
#pragma once

#include <mutex>
#include <string>

namespace kelvane {

class Store;

class ProgressManager {
 public:
  explicit ProgressManager(Store& store) : store_(store) {}
  ProgressManager(const ProgressManager&) = delete;
  ProgressManager& operator=(const ProgressManager&) = delete;

  [[nodiscard]] Store& store() const { return store_; }

  std::mutex mu;
  // guarded by mu
  std::string active;  // entry key of the episode playing on this desktop; "" for none

 private:
  // constant after construction
  Store& store_;
};

}  // namespace kelvane

// Counts the library's writes, so that readers can tell an unchanged library from a changed
// one without copying it: every change of the store ends in one write of library.json
// through the writer given to loadStore. Safe for concurrent use; must outlive that store.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/library/model.h"

namespace kelvane {

class LibraryChanges {
 public:
  // A writer for loadStore: `inner` (platform::writeFileAtomic when empty), counted. Every
  // attempt counts, failed ones too: a failed save may follow an in-memory change.
  [[nodiscard]] FileWriter writer(FileWriter inner = {});
  [[nodiscard]] std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace kelvane

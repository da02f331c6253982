/*
 * Wraps a library writer so that each attempt to save adds one to a shared counter, after the
 * inner writer has returned and whatever its status.
 */
#include "app/service/library_changes.h"

#include "platform/platform.h"

namespace kelvane {

FileWriter LibraryChanges::writer(FileWriter inner) {
  if (!inner) inner = platform::writeFileAtomic;
  return [this, inner = std::move(inner)](const std::filesystem::path& target, std::string_view data,
                                          std::string_view tempStem) {
    Status result = inner(target, data, tempStem);
    count_.fetch_add(1, std::memory_order_acq_rel);
    return result;
  };
}

}  // namespace kelvane

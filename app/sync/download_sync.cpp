#include "app/sync/download_sync.h"

#include <string>
#include <utility>
#include <vector>

#include "app/library/model.h"

namespace kelvane {

Status clearSharedDownloads(Store& store) {
  return store.mutate([](State& state) -> Status {
    state.downloadIdentity = 0;
    // Only the marked entries are written (a write makes an entry the change's to save).
    std::vector<std::string> marked;
    for (const auto& [key, entry] : std::as_const(state.entries)) {
      if (entry.sharedDownload) marked.push_back(key);
    }
    for (const auto& key : marked) state.entries[key].sharedDownload = false;
    return {};
  });
}

}  // namespace kelvane

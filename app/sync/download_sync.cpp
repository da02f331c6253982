#include "app/sync/download_sync.h"

#include "app/library/model.h"

namespace kelvane {

Status clearSharedDownloads(Store& store) {
  return store.mutate([](State& state) -> Status {
    state.downloadIdentity = 0;
    for (auto& [key, entry] : state.entries) entry.sharedDownload = false;
    return {};
  });
}

}  // namespace kelvane

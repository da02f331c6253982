// The subscription refresh: every subscribed feed is read again, its podcast record and
// newest episode date are stored, and new episodes are queued for download where automatic
// downloads apply. Runs on the caller's thread, one feed after another; safe for concurrent
// use with other changes of the store (each feed's update is one transactional change).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app/base/context.h"
#include "app/base/error.h"

namespace kelvane {

class Fetcher;
class Store;

inline constexpr int kAutoDownloadsPerFeed = 10;

struct RefreshCounts {
  int updated = 0;    // feeds read successfully
  int total = 0;      // subscriptions when the call started
  int downloads = 0;  // automatic downloads started
};
// {"updated", "total", "downloads"}
void to_json(nlohmann::ordered_json& j, const RefreshCounts& v);

// Queues the download of an entry by its key (startDownload in the product).
using DownloadStarter = std::function<Status(const std::string& key)>;

// Refreshes every subscription in the store's order; stops early, keeping what was done,
// when `ctx` ends. A feed that cannot be read is skipped; so is an episode whose entry or
// download cannot be started.
[[nodiscard]] RefreshCounts refreshSubscriptions(Store& store, const Fetcher& fetch, const Context& ctx,
                                                 const DownloadStarter& startDownload);

}  // namespace kelvane

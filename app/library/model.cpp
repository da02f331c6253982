#include "app/library/model.h"

namespace kelvane {

void to_json(nlohmann::ordered_json&, const EpisodeChapter&) {}
void to_json(nlohmann::ordered_json&, const Podcast&) {}
void to_json(nlohmann::ordered_json&, const Episode&) {}
void to_json(nlohmann::ordered_json&, const Entry&) {}
void to_json(nlohmann::ordered_json&, const Preferences&) {}
void to_json(nlohmann::ordered_json&, const CatalogEvent&) {}
void to_json(nlohmann::ordered_json&, const PrefJournal&) {}
void to_json(nlohmann::ordered_json&, const State&) {}
void from_json(const nlohmann::json&, EpisodeChapter&) {}
void from_json(const nlohmann::json&, Podcast&) {}
void from_json(const nlohmann::json&, Episode&) {}
void from_json(const nlohmann::json&, Entry&) {}
void from_json(const nlohmann::json&, Preferences&) {}
void from_json(const nlohmann::json&, CatalogEvent&) {}
void from_json(const nlohmann::json&, PrefJournal&) {}
void from_json(const nlohmann::json&, State&) {}
std::string encodeState(const State&) { return {}; }
Status decodeState(std::string_view, State&) { return {}; }
std::string key(std::string_view) { return {}; }
bool validKey(std::string_view) { return false; }
Status validatePodcast(const Podcast&) { return {}; }
Status validateEntry(const Podcast&, const Episode&) { return {}; }
std::pair<Entry, std::string> touch(const State&, const Podcast&, const Episode&, std::int64_t) {
  return {};
}
Status setDownloaded(State&, std::string_view) { return {}; }

Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path& dir, const Clock& clock,
                                         FileWriter writer) {
  return std::unique_ptr<Store>(new Store(dir, clock, std::move(writer), State{}));
}
Store::Store(std::filesystem::path dir, const Clock& clock, FileWriter writer, State state)
    : dir_(std::move(dir)), clock_(clock), writer_(std::move(writer)), state_(std::move(state)) {}
std::filesystem::path Store::mediaPath(std::string_view key) const {
  return dir_ / "audio" / (std::string(key) + ".media");
}
State Store::snapshot() const {
  std::lock_guard lock(mu);
  return state_;
}
Status Store::mutate(const Action&) { return {}; }
Result<std::string> Store::upsert(const Podcast&, const Episode&, std::string_view, bool) {
  return std::string();
}
Status Store::progress(std::string_view, double, double, bool) { return {}; }
void Store::cleanupCompleted(std::string_view) {}
Status Store::removeDownload(std::string_view) { return {}; }
Status Store::setDownloaded(std::string_view) { return {}; }
Status Store::dismissEpisode(std::string_view) { return {}; }
std::vector<Podcast> Store::sortedSubscriptions() const { return {}; }
Status Store::saveLocked() { return {}; }
Status Store::deleteMediaLocked(std::string_view) { return {}; }

}  // namespace kelvane

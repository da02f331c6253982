#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include "app/base/json_text.h"
#include "app/base/unicode_case.h"
#include "app/library/model.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 31> kLanguages = {
    "system", "pt-PT", "zh-Hans", "ar", "bg", "bn", "cs", "da", "de", "el", "en",
    "es",     "et",    "fi",      "fr", "ga", "hi", "hr", "hu", "id", "it", "lt",
    "lv",     "mt",    "nl",      "pl", "ro", "sk", "sl", "sv", "ur"};

bool knownLanguage(std::string_view language) {
  return std::find(kLanguages.begin(), kLanguages.end(), language) != kLanguages.end();
}

bool inRange(double value) { return std::isfinite(value) && value >= 0 && value <= 604800; }

// Lower case for ordering titles: ASCII, Latin-1 (À to Þ), Greek and Cyrillic capitals; other
// text is kept as it is. Covers the scripts of the interface's languages that have case.
// Titles compare by their full Unicode lower-case forms, byte by byte (code point order),
// as the pages compare them (app.js, `titleOrder`).
std::string lowerForSort(std::string_view text) { return lowerUnicode(text); }

// True for an entry whose media file should not be kept.
bool finished(const Entry& entry) {
  return entry.dismissed || (entry.completed && !entry.favorite);
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> readIfExists(const fs::path& path) {
  const std::string name = path.filename().string();
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (ec) return systemError("open " + name, ec.value());
  if (status.type() == fs::file_type::directory) return systemError("read " + name, EISDIR);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return systemError("open " + name, errno != 0 ? errno : EIO);
  std::string text;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad() || !in.eof()) return systemError("read " + name, errno != 0 ? errno : EIO);
  return std::optional<std::string>(std::move(text));
}

bool nonEmptyRegularFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// Removes `path`; a file already gone is success.
Status removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return systemError("remove " + path.filename().string(), ec.value());
  }
  return {};
}

using EncodedEntries = std::map<std::string, std::shared_ptr<const std::string>, std::less<>>;

// One entry as it stands inside library.json: `    "key": {...}`, indented for its depth.
std::shared_ptr<const std::string> encodeEntry(const std::string& entryKey, const Entry& entry) {
  const std::string body = encodeJSON(nlohmann::ordered_json(entry), 2);
  std::string out = "    " + encodeJSON(nlohmann::ordered_json(entryKey)) + ": ";
  out.reserve(out.size() + body.size() + body.size() / 8);
  // The encoder escapes newlines inside strings, so every newline starts a line.
  std::size_t from = 0;
  for (std::size_t nl; (nl = body.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.append(body, from, nl + 1 - from);
    out += "    ";
  }
  out.append(body, from);
  return std::make_shared<const std::string>(std::move(out));
}

// Holds a state's entries aside for a scope, so the rest (small) can be handled whole.
class EntriesAside {
 public:
  explicit EntriesAside(State& state) : state_(state) { held_.swap(state_.entries); }
  ~EntriesAside() { held_.swap(state_.entries); }
  EntriesAside(const EntriesAside&) = delete;
  EntriesAside& operator=(const EntriesAside&) = delete;

 private:
  State& state_;
  std::map<std::string, Entry> held_;
};

// Makes `to` equal to `from`, copying only the entries that differ.
void copyChanged(State& to, State& from) {
  {
    EntriesAside toAside(to), fromAside(from);
    to = from;
  }
  auto& target = to.entries;
  auto at = target.begin();
  for (const auto& [k, entry] : from.entries) {
    while (at != target.end() && at->first < k) at = target.erase(at);
    if (at != target.end() && at->first == k) {
      if (!(at->second == entry)) at->second = entry;
      ++at;
    } else {
      at = std::next(target.emplace_hint(at, k, entry));
    }
  }
  target.erase(at, target.end());
}

// Exactly encodeState(state): the state without its entries is encoded whole, and the
// entries' texts are put in place of its empty entries object.
std::string assemble(State& state, const EncodedEntries& entries) {
  std::string shell;
  {
    EntriesAside aside(state);
    shell = encodeState(state);
  }
  if (entries.empty()) return shell;
  // Only top-level keys follow a newline and exactly two spaces.
  constexpr std::string_view kEmpty = "\n  \"entries\": {}";
  const std::size_t at = shell.find(kEmpty);
  if (at == std::string::npos) return encodeState(state);
  std::size_t size = shell.size() + 8;
  for (const auto& [k, text] : entries) size += text->size() + 2;
  std::string out;
  out.reserve(size);
  out.append(shell, 0, at + kEmpty.size() - 1);
  out += '\n';
  bool first = true;
  for (const auto& [k, text] : entries) {
    if (!first) out += ",\n";
    first = false;
    out += *text;
  }
  out += "\n  }";
  out.append(shell, at + kEmpty.size());
  return out;
}

}  // namespace

Result<std::unique_ptr<Store>> loadStore(const fs::path& dir, const Clock& clock,
                                         FileWriter writer) {
  if (auto made = platform::createPrivateFolder(dir / "audio"); !made) {
    return std::unexpected(made.error());
  }
  State state;
  auto text = readIfExists(dir / "library.json");
  if (!text) return std::unexpected(text.error());
  if (const std::optional<std::string>& body = *text; body) {
    // Cleared so that a file written before the key existed takes `order` below.
    state.settings.downloadOrder.clear();
    if (auto decoded = decodeState(*body, state); !decoded) {
      return invalid("biblioteca inválida: " + decoded.error().message);
    }
    if (state.schema != 1) return invalid("versão da biblioteca não suportada");
  }
  if (!knownLanguage(state.settings.language)) state.settings.language = "system";
  if (state.settings.downloadOrder.empty()) state.settings.downloadOrder = state.settings.order;

  if (!writer) writer = platform::writeFileAtomic;
  std::unique_ptr<Store> store(new Store(dir, clock, std::move(writer), std::move(state)));
  {
    std::lock_guard lock(store->mu);
    auto& entries = store->state_.entries;
    for (auto it = entries.begin(); it != entries.end();) {
      if (!validKey(it->first)) {
        it = entries.erase(it);
        continue;
      }
      Entry& entry = it->second;
      const fs::path media = store->mediaPath(it->first);
      entry.downloaded = nonEmptyRegularFile(media);
      if (entry.downloaded && finished(entry) && removeFile(media)) entry.downloaded = false;
      ++it;
    }
    store->backup_ = store->state_;
  }
  // Interrupted downloads.
  std::error_code ec;
  for (fs::directory_iterator it(dir / "audio", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".partial") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return store;
}

Store::Store(fs::path dir, const Clock& clock, FileWriter writer, State state)
    : dir_(std::move(dir)), clock_(clock), writer_(std::move(writer)), state_(std::move(state)) {}

std::optional<Entry> Store::entry(std::string_view key) const {
  std::lock_guard lock(mu);
  const auto it = state_.entries.find(std::string(key));
  if (it == state_.entries.end()) return std::nullopt;
  return it->second;
}

fs::path Store::mediaPath(std::string_view key) const {
  return dir_ / "audio" / (std::string(key) + ".media");
}

State Store::snapshot() const {
  std::lock_guard lock(mu);
  return state_;
}

Status Store::mutate(const Action& action) {
  std::lock_guard lock(mu);
  Status result;
  try {
    result = action(state_);
    if (result) result = saveLocked(&backup_);
  } catch (const std::exception& e) {
    result = internal(e.what());
  } catch (...) {
    result = internal("library change failed");
  }
  // Either way the two copies end equal again; only differing entries are copied.
  if (result) {
    copyChanged(backup_, state_);
  } else {
    copyChanged(state_, backup_);
  }
  return result;
}

Status Store::saveLocked(const State* before) {
  // Every save follows a change in memory; a failed one may too (it is put back after).
  revision_.fetch_add(1, std::memory_order_acq_rel);
  EncodedEntries encoded;
  for (const auto& [k, entry] : state_.entries) {
    auto unchanged = [&] {
      if (before == nullptr) return true;
      const auto old = before->entries.find(k);
      return old != before->entries.end() && old->second == entry;
    };
    std::shared_ptr<const std::string> text;
    if (const auto known = encodedEntries_.find(k); known != encodedEntries_.end() && unchanged()) {
      text = known->second;
    }
    encoded.emplace_hint(encoded.end(), k, text ? std::move(text) : encodeEntry(k, entry));
  }
  if (auto written = writer_(dir_ / "library.json", assemble(state_, encoded), "library");
      !written) {
    return written;
  }
  encodedEntries_ = std::move(encoded);
  return {};
}

Status Store::deleteMediaLocked(std::string_view key) { return removeFile(mediaPath(key)); }

Result<std::string> Store::upsert(const Podcast& podcast, const Episode& episode,
                                  std::string_view op, bool on) {
  if (auto valid = validateEntry(podcast, episode); !valid) return std::unexpected(valid.error());
  std::string entryKey;
  auto changed = mutate([&](State& state) -> Status {
    auto [entry, k] = touch(state, podcast, episode, clock_.nowMillis());
    if (op == "play") {
      state.last = k;
      entry.dismissed = false;
      if (entry.completed) {
        entry.completed = false;
        entry.position = 0;
      }
    } else if (op == "select") {
      state.last = k;
      entry.dismissed = false;
    } else if (op == "prepare") {
      entry.dismissed = false;
    } else if (op == "unheard") {
      entry.dismissed = false;
      entry.completed = false;
      entry.position = 0;
    } else if (op == "favorite") {
      entry.favorite = on;
    } else {
      return invalid("ação inválida");
    }
    state.entries.insert_or_assign(k, std::move(entry));
    entryKey = std::move(k);
    return {};
  });
  if (!changed) return std::unexpected(changed.error());
  if (op == "favorite" && !on) cleanupCompleted(entryKey);
  return entryKey;
}

Status Store::progress(std::string_view key, double position, double duration, bool done) {
  if (!validKey(key) || !inRange(position) || !inRange(duration)) {
    return invalid("posição inválida");
  }
  auto changed = mutate([&](State& state) -> Status {
    const auto it = state.entries.find(std::string(key));
    if (it == state.entries.end()) return invalid("episódio não encontrado");
    Entry& entry = it->second;
    if (entry.dismissed || (entry.completed && !done)) return {};
    entry.position = position;
    if (duration > 0) entry.duration = duration;
    entry.updated = clock_.nowMillis();
    if (done) {
      entry.completed = true;
      entry.position = 0;
    }
    return {};
  });
  if (!changed) return changed;
  if (done) cleanupCompleted(key);
  return {};
}

void Store::cleanupCompleted(std::string_view key) {
  std::lock_guard lock(mu);
  const auto it = state_.entries.find(std::string(key));
  if (it == state_.entries.end() || !it->second.downloaded || !finished(it->second)) return;
  if (!deleteMediaLocked(key)) return;
  // The file is gone whatever the save does, so memory keeps saying so.
  it->second.downloaded = false;
  if (const auto copy = backup_.entries.find(it->first); copy != backup_.entries.end()) {
    copy->second.downloaded = false;
  }
  encodedEntries_.erase(it->first);
  (void)saveLocked(nullptr);
}

Status Store::removeDownload(std::string_view key) {
  if (!validKey(key)) return invalid("episódio inválido");
  std::lock_guard lock(mu);
  const auto it = state_.entries.find(std::string(key));
  if (it == state_.entries.end()) return invalid("episódio não encontrado");
  if (auto removed = deleteMediaLocked(key); !removed) return removed;
  // The file is gone whatever the save does, so memory keeps saying so.
  it->second.downloaded = false;
  if (const auto copy = backup_.entries.find(it->first); copy != backup_.entries.end()) {
    copy->second.downloaded = false;
  }
  encodedEntries_.erase(it->first);
  return saveLocked(nullptr);
}

Status Store::setDownloaded(std::string_view key) {
  return mutate([&](State& state) { return kelvane::setDownloaded(state, key); });
}

Status Store::dismissEpisode(std::string_view key) {
  auto changed = mutate([&](State& state) -> Status {
    const auto it = state.entries.find(std::string(key));
    if (it == state.entries.end()) return invalid("episódio não encontrado");
    it->second.dismissed = true;
    it->second.downloadDismissed = true;
    it->second.position = 0;
    if (state.last == key) state.last.clear();
    return {};
  });
  if (!changed) return changed;
  (void)removeDownload(key);
  return {};
}

std::vector<Podcast> Store::sortedSubscriptions() const {
  std::vector<std::pair<std::string, Podcast>> keyed;
  {
    std::lock_guard lock(mu);
    keyed.reserve(state_.subscriptions.size());
    for (const auto& [feed, podcast] : state_.subscriptions) {
      keyed.emplace_back(lowerForSort(podcast.title), podcast);
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Podcast> out;
  out.reserve(keyed.size());
  for (auto& [lower, podcast] : keyed) out.push_back(std::move(podcast));
  return out;
}

}  // namespace kelvane

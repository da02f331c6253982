// The library: its records (podcasts, episodes, entries, settings, the whole `State`), their
// JSON form, the podcast and entry rules, and the `Store` that owns the state and library.json.
// Records are plain values. `Store` is safe for concurrent use: every read and write of its
// state happens under its one mutex `mu`; callers get copies (`snapshot`, whose entries are
// shared immutable values, copied on write) and change the state only through actions
// passed to `mutate`, which must not call the store again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/clock.h"
#include "app/base/error.h"
#include "app/library/entry_map.h"
#include "platform/platform.h"

namespace kelvane {

// --- records ---------------------------------------------------------------------------
// Field order below is the order of the keys in JSON. Every member has an initialiser so
// designated initialisers may name only some of them.

struct EpisodeChapter {
  double start = 0;  // seconds from the start
  std::string title{};

  bool operator==(const EpisodeChapter&) const = default;
};

// All four keys are always written.
struct Podcast {
  std::string title{};
  std::string feed{};  // identifies the podcast everywhere
  std::string artwork{};
  std::string author{};

  bool operator==(const Podcast&) const = default;
};

struct Episode {
  std::string id{};
  std::string title{};
  std::string url{};      // identifies the episode everywhere
  std::int64_t date = 0;  // Unix milliseconds
  std::string link{};
  std::int64_t duration = 0;               // whole seconds announced by the feed; 0 when unknown
  std::string description{};               // omitted when empty
  std::vector<EpisodeChapter> chapters{};  // omitted when empty
  std::string chaptersUrl{};               // omitted when empty

  bool operator==(const Episode&) const = default;
};

struct Entry {
  Podcast podcast{};
  Episode episode{};
  double position = 0;  // seconds
  double duration = 0;  // seconds, as best known (player or feed)
  bool favorite = false;
  bool completed = false;
  bool downloaded = false;         // "audio/" + key + ".media" exists
  bool sharedDownload = false;     // omitted when false
  bool downloadDismissed = false;  // omitted when false
  bool dismissed = false;          // omitted when false
  std::int64_t updated = 0;        // Unix milliseconds

  bool operator==(const Entry&) const = default;
};

struct Preferences {
  std::string language = "system";
  std::string theme = "system";
  std::string order = "oldest";
  std::string downloadOrder = "oldest";
  std::string country = "PT";
  std::vector<std::string> interests = {"História", "Ciência", "Tecnologia"};
  double speed = 1;
  bool autoDownload = true;
  bool onboarded = false;
  bool localScope = false;
  std::vector<std::string> localOverrides{};

  bool operator==(const Preferences&) const = default;
};

// A catalogue choice; in the library it is the record of an excluded episode.
struct CatalogEvent {
  std::string kind{};
  std::string id{};
  std::string value{};
  Podcast podcast{};
  std::optional<Episode> episode{};  // omitted when absent

  bool operator==(const CatalogEvent&) const = default;
};

// Settings synchronisation bookkeeping (key `preferenceSync`); always written.
struct PrefJournal {
  std::int64_t identity = 0;
  std::int64_t sequence = 0;
  std::map<std::string, std::int64_t> seen{};     // preference name -> last revision received
  std::map<std::string, std::int64_t> pending{};  // preference name -> sequence of latest change

  bool operator==(const PrefJournal&) const = default;
};

// A JSON value kept as the text it arrived in (a local extra): keys in their order, numbers
// as written. Always valid JSON. library.json holds it as a plain JSON value, as before.
struct RawJSON {
  std::string text;

  RawJSON() = default;
  explicit RawJSON(std::string json) : text(std::move(json)) {}
  explicit RawJSON(const char* json) : text(json) {}
  // The compact text of `value`.
  RawJSON(const nlohmann::json& value);  // NOLINT(google-explicit-constructor): a value is its text
  [[nodiscard]] nlohmann::json value() const;  // throws nlohmann's parse_error on bad text
  bool operator==(const RawJSON&) const = default;
};
void to_json(nlohmann::ordered_json& j, const RawJSON& v);
void from_json(const nlohmann::json& j, RawJSON& v);

// The content of library.json. Maps are std::map so their keys come out in byte order.
struct State {
  std::map<std::string, RawJSON> localExtras{};            // omitted when empty
  std::map<std::string, Podcast> excludedPodcasts{};       // feed -> podcast; omitted when empty
  std::map<std::string, CatalogEvent> excludedEpisodes{};  // url -> event; omitted when empty
  std::int64_t schema = 1;
  std::int64_t downloadIdentity = 0;  // omitted when 0
  PrefJournal preferenceSync{};
  std::map<std::string, Podcast> subscriptions{};  // feed -> podcast
  EntryMap entries{};                              // entry key -> entry (shared values)
  std::string last{};                              // entry key; "" for none
  Preferences settings{};
  std::map<std::string, std::string> orders{};  // feed -> "oldest" | "newest"
  std::map<std::string, std::int64_t> seen{};   // feed -> newest episode date known

  bool operator==(const State&) const = default;
};

// --- JSON form -------------------------------------------------------------------------
// Encoders write every key in the order above, with the omission rules above.
// Decoders work over the value given: keys missing keep their value, unknown keys are ignored,
// and a wrong type throws std::invalid_argument naming the key ("entries.<key>.position: ...").
// Use `decodeJSON` to get an Error instead of an exception.
void to_json(nlohmann::ordered_json& j, const EpisodeChapter& v);
void to_json(nlohmann::ordered_json& j, const Podcast& v);
void to_json(nlohmann::ordered_json& j, const Episode& v);
void to_json(nlohmann::ordered_json& j, const Entry& v);
void to_json(nlohmann::ordered_json& j, const Preferences& v);
void to_json(nlohmann::ordered_json& j, const CatalogEvent& v);
void to_json(nlohmann::ordered_json& j, const PrefJournal& v);
void to_json(nlohmann::ordered_json& j, const State& v);
void from_json(const nlohmann::json& j, EpisodeChapter& v);
void from_json(const nlohmann::json& j, Podcast& v);
void from_json(const nlohmann::json& j, Episode& v);
void from_json(const nlohmann::json& j, Entry& v);
void from_json(const nlohmann::json& j, Preferences& v);
void from_json(const nlohmann::json& j, CatalogEvent& v);
void from_json(const nlohmann::json& j, PrefJournal& v);
void from_json(const nlohmann::json& j, State& v);

// Decodes `j` over `out`; the error (kind invalid) carries the decoder's message.
template <class T>
[[nodiscard]] Status decodeJSON(const nlohmann::json& j, T& out) {
  try {
    from_json(j, out);
    return {};
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
}

// library.json's text: two spaces per level, no trailing newline, map keys in byte order,
// "<", ">", "&" escaped (the product's JSON encoder).
[[nodiscard]] std::string encodeState(const State& state);
// Parses `text` and decodes it over `out`; the error message is the parser's or decoder's.
// Nesting deeper than kMaxJSONDepth is an error.
[[nodiscard]] Status decodeState(std::string_view text, State& out);

// --- keys and rules --------------------------------------------------------------------

// Entry key of an episode address: lower-case hexadecimal SHA-256 of its bytes.
[[nodiscard]] std::string key(std::string_view url);
// Exactly 64 hexadecimal characters.
[[nodiscard]] bool validKey(std::string_view key);

// "podcast inválido" unless the feed is an https address, the trimmed title is not empty
// and the lengths are within limits.
[[nodiscard]] Status validatePodcast(const Podcast& podcast);
// The podcast rule, then "capítulos inválidos", "capítulo inválido", "episódio inválido".
[[nodiscard]] Status validateEntry(const Podcast& podcast, const Episode& episode);

// Refreshes the entry of `episode` (inside a change): the stored entry or a new one, with
// podcast and episode replaced, `updated` = now, and the feed's duration when none is known.
// The caller stores the returned entry under the returned key.
[[nodiscard]] std::pair<Entry, std::string> touch(const State& state, const Podcast& podcast,
                                                  const Episode& episode, std::int64_t now);

// The change that marks a finished download: "episódio não encontrado" for an unknown key,
// "download removido" when the user cancelled or removed it meanwhile.
[[nodiscard]] Status setDownloaded(State& state, std::string_view key);

// --- store -----------------------------------------------------------------------------

// library.json's text as the state in memory stands: the file that holds exactly this text,
// or else pieces in memory (the entries' texts are the store's own, shared, so holding one
// costs pointers). Immutable once made.
struct LibraryText {
  std::uint64_t revision = 0;  // the store's revision it was made at
  std::string head;            // up to the first entry (the whole text when there is none)
  std::vector<std::shared_ptr<const std::string>> entries;  // empty when `file` is set
  std::string tail;                                         // after the last entry
  // library.json opened right after the save that wrote exactly this text (or the load that
  // read it in the store's own form), for replies that send it from the system's file cache
  // without a copy; null when no file holds it (a file loaded in another form, a failed save,
  // or a system where an open file cannot be replaced).
  std::shared_ptr<const platform::ReadFile> file;

  [[nodiscard]] std::size_t size() const;
  // The pieces in order, with the separators between entries, appended to `out` (for a text
  // without a file).
  void appendPieces(std::vector<std::string_view>& out) const;
};

// Replaces a file whole; platform::writeFileAtomic in the product, a failing one in tests.
using FileWriter = std::function<Status(const std::filesystem::path& target, std::string_view data,
                                        std::string_view tempStem)>;

class Store;

// Loads (or starts) the library in `dir` and repairs it. Errors: the folder cannot be created,
// library.json cannot be read, "biblioteca inválida: " + decoder message, "versão da
// biblioteca não suportada". An empty `writer` means platform::writeFileAtomic.
[[nodiscard]] Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path& dir,
                                                       const Clock& clock, FileWriter writer = {});

class Store {
 public:
  using Action = std::function<Status(State&)>;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The data folder, and the media file of an entry: dir/"audio"/(key + ".media").
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path mediaPath(std::string_view key) const;
  [[nodiscard]] const Clock& clock() const { return clock_; }

  // A copy of the state that nothing the store does later changes; its entries are the
  // store's shared values (a write through the copy copies that entry first).
  [[nodiscard]] State snapshot() const;
  // The same, as one copy shared by every reader until the library changes: readers that
  // only look (the exchange's channels, say) pay for the copy once per change, not each, and
  // not even that while no reader holds a view across the change.
  [[nodiscard]] std::shared_ptr<const State> view() const;
  // Runs `look` on the state under the store's lock, without a copy: for a reader of a few
  // fields. `look` must not call the store.
  template <class Look>
  auto read(Look&& look) const {
    std::lock_guard lock(mu);
    return look(std::as_const(state_));
  }
  // Grows with every change of the state (each save attempt), so that a reader can tell an
  // unchanged library from a changed one without copying it. Read without the lock: a
  // snapshot taken after reading it is at least that new.
  [[nodiscard]] std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }
  // A copy of one entry, or nullopt; cheaper than a snapshot for a single lookup.
  [[nodiscard]] std::optional<Entry> entry(std::string_view key) const;
  // library.json's text for the state in memory now (what the next save writes, or the
  // last one wrote), sharing the store's pieces.
  [[nodiscard]] std::shared_ptr<const LibraryText> text() const;
  // Runs `action` on the state and saves it. When the action or the save fails, memory is
  // put back exactly as before and that error returned; the file is then untouched.
  [[nodiscard]] Status mutate(const Action& action);

  // User action on an entry: op "play", "select", "prepare", "unheard" or "favorite" (with
  // `on`); returns the entry key.
  [[nodiscard]] Result<std::string> upsert(const Podcast& podcast, const Episode& episode,
                                           std::string_view op, bool on);
  // Records a listening position; `done` marks the entry completed.
  [[nodiscard]] Status progress(std::string_view key, double position, double duration, bool done);
  // Deletes the media file of a downloaded entry that is dismissed, or completed and not a
  // favourite. Reports nothing.
  void cleanupCompleted(std::string_view key);
  // The same for every entry.
  void cleanupFinished();
  // Deletes an entry's media file and clears `downloaded`.
  [[nodiscard]] Status removeDownload(std::string_view key);
  // One change running setDownloaded(state, key).
  [[nodiscard]] Status setDownloaded(std::string_view key);
  // Removes an episode from the lists (and its media file).
  [[nodiscard]] Status dismissEpisode(std::string_view key);
  // Subscribed podcasts by lower-cased title, byte order.
  [[nodiscard]] std::vector<Podcast> sortedSubscriptions() const;

 private:
  friend Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path&, const Clock&,
                                                  FileWriter);
  Store(std::filesystem::path dir, const Clock& clock, FileWriter writer, State state);

  // Gives the entries `journal` touched their texts, writes the file from the pieces and
  // bumps the revision. The new text is published when the write succeeded, or always
  // with `keepOnFailure` (the memory change stands whatever the disk says).
  [[nodiscard]] Status saveLocked(const EntryMap::Journal& journal, bool keepOnFailure);
  // Puts the state back as it was before a change: `rest` is everything but the entries.
  void restoreLocked(State rest, EntryMap::Journal journal);
  // library.json's text before the first entry and after the last, for the state now.
  [[nodiscard]] std::pair<std::string, std::string> shellLocked();
  // library.json's content in pieces: memory texts, and ranges of the saved file.
  [[nodiscard]] std::vector<platform::WritePiece> piecesLocked(std::string_view head,
                                                               std::string_view tail) const;
  // Whether the texts may live in saved files: only the system's own writer is known to
  // write what the pieces say, and only where a kept file does not block the next save.
  [[nodiscard]] bool keepsSavedFiles() const;
  // At load: takes `file` (holding `text`) as the saved file when it is what the store
  // would write for the state as loaded, each entry's text then left in it.
  [[nodiscard]] bool adoptLoadedFileLocked(std::string_view text, std::string_view head,
                                           std::string_view tail,
                                           std::shared_ptr<const platform::ReadFile> file);
  // After a save: `file` holds every entry's text now, `headSize` bytes in. Returns the
  // bytes of the memory texts let go.
  std::uint64_t savedInLocked(std::shared_ptr<const platform::ReadFile> file, std::size_t headSize);
  // Every entry's text back in memory and no saved file: for a text that no file holds.
  void keepTextsInMemoryLocked();
  [[nodiscard]] std::shared_ptr<LibraryText> publishLocked(std::string head, std::string tail);
  // Deletes the media file; a file already gone counts as success.
  [[nodiscard]] Status deleteMediaLocked(std::string_view key);
  // Marks a finished or removed download as gone, in memory whatever the save does.
  [[nodiscard]] Status clearDownloadedLocked(std::string_view key);

  // constant after construction
  const std::filesystem::path dir_;
  const Clock& clock_;
  const FileWriter writer_;  // empty: the pieces go to platform::writeFileAtomic

  mutable std::mutex mu;
  std::atomic<std::uint64_t> revision_{0};  // written under mu
  // guarded by mu
  // Each entry's slot carries its text in library.json (EntryMap::Slot), so a save encodes
  // only the entries a change touched; a change's before-image is its journal. After a save
  // the texts stay only in the file it wrote, `saved_`, and the next save copies them from
  // there (file to file, inside the system), so memory holds the records alone.
  State state_;
  std::shared_ptr<const platform::ReadFile> saved_;  // null: every text is in memory
  std::shared_ptr<const LibraryText> text_;  // published text of state_
  // A copy of state_ at revision viewRevision_, handed out as const. A saved change that no
  // reader's copy holds back is applied to it in place, so the next view costs what the
  // change touched.
  mutable std::shared_ptr<State> view_;
  mutable std::uint64_t viewRevision_ = 0;
  void followViewLocked(const EntryMap::Journal& journal);
};

}  // namespace kelvane

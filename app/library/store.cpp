#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "app/base/json_text.h"
#include "app/base/text.h"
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
std::string lowerForSort(std::string_view text) { return platform::lowerCase(text); }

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
  // Read into a buffer of the file's size: a large library grown in chunks is copied over and over.
  std::error_code sized;
  if (const auto size = fs::file_size(path, sized); !sized) text.reserve(static_cast<std::size_t>(size));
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

// Writes an entry straight to text, exactly as encodeJSON of its ordered_json would with
// indent 2 (same layout, nlohmann's own number formatting, the markup escapes), without
// building the JSON value: encoding is most of a save's and a load's work otherwise.
class EntryWriter {
 public:
  // `knownValid`: every string is well-formed UTF-8 (it came from a parsed file).
  EntryWriter(std::string& out, bool knownValid) : out_(out), knownValid_(knownValid) {}

  void entry(const std::string& entryKey, const Entry& e) {
    out_ += "    ";
    string(entryKey);
    out_ += ": ";
    depth_ = 2;
    open('{');
    key("podcast");
    podcast(e.podcast);
    key("episode");
    episode(e.episode);
    key("position");
    number(e.position);
    key("duration");
    number(e.duration);
    key("favorite");
    boolean(e.favorite);
    key("completed");
    boolean(e.completed);
    key("downloaded");
    boolean(e.downloaded);
    if (e.sharedDownload) key("sharedDownload"), boolean(true);
    if (e.downloadDismissed) key("downloadDismissed"), boolean(true);
    if (e.dismissed) key("dismissed"), boolean(true);
    key("updated");
    integer(e.updated);
    close('}');
  }

 private:
  void podcast(const Podcast& p) {
    open('{');
    key("title"), string(p.title);
    key("feed"), string(p.feed);
    key("artwork"), string(p.artwork);
    key("author"), string(p.author);
    close('}');
  }
  void episode(const Episode& e) {
    open('{');
    key("id"), string(e.id);
    key("title"), string(e.title);
    key("url"), string(e.url);
    key("date"), integer(e.date);
    key("link"), string(e.link);
    key("duration"), integer(e.duration);
    if (!e.description.empty()) key("description"), string(e.description);
    if (!e.chapters.empty()) {
      key("chapters");
      open('[');
      for (const EpisodeChapter& c : e.chapters) {
        item();
        open('{');
        key("start"), number(c.start);
        key("title"), string(c.title);
        close('}');
      }
      close(']');
    }
    if (!e.chaptersUrl.empty()) key("chaptersUrl"), string(e.chaptersUrl);
    close('}');
  }

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    newline();
    out_ += bracket;
    first_ = false;
  }
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  void item() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void key(std::string_view name) {
    item();
    out_ += '"';
    out_ += name;
    out_ += "\": ";
  }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void integer(std::int64_t value) {
    char buffer[24];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
  }
  // As the records' encoder: whole numbers below 1e15 without a fraction.
  void number(double value) {
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
      integer(static_cast<std::int64_t>(value));
    } else if (!std::isfinite(value)) {
      out_ += "null";
    } else {
      char buffer[64];
      const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
      out_.append(buffer, static_cast<std::size_t>(end - buffer));
    }
  }
  // Bytes that may need an escape: '"', '\\', controls, the markup characters, and 0xE2
  // (the first byte of U+2028 and U+2029).
  static constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    for (const unsigned char c : std::array<unsigned char, 6>{'"', '\\', '<', '>', '&', 0xE2}) table[c] = true;
    return table;
  }();

  void string(std::string_view text) {
    if (!knownValid_ && !validUTF8(text)) {
      out_ += encodeJSON(nlohmann::ordered_json(std::string(text)));  // its replacement rule
      return;
    }
    out_ += '"';
    std::size_t run = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!kSpecial[bytes[i]]) continue;
      const unsigned char c = bytes[i];
      const char* escape = nullptr;
      char control[7];
      std::size_t length = 1;
      if (c == '"') {
        escape = "\\\"";
      } else if (c == '\\') {
        escape = "\\\\";
      } else if (c < 0x20) {
        switch (c) {
          case '\b': escape = "\\b"; break;
          case '\t': escape = "\\t"; break;
          case '\n': escape = "\\n"; break;
          case '\f': escape = "\\f"; break;
          case '\r': escape = "\\r"; break;
          default:
            std::snprintf(control, sizeof control, "\\u%04x", c);
            escape = control;
        }
      } else if (c == '<') {
        escape = "\\u003c";
      } else if (c == '>') {
        escape = "\\u003e";
      } else if (c == '&') {
        escape = "\\u0026";
      } else if (i + 2 < text.size() && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
        escape = bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        length = 3;
      }
      if (escape == nullptr) continue;
      out_.append(text, run, i - run);
      out_ += escape;
      i += length - 1;
      run = i + 1;
    }
    out_.append(text, run);
    out_ += '"';
  }

  std::string& out_;
  const bool knownValid_;
  int depth_ = 0;
  bool first_ = true;
};

// The separator before an entry; each entry's text starts with it, so that the pieces of a
// file are one per entry (the first entry's is written without it).
constexpr std::string_view kSeparator = ",\n";

// One entry as it stands inside library.json, after the separator: `,\n    "key": {...}`,
// into `out`.
void writeEntryText(std::string& out, const std::string& entryKey, const Entry& entry, bool knownValid) {
  out.assign(kSeparator);
  EntryWriter(out, knownValid).entry(entryKey, entry);
}

// The same, written into a reused buffer and kept as an exact-size copy: a string grown by
// appends holds up to twice its length.
std::shared_ptr<const std::string> encodeEntry(const std::string& entryKey, const Entry& entry,
                                               bool knownValid = false) {
  thread_local std::string out;
  writeEntryText(out, entryKey, entry, knownValid);
  return std::make_shared<const std::string>(out);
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
  EntryMap held_;
};

// Gives a slot its text: the one it had before the change when its entry is still equal
// to that one (sharing the old value too), else a new encoding.
void fillText(const std::string& k, EntryMap::Slot& slot, const EntryMap::Slot* old,
              bool knownValid = false) {
  if (slot.hasText()) return;
  if (old != nullptr && old->entry && old->hasText() &&
      (old->entry == slot.entry || *old->entry == *slot.entry)) {
    slot = *old;
    return;
  }
  slot.text = encodeEntry(k, *slot.entry, knownValid);
}

// library.json's text and the file it was read from, kept open so that the entries' texts
// can stay in it (null where it could not be opened so, and the text was read as before).
struct LibraryFile {
  std::string text;
  std::shared_ptr<const platform::ReadFile> file;
};

Result<std::optional<LibraryFile>> readLibrary(const fs::path& path) {
  if (auto opened = platform::openReadFile(path)) {
    LibraryFile out{{}, std::move(*opened)};
    out.text.reserve(static_cast<std::size_t>(out.file->size()));
    char chunk[1 << 16];
    for (;;) {
      const auto got = out.file->readAt(out.text.size(), chunk, sizeof chunk);
      if (!got) break;  // read again below, for that error's own words
      if (*got == 0) return std::optional<LibraryFile>(std::move(out));
      out.text.append(chunk, *got);
    }
  }
  auto text = readIfExists(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<LibraryFile>();
  return std::optional<LibraryFile>(LibraryFile{std::move(**text), nullptr});
}

}  // namespace

std::size_t LibraryText::size() const {
  if (file) return static_cast<std::size_t>(file->size());
  std::size_t total = head.size() + tail.size();
  for (const auto& text : entries) total += text->size();
  if (!entries.empty()) total -= kSeparator.size();
  return total;
}

void LibraryText::appendPieces(std::vector<std::string_view>& out) const {
  out.reserve(out.size() + entries.size() + 2);
  out.push_back(head);
  bool first = true;
  for (const auto& text : entries) {
    const std::string_view piece(*text);
    out.push_back(first ? piece.substr(kSeparator.size()) : piece);
    first = false;
  }
  out.push_back(tail);
}

Result<std::unique_ptr<Store>> loadStore(const fs::path& dir, const Clock& clock,
                                         FileWriter writer) {
  if (auto made = platform::createPrivateFolder(dir / "audio"); !made) {
    return std::unexpected(made.error());
  }
  State state;
  auto read = readLibrary(dir / "library.json");
  if (!read) return std::unexpected(read.error());
  std::optional<LibraryFile>& loaded = *read;
  if (loaded) {
    // Cleared so that a file written before the key existed takes `order` below.
    state.settings.downloadOrder.clear();
    if (auto decoded = decodeState(loaded->text, state); !decoded) {
      return invalid("biblioteca inválida: " + decoded.error().message);
    }
    if (state.schema != 1) return invalid("versão da biblioteca não suportada");
  }
  if (!knownLanguage(state.settings.language)) state.settings.language = "system";
  if (state.settings.downloadOrder.empty()) state.settings.downloadOrder = state.settings.order;

  // Temporaries of saves cut short by a kill: the instance lock the caller holds means no
  // other process is writing one now.
  std::error_code listed;
  for (fs::directory_iterator it(dir, listed), end; !listed && it != end; it.increment(listed)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".library-") && name.ends_with(".tmp")) {
      std::error_code ignored;
      if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
    }
  }

  std::unique_ptr<Store> store(new Store(dir, clock, std::move(writer), std::move(state)));
  {
    std::lock_guard lock(store->mu);
    auto& entries = store->state_.entries;
    for (auto it = entries.begin(); it != entries.end();) {
      if (!validKey(it->first)) {
        it = entries.erase(it);
        continue;
      }
      const Entry& entry = std::as_const(entries).at(it->first);
      const fs::path media = store->mediaPath(it->first);
      bool downloaded = nonEmptyRegularFile(media);
      if (downloaded && finished(entry) && removeFile(media)) downloaded = false;
      if (entry.downloaded != downloaded) it->second.downloaded = downloaded;
      ++it;
    }
    // Every entry's text from the start, so that the first change costs what any does: left
    // in the file when it is in the store's own form, else in memory. Parsing checked every
    // string's UTF-8 already.
    auto [head, tail] = store->shellLocked();
    if (!loaded || !store->keepsSavedFiles() ||
        !store->adoptLoadedFileLocked(loaded->text, head, tail, std::move(loaded->file))) {
      for (auto& [k, slot] : entries.slotsForStore()) fillText(k, slot, nullptr, true);
    }
    loaded.reset();
    store->text_ = store->publishLocked(std::move(head), std::move(tail));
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
  const Entry* found = state_.entries.get(key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

fs::path Store::mediaPath(std::string_view key) const {
  return dir_ / "audio" / (std::string(key) + ".media");
}

State Store::snapshot() const {
  std::lock_guard lock(mu);
  return state_;
}

std::shared_ptr<const State> Store::view() const {
  std::lock_guard lock(mu);
  const std::uint64_t now = revision_.load(std::memory_order_relaxed);
  if (!view_ || viewRevision_ != now) {
    view_ = std::make_shared<State>(state_);
    viewRevision_ = now;
  }
  return view_;
}

std::shared_ptr<const LibraryText> Store::text() const {
  std::lock_guard lock(mu);
  return text_;
}

Status Store::mutate(const Action& action) {
  std::lock_guard lock(mu);
  // The before-image: everything but the entries (small), and the journal of the entries.
  State rest;
  {
    EntriesAside aside(state_);
    rest = state_;
  }
  EntryMap::Journal journal;
  state_.entries.attach(&journal);
  Status result;
  try {
    result = action(state_);
  } catch (const std::exception& e) {
    result = internal(e.what());
  } catch (...) {
    result = internal("library change failed");
  }
  state_.entries.attach(nullptr);
  if (result) result = saveLocked(journal, false);
  if (!result) restoreLocked(std::move(rest), std::move(journal));
  return result;
}

void Store::restoreLocked(State rest, EntryMap::Journal journal) {
  auto& slots = state_.entries.slotsForStore();
  if (journal.replaced) slots = std::move(*journal.replaced);
  for (auto& [k, slot] : journal.before) {
    if (slot.entry) {
      slots.insert_or_assign(k, std::move(slot));
    } else {
      slots.erase(k);
    }
  }
  {
    EntriesAside aside(state_);
    state_ = std::move(rest);
  }
  // Slots put back may name a saved file given up during the failed save.
  if (!saved_) keepTextsInMemoryLocked();
}

std::pair<std::string, std::string> Store::shellLocked() {
  std::string shell;
  {
    EntriesAside aside(state_);
    shell = encodeState(state_);
  }
  // Only top-level keys follow a newline and exactly two spaces.
  constexpr std::string_view kEmpty = "\n  \"entries\": {}";
  const std::size_t at = state_.entries.empty() ? std::string::npos : shell.find(kEmpty);
  if (at == std::string::npos) return {std::move(shell), {}};
  std::string head = shell.substr(0, at + kEmpty.size() - 1) + '\n';
  std::string tail = "\n  }" + shell.substr(at + kEmpty.size());
  return {std::move(head), std::move(tail)};
}

std::vector<platform::WritePiece> Store::piecesLocked(std::string_view head, std::string_view tail) const {
  const auto& slots = state_.entries.slots();
  std::vector<platform::WritePiece> pieces;
  pieces.reserve(saved_ ? 8 : slots.size() + 2);
  pieces.push_back({head});
  bool first = true;
  for (const auto& [k, slot] : slots) {
    if (slot.text) {
      pieces.push_back({std::string_view(*slot.text).substr(first ? kSeparator.size() : 0)});
    } else if (platform::WritePiece& last = pieces.back();
               !first && last.file != nullptr && last.offset + last.length + kSeparator.size() == slot.savedAt) {
      // The entry right after the last one in the saved file: the separator between them is
      // there too, so the two go out as one range.
      last.length += kSeparator.size() + slot.savedLength;
    } else {
      if (!first) pieces.push_back({kSeparator});
      pieces.push_back({{}, saved_.get(), slot.savedAt, slot.savedLength});
    }
    first = false;
  }
  pieces.push_back({tail});
  return pieces;
}

bool Store::keepsSavedFiles() const { return !writer_ && platform::openFilesCanBeReplaced(); }

bool Store::adoptLoadedFileLocked(std::string_view text, std::string_view head, std::string_view tail,
                                  std::shared_ptr<const platform::ReadFile> file) {
  auto& slots = state_.entries.slotsForStore();
  bool same = file && file->size() == text.size() && head.size() + tail.size() <= text.size() &&
              text.starts_with(head) && text.ends_with(tail);
  thread_local std::string out;
  std::size_t at = head.size();
  for (auto it = slots.begin(); same && it != slots.end(); ++it) {
    writeEntryText(out, it->first, *it->second.entry, true);
    const std::size_t skip = it == slots.begin() ? kSeparator.size() : 0;
    const std::string_view piece = std::string_view(out).substr(skip);
    same = at <= text.size() && text.substr(at).starts_with(piece);
    it->second.savedAt = at + kSeparator.size() - skip;
    it->second.savedLength = out.size() - kSeparator.size();
    at += piece.size();
  }
  if (same && at + tail.size() == text.size()) {
    saved_ = std::move(file);
    return true;
  }
  for (auto& [k, slot] : slots) slot.savedAt = slot.savedLength = 0;
  return false;
}

std::uint64_t Store::savedInLocked(std::shared_ptr<const platform::ReadFile> file, std::size_t headSize) {
  std::uint64_t at = headSize;
  std::uint64_t dropped = 0;
  bool first = true;
  for (auto& [k, slot] : state_.entries.slotsForStore()) {
    const std::uint64_t length = slot.text ? slot.text->size() - kSeparator.size() : slot.savedLength;
    if (slot.text) dropped += slot.text->size();
    if (!first) at += kSeparator.size();
    slot.savedAt = at;
    slot.savedLength = length;
    slot.text.reset();
    at += length;
    first = false;
  }
  saved_ = std::move(file);
  return dropped;
}

void Store::keepTextsInMemoryLocked() {
  for (auto& [k, slot] : state_.entries.slotsForStore()) {
    if (!slot.text) slot.text = encodeEntry(k, *slot.entry);
    slot.savedAt = slot.savedLength = 0;
  }
  saved_.reset();
}

std::shared_ptr<LibraryText> Store::publishLocked(std::string head, std::string tail) {
  auto text = std::make_shared<LibraryText>();
  text->revision = revision_.load(std::memory_order_relaxed);
  text->head = std::move(head);
  text->tail = std::move(tail);
  if (saved_) {
    text->file = saved_;
  } else {
    text->entries.reserve(state_.entries.size());
    for (const auto& [k, slot] : state_.entries.slots()) text->entries.push_back(slot.text);
  }
  return text;
}

Status Store::saveLocked(const EntryMap::Journal& journal, bool keepOnFailure) {
  // Every save follows a change in memory; a failed one may too (it is put back after).
  revision_.fetch_add(1, std::memory_order_acq_rel);
  auto& slots = state_.entries.slotsForStore();
  if (journal.replaced) {
    // The whole map was replaced: pair every entry with its earlier self in one walk.
    const EntryMap::Map& was = *journal.replaced;
    auto w = was.begin();
    for (auto& [k, slot] : slots) {
      while (w != was.end() && w->first < k) ++w;
      const EntryMap::Slot* old = nullptr;
      if (const auto b = journal.before.find(k); b != journal.before.end()) {
        old = &b->second;
      } else if (w != was.end() && w->first == k) {
        old = &w->second;
      }
      fillText(k, slot, old);
    }
  } else {
    for (const auto& [k, old] : journal.before) {
      if (const auto it = slots.find(k); it != slots.end()) fillText(k, it->second, &old);
    }
  }
  // A saved file written in place behind the store's back no longer holds the texts.
  if (saved_ && saved_->changedSinceOpened()) keepTextsInMemoryLocked();
  auto [head, tail] = shellLocked();
  const std::vector<platform::WritePiece> pieces = piecesLocked(head, tail);
  std::uint64_t size = 0;
  for (const platform::WritePiece& piece : pieces) size += piece.size();
  const fs::path target = dir_ / "library.json";
  Status written;
  std::shared_ptr<const platform::ReadFile> file;
  if (writer_) {
    // A writer given for tests takes the text whole (all in memory: keepsSavedFiles()).
    std::string whole;
    whole.reserve(static_cast<std::size_t>(size));
    for (const platform::WritePiece& piece : pieces) whole += piece.bytes;
    written = writer_(target, whole, "library");
  } else {
    written = platform::writeFileAtomic(target, pieces, "library");
    // Nothing else writes the file while the lock is held: what opens now is what was written.
    if (written && keepsSavedFiles()) {
      if (auto opened = platform::openReadFile(target); opened && (*opened)->size() == size) {
        file = std::move(*opened);
      }
    }
  }
  // A failed change is put back by the caller, its texts with it: the saved file still holds them.
  if (!written && !keepOnFailure) return written;
  std::uint64_t dropped = 0;
  if (file) {
    dropped = savedInLocked(std::move(file), head.size());
  } else {
    keepTextsInMemoryLocked();
  }
  text_ = publishLocked(std::move(head), std::move(tail));
  followViewLocked(journal);
  // The first save after a library loaded in another form lets go of every text at once.
  if (dropped >= (1u << 20)) platform::releaseFreedMemory();
  return written;
}

void Store::followViewLocked(const EntryMap::Journal& journal) {
  // In place only when the view was of the state just before this change and nobody else
  // holds it (no copy can be made without `mu`); otherwise the next view() copies afresh.
  const std::uint64_t now = revision_.load(std::memory_order_relaxed);
  if (!view_ || viewRevision_ + 1 != now || journal.replaced || view_.use_count() != 1) {
    view_.reset();
    return;
  }
  std::atomic_thread_fence(std::memory_order_acquire);  // the last reader's reads are done
  {
    EntriesAside viewEntries(*view_);
    EntriesAside entries(state_);
    *view_ = state_;  // everything but the entries (small)
  }
  auto& slots = view_->entries.slotsForStore();
  const auto& current = state_.entries.slots();
  for (const auto& [k, before] : journal.before) {
    if (const auto it = current.find(k); it != current.end()) {
      slots.insert_or_assign(k, it->second);
    } else {
      slots.erase(k);
    }
  }
  viewRevision_ = now;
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

Status Store::clearDownloadedLocked(std::string_view key) {
  EntryMap::Journal journal;
  state_.entries.attach(&journal);
  state_.entries.at(key).downloaded = false;
  state_.entries.attach(nullptr);
  return saveLocked(journal, true);
}

void Store::cleanupCompleted(std::string_view key) {
  std::lock_guard lock(mu);
  const Entry* entry = state_.entries.get(key);
  if (entry == nullptr || !entry->downloaded || !finished(*entry)) return;
  if (!deleteMediaLocked(key)) return;
  // The file is gone whatever the save does, so memory keeps saying so.
  (void)clearDownloadedLocked(key);
}

void Store::cleanupFinished() {
  std::lock_guard lock(mu);
  std::vector<std::string> keys;
  for (const auto& [k, entry] : std::as_const(state_.entries)) {
    if (entry.downloaded && finished(entry)) keys.push_back(k);
  }
  for (const std::string& k : keys) {
    if (deleteMediaLocked(k)) (void)clearDownloadedLocked(k);
  }
}

Status Store::removeDownload(std::string_view key) {
  if (!validKey(key)) return invalid("episódio inválido");
  std::lock_guard lock(mu);
  if (!state_.entries.contains(key)) return invalid("episódio não encontrado");
  if (auto removed = deleteMediaLocked(key); !removed) return removed;
  // The file is gone whatever the save does, so memory keeps saying so.
  return clearDownloadedLocked(key);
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

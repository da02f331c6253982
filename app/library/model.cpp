/*
 * Turns the library's types into JSON and back, and holds the rules for podcasts and episodes.
 * Encoding runs through the to_json overloads, which build objects in a fixed key order. Decoding
 * runs from decodeState through from_json and field to decodeValue, which returns to from_json for
 * nested types; a DecodeError gathers its path on the way out. The two sides depend on each other:
 * where encoding leaves out an empty value, decoding keeps what the member already holds. The last
 * functions derive entry keys, validate input, and prepare or mark entries.
 */
#include "app/library/model.h"

#include "app/library/state_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/base/digest.h"
#include "app/base/json_text.h"
#include "app/base/text.h"
#include "app/base/url.h"

namespace kelvane {
namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

// --- encoding --------------------------------------------------------------------------

// Keys of one object are unique by construction (fixed fields, or a std::map's keys), so
// they are appended straight to the ordered map's vector: its own insert searches linearly,
// which would make a 10,000-entry map quadratic.
class ObjectBuilder {
 public:
  // fields_ refers to the object inside json_, so json_ has to be declared first, and a copied
  // builder would go on appending to the original's object.
  ObjectBuilder() : json_(OJ::object()), fields_(json_.get_ref<OJ::object_t&>()) {}
  // The value is converted by the to_json of its type. A double given here would be written with
  // its fraction, "1.0", which is why doubles go through addNumber.
  template <class T>
  ObjectBuilder& add(const char* name, T&& value) {
    fields_.emplace_back(name, OJ(std::forward<T>(value)));
    return *this;
  }
  ObjectBuilder& addNumber(const char* name, double value) {
    fields_.emplace_back(name, number(value));
    return *this;
  }
  // Moves the object out, so the builder is spent afterwards.
  OJ take() { return std::move(json_); }

  // Whole numbers are written without a fraction ("1", not "1.0"), as JSON writers of other
  // languages do, so a position of 0 reads "0".
  static OJ number(double value) {
    // Below 1e15 a double holds whole numbers exactly, so the cast loses nothing: 90.0 becomes 90,
    // while 90.5 stays a double. The finite test and the bound also keep the cast defined, which
    // it is not for values outside the integer's range.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
      return OJ(static_cast<std::int64_t>(value));
    }
    return OJ(value);
  }

 private:
  OJ json_;
  OJ::object_t& fields_;
};

// The map is const here, so an EntryMap hands out const iterators, and encoding neither journals
// nor copies its entries.
template <class Map>
OJ mapObject(const Map& map) {
  OJ out = OJ::object();
  auto& fields = out.get_ref<OJ::object_t&>();
  fields.reserve(map.size());
  for (const auto& [name, value] : map) fields.emplace_back(name, OJ(value));
  return out;
}

// --- decoding --------------------------------------------------------------------------

// Carries the path of the failing key outwards: each level prefixes its own key.
class DecodeError : public std::invalid_argument {
 public:
  // The base class is initialised before the members, so it reads both strings before they are
  // moved from.
  DecodeError(std::string path, std::string reason)
      : std::invalid_argument(path.empty() ? reason : path + ": " + reason),
        path_(std::move(path)),
        reason_(std::move(reason)) {}
  // Returns a new error with one more level in front: a bad start in the chapter at index 3 grows
  // from "start" to "3.start" to "chapters.3.start" as it passes field, the vector overload and
  // field again.
  [[nodiscard]] DecodeError within(std::string_view name) const {
    return DecodeError(path_.empty() ? std::string(name) : std::string(name) + "." + path_,
                       reason_);
  }

 private:
  std::string path_;
  std::string reason_;
};

[[noreturn]] void wrongType(const char* want, const J& got) {
  throw DecodeError({}, std::string("type must be ") + want + ", but is " + got.type_name());
}

void decodeValue(const J& j, std::string& out) {
  if (!j.is_string()) wrongType("string", j);
  out = j.get_ref<const J::string_t&>();
}
void decodeValue(const J& j, bool& out) {
  if (!j.is_boolean()) wrongType("boolean", j);
  out = j.get<bool>();
}
// Accepts integers too, which the encoding needs: a position of 0 is written as "0" and has to
// read back as a double.
void decodeValue(const J& j, double& out) {
  if (!j.is_number()) wrongType("number", j);
  out = j.get<double>();
}
void decodeValue(const J& j, std::int64_t& out) {
  // nlohmann's parser stores whole numbers without a minus sign as unsigned and negative ones as
  // signed, and is_number_integer holds for both, hence two branches. A number written with a
  // fraction, even 1.0, is a floating-point value and is refused.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
  } else if (j.is_number_unsigned()) {
    const auto value = j.get<std::uint64_t>();
    // 9223372036854775807 is the largest value that fits; one more is reported instead of turning
    // negative in the cast.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodeError({}, "number " + std::to_string(value) + " out of range for integer");
    }
    out = static_cast<std::int64_t>(value);
  } else {
    wrongType("integer", j);
  }
}
// Takes the types that have a from_json of their own, which closes the recursion: from_json calls
// field, field calls decodeValue, and this leads to the nested type's from_json.
template <class T>
requires requires(const J& j, T& v) { from_json(j, v); }
void decodeValue(const J& j, T& out) { from_json(j, out); }
// field returns early on null, so for a missing or null key the optional keeps its state; any
// value that decodes sets it.
template <class T>
void decodeValue(const J& j, std::optional<T>& out) {
  T value{};
  decodeValue(j, value);
  out = std::move(value);
}
// Fills a separate vector and moves it over at the end, so a bad element leaves `out` as it was.
// Elements skip field and its leniency: a null among strings is an error, not a default.
template <class T>
void decodeValue(const J& j, std::vector<T>& out) {
  if (!j.is_array()) wrongType("array", j);
  std::vector<T> items(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    try {
      decodeValue(j[i], items[i]);
    } catch (const DecodeError& e) {
      throw e.within(std::to_string(i));
    }
  }
  out = std::move(items);
}
// Shared by std::map and EntryMap, and like the vector overload it leaves `out` alone on failure.
// For an EntryMap, items[name] creates the entry and gives write access to it; the final move
// replaces the whole map, which an attached journal records as a replacement.
template <class Map>
void decodeMap(const J& j, Map& out) {
  if (!j.is_object()) wrongType("object", j);
  Map items;
  for (const auto& [name, value] : j.items()) {
    try {
      decodeValue(value, items[name]);
    } catch (const DecodeError& e) {
      throw e.within(name);
    }
  }
  out = std::move(items);
}
template <class T>
void decodeValue(const J& j, std::map<std::string, T>& out) {
  decodeMap(j, out);
}
void decodeValue(const J& j, EntryMap& out) { decodeMap(j, out); }

// field finds no key in a value that is not an object, so without this check an array would decode
// as an object with nothing set.
void requireObject(const J& j) {
  if (!j.is_object()) wrongType("object", j);
}

// A missing key, or null as other JSON writers produce for empty values, keeps `out`.
template <class T>
void field(const J& j, const char* name, T& out) {
  const auto it = j.find(name);
  // A null ends here before any type check, so it is accepted for every member whatever its type.
  if (it == j.end() || it->is_null()) return;
  try {
    decodeValue(*it, out);
  } catch (const DecodeError& e) {
    throw e.within(name);
  }
}

}  // namespace

// --- JSON form -------------------------------------------------------------------------

void to_json(OJ& j, const EpisodeChapter& v) {
  j = ObjectBuilder().addNumber("start", v.start).add("title", v.title).take();
}

void to_json(OJ& j, const Podcast& v) {
  j = ObjectBuilder()
          .add("title", v.title)
          .add("feed", v.feed)
          .add("artwork", v.artwork)
          .add("author", v.author)
          .take();
}

void to_json(OJ& j, const Episode& v) {
  ObjectBuilder b;
  b.add("id", v.id)
      .add("title", v.title)
      .add("url", v.url)
      .add("date", v.date)
      .add("link", v.link)
      .add("duration", v.duration);
  // Left out when empty; field then finds no key and keeps the member's initial value, so the
  // round trip gives the same episode.
  if (!v.description.empty()) b.add("description", v.description);
  if (!v.chapters.empty()) b.add("chapters", v.chapters);
  if (!v.chaptersUrl.empty()) b.add("chaptersUrl", v.chaptersUrl);
  j = b.take();
}

void to_json(OJ& j, const Entry& v) {
  ObjectBuilder b;
  b.add("podcast", v.podcast)
      .add("episode", v.episode)
      .addNumber("position", v.position)
      .addNumber("duration", v.duration)
      .add("favorite", v.favorite)
      .add("completed", v.completed)
      .add("downloaded", v.downloaded);
  // These flags are written only when true, and a missing key reads back as the member's initial
  // value. The flags above are written either way.
  if (v.sharedDownload) b.add("sharedDownload", true);
  if (v.downloadDismissed) b.add("downloadDismissed", true);
  if (v.dismissed) b.add("dismissed", true);
  b.add("updated", v.updated);
  j = b.take();
}

void to_json(OJ& j, const Preferences& v) {
  j = ObjectBuilder()
          .add("language", v.language)
          .add("theme", v.theme)
          .add("order", v.order)
          .add("downloadOrder", v.downloadOrder)
          .add("country", v.country)
          .add("interests", v.interests)
          .addNumber("speed", v.speed)
          .add("autoDownload", v.autoDownload)
          .add("onboarded", v.onboarded)
          .add("localScope", v.localScope)
          .add("localOverrides", v.localOverrides)
          .take();
}

void to_json(OJ& j, const CatalogEvent& v) {
  ObjectBuilder b;
  b.add("kind", v.kind).add("id", v.id).add("value", v.value).add("podcast", v.podcast);
  if (v.episode) b.add("episode", *v.episode);
  j = b.take();
}

void to_json(OJ& j, const PrefJournal& v) {
  j = ObjectBuilder()
          .add("identity", v.identity)
          .add("sequence", v.sequence)
          .add("seen", mapObject(v.seen))
          .add("pending", mapObject(v.pending))
          .take();
}

// Compact, with characters outside ASCII left as they are. The replace handler turns invalid UTF-8
// into U+FFFD, where nlohmann's default would throw.
RawJSON::RawJSON(const nlohmann::json& value)
    : text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}

// Parses anew on each call, and throws nlohmann's parse_error if the text is not JSON.
nlohmann::json RawJSON::value() const { return nlohmann::json::parse(text); }

// In the file the value is written as JSON (its keys kept in their order), so library.json
// keeps its form; read back, it is the compact text of what the file holds.
void to_json(OJ& j, const RawJSON& v) { j = OJ::parse(v.text); }
void from_json(const J& j, RawJSON& v) { v = RawJSON(j); }

// Keys appear in the file in the order they are added here, since ordered_json does not sort them.
// The three leading maps and a zero downloadIdentity are omitted, while the other members are
// written even when empty.
void to_json(OJ& j, const State& v) {
  ObjectBuilder b;
  if (!v.localExtras.empty()) b.add("localExtras", mapObject(v.localExtras));
  if (!v.excludedPodcasts.empty()) b.add("excludedPodcasts", mapObject(v.excludedPodcasts));
  if (!v.excludedEpisodes.empty()) b.add("excludedEpisodes", mapObject(v.excludedEpisodes));
  b.add("schema", v.schema);
  if (v.downloadIdentity != 0) b.add("downloadIdentity", v.downloadIdentity);
  b.add("preferenceSync", v.preferenceSync)
      .add("subscriptions", mapObject(v.subscriptions))
      .add("entries", mapObject(v.entries))
      .add("last", v.last)
      .add("settings", v.settings)
      .add("orders", mapObject(v.orders))
      .add("seen", mapObject(v.seen));
  j = b.take();
}

void from_json(const J& j, EpisodeChapter& v) {
  requireObject(j);
  field(j, "start", v.start);
  field(j, "title", v.title);
}

void from_json(const J& j, Podcast& v) {
  requireObject(j);
  field(j, "title", v.title);
  field(j, "feed", v.feed);
  field(j, "artwork", v.artwork);
  field(j, "author", v.author);
}

void from_json(const J& j, Episode& v) {
  requireObject(j);
  field(j, "id", v.id);
  field(j, "title", v.title);
  field(j, "url", v.url);
  field(j, "date", v.date);
  field(j, "link", v.link);
  field(j, "duration", v.duration);
  field(j, "description", v.description);
  field(j, "chapters", v.chapters);
  field(j, "chaptersUrl", v.chaptersUrl);
}

void from_json(const J& j, Entry& v) {
  requireObject(j);
  field(j, "podcast", v.podcast);
  field(j, "episode", v.episode);
  field(j, "position", v.position);
  field(j, "duration", v.duration);
  field(j, "favorite", v.favorite);
  field(j, "completed", v.completed);
  field(j, "downloaded", v.downloaded);
  field(j, "sharedDownload", v.sharedDownload);
  field(j, "downloadDismissed", v.downloadDismissed);
  field(j, "dismissed", v.dismissed);
  field(j, "updated", v.updated);
}

void from_json(const J& j, Preferences& v) {
  requireObject(j);
  field(j, "language", v.language);
  field(j, "theme", v.theme);
  field(j, "order", v.order);
  field(j, "downloadOrder", v.downloadOrder);
  field(j, "country", v.country);
  field(j, "interests", v.interests);
  field(j, "speed", v.speed);
  field(j, "autoDownload", v.autoDownload);
  field(j, "onboarded", v.onboarded);
  field(j, "localScope", v.localScope);
  field(j, "localOverrides", v.localOverrides);
}

void from_json(const J& j, CatalogEvent& v) {
  requireObject(j);
  field(j, "kind", v.kind);
  field(j, "id", v.id);
  field(j, "value", v.value);
  field(j, "podcast", v.podcast);
  field(j, "episode", v.episode);
}

void from_json(const J& j, PrefJournal& v) {
  requireObject(j);
  field(j, "identity", v.identity);
  field(j, "sequence", v.sequence);
  field(j, "seen", v.seen);
  field(j, "pending", v.pending);
}

// Members are set one after another, so an error midway leaves the earlier ones already replaced.
// Types are checked, not meaning: schema is read here but not compared with anything.
void from_json(const J& j, State& v) {
  requireObject(j);
  field(j, "localExtras", v.localExtras);
  field(j, "excludedPodcasts", v.excludedPodcasts);
  field(j, "excludedEpisodes", v.excludedEpisodes);
  field(j, "schema", v.schema);
  field(j, "downloadIdentity", v.downloadIdentity);
  field(j, "preferenceSync", v.preferenceSync);
  field(j, "subscriptions", v.subscriptions);
  field(j, "entries", v.entries);
  field(j, "last", v.last);
  field(j, "settings", v.settings);
  field(j, "orders", v.orders);
  field(j, "seen", v.seen);
}

// Entries lie two levels deep, so the indent of 2 gives the four spaces with which
// EntryMap::Slot::text begins.
std::string encodeState(const State& state) { return encodeJSON(OJ(state), 2); }

// Members that the text does not name keep what `out` held, so pass a fresh State to get the
// text's content alone. After an error `out` may be partly filled.
Status decodeState(std::string_view text, State& out) {
  try {
    // Measured on the raw text before a tree is built, because later steps, such as the dump in
    // RawJSON, recurse once per level.
    if (jsonNestingDepth(text) > kMaxJSONDepth) {
      return invalid("nesting deeper than " + std::to_string(kMaxJSONDepth));
    }
    // The fast reader takes what it can decode exactly; the rest, errors included, goes
    // through nlohmann, whose messages the errors carry.
    if (readStateFast(text, out)) return {};
    from_json(J::parse(text), out);
    return {};
  } catch (const std::exception& e) {
    // Syntax errors from the parser and DecodeErrors with their path both end up here, so callers
    // see a Status rather than an exception.
    return invalid(e.what());
  }
}

// --- keys and rules --------------------------------------------------------------------

std::string key(std::string_view url) { return sha256Hex(url); }

// Tests the form that key() yields, a SHA-256 digest as 64 hex characters. It does not tell
// whether an entry with that key exists.
bool validKey(std::string_view key) { return isHex(key, 64); }

// Lengths count bytes, not characters: a title of 200 three-byte characters is 600 bytes and is
// refused. Artwork and author may be empty, and artwork is not required to be HTTPS.
Status validatePodcast(const Podcast& podcast) {
  const bool ok = isHTTPS(podcast.feed) && !trimSpace(podcast.title).empty() &&
                  podcast.feed.size() <= 4096 && podcast.title.size() <= 500 &&
                  podcast.artwork.size() <= 4096 && podcast.author.size() <= 500;
  if (!ok) return invalid("podcast inválido");
  return {};
}

Status validateEntry(const Podcast& podcast, const Episode& episode) {
  if (auto status = validatePodcast(podcast); !status) return status;
  // The count is checked first, so the loop below runs at most 300 times.
  if (episode.chapters.size() > 300 || episode.chaptersUrl.size() > 4096) {
    return invalid("capítulos inválidos");
  }
  for (const EpisodeChapter& chapter : episode.chapters) {
    // The finite test is needed for NaN, for which both comparisons are false and which would
    // otherwise pass. The limits are inclusive: 0 and 604800 are accepted.
    if (!std::isfinite(chapter.start) || chapter.start < 0 || chapter.start > 604800 ||
        chapter.title.size() > 800) {
      return invalid("capítulo inválido");
    }
  }
  const bool ok = isHTTPS(episode.url) && !episode.title.empty() && episode.title.size() <= 1000 &&
                  episode.url.size() <= 4096 && episode.id.size() <= 2048 &&
                  episode.description.size() <= 10000 && episode.link.size() <= 4096 &&
                  episode.date >= 0 && episode.duration >= 0 && episode.duration <= 604800;
  if (!ok) return invalid("episódio inválido");
  return {};
}

// Builds the entry without storing it; the state is const and the caller inserts the pair. An
// existing entry is copied first, so its position, favorite and download flags survive while
// podcast, episode and updated are replaced. Nothing is validated here.
std::pair<Entry, std::string> touch(const State& state, const Podcast& podcast,
                                    const Episode& episode, std::int64_t now) {
  std::string entryKey = key(episode.url);
  Entry entry;
  if (const auto it = state.entries.find(entryKey); it != state.entries.end()) entry = it->second;
  entry.podcast = podcast;
  entry.episode = episode;
  entry.updated = now;
  // A positive duration already in the entry wins over the episode's: 1795.5 stays beside an
  // episode value of 1800, while 0 becomes 1800. Written as a negation so that NaN is replaced
  // too.
  if (!(entry.duration > 0)) entry.duration = static_cast<double>(episode.duration);
  return {std::move(entry), std::move(entryKey)};
}

// Marks an existing entry and never creates one. An entry whose download was dismissed is refused,
// so `downloaded` is not set again over that choice.
Status setDownloaded(State& state, std::string_view key) {
  const auto it = state.entries.find(std::string(key));
  if (it == state.entries.end()) return invalid("episódio não encontrado");
  if (it->second.downloadDismissed) return invalid("download removido");
  // Writing through the mutable iterator goes by way of EntryMap::valueAt, so the change is
  // journalled, the stored text is dropped and snapshots keep the old value.
  it->second.downloaded = true;
  return {};
}

}  // namespace kelvane

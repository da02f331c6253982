/*
 * Turns a feed document into a podcast with its episodes in one streaming pass. readXML drives
 * FeedHandler, which uses element depth to decide what a name means: 2 is the channel, 3 its
 * fields and items, 4 an item's fields, 5 a chapter. An item is gathered raw, then checked and
 * turned into an episode when it closes. Channel texts and images wait until the whole document is
 * read, because parseFeed chooses among them only then. Fetcher::feed downloads the text first and
 * reports parse failures as upstream errors.
 */
#include "app/catalog/catalog.h"

#include <optional>
#include <set>
#include <string>

#include "app/base/url.h"
#include "app/catalog/feed_time.h"
#include "app/catalog/fetcher.h"
#include "app/catalog/fit_text.h"
#include "app/catalog/xml_doc.h"

namespace kelvane {
namespace {

constexpr std::string_view kPodloveNS = "http://podlove.org/simple-chapters";
constexpr std::string_view kPodcastIndexNS = "https://podcastindex.org/namespace/1.0";

// Namespaces whose elements share RSS's local names ("title", "description", "link") but
// describe something else (a media object, an Atom link); they never stand in for the RSS
// elements. Other namespaces (iTunes, Dublin Core) are read by local name.
bool foreignNamespace(std::string_view ns) {
  return ns == "http://search.yahoo.com/mrss/" || ns == "http://search.yahoo.com/mrss" ||
         ns == "http://www.w3.org/2005/Atom";
}

// The store's byte limits (podcast and entry rules), applied beside the reader's own.
constexpr std::size_t kAddressBytes = 4096;

// `href` comes from the image element's own attribute, `url` from the text of a nested url
// element; parseFeed prefers the first.
struct Image {
  std::string href;
  std::string url;
};

struct Enclosure {
  std::string url;
  std::string type;
};

struct Item {
  std::string title, guid, link, pubDate, duration, description;
  std::vector<Enclosure> enclosures;
  std::vector<EpisodeChapter> chapters;  // accepted ones, at most kMaxChapters
  std::string chaptersURL;
};

// A missing type is accepted, so only a stated type outside this list, such as image/png, rules an
// enclosure out.
bool mediaType(std::string_view type) {
  return type.empty() || type.starts_with("audio/") || type.starts_with("video/") ||
         type == "application/octet-stream" || type == "binary/octet-stream";
}

// An over-long address is dropped whole, since a shortened one would point somewhere else.
std::string address(std::string_view text) {
  std::string url = safeHTTPS(text);
  return url.size() > kAddressBytes ? std::string() : url;
}

// Binds the document to the feed model as expat reads it. Elements are matched by local
// name (Media RSS and Atom elements excepted), the two chapter elements by namespace; the
// root's own name is not examined.
class FeedHandler final : public XmlHandler {
 public:
  explicit FeedHandler(std::string_view feedURL) { result.podcast.feed = std::string(feedURL); }

  FeedResult result;
  std::string channelTitle, channelAuthor, channelCreator;
  std::vector<Image> images;

  void startElement(std::string_view ns, std::string_view local, const char** atts) override {
    ++depth_;
    if (foreignNamespace(ns)) local = {};  // matches none of the names below
    if (depth_ == 2) {
      inChannel_ = local == "channel";
    } else if (depth_ == 3 && inChannel_) {
      kind3_ = None;
      if (local == "title") {
        collect(&channelTitle);
      } else if (local == "author") {
        collect(&channelAuthor);
      } else if (local == "creator") {
        collect(&channelCreator);
      } else if (local == "image") {
        kind3_ = InImage;
        images.push_back({std::string(attributeValue(atts, "href")), {}});
      } else if (local == "item") {
        kind3_ = InItem;
        item_ = Item{};
      }
    } else if (depth_ == 4 && kind3_ == InImage) {
      // The pointer into `images` stays valid while text is collected: the vector grows only at
      // depth 3, after this depth 4 element has closed.
      if (local == "url") collect(&images.back().url);
    } else if (depth_ == 4 && kind3_ == InItem) {
      // Reset for each field of the item, so a depth 5 "chapter" counts only directly inside a
      // Podlove chapters element.
      inPodlove_ = false;
      if (local == "title") {
        collect(&item_.title);
      } else if (local == "guid") {
        collect(&item_.guid);
      } else if (local == "link") {
        collect(&item_.link);
      } else if (local == "pubDate") {
        collect(&item_.pubDate);
      } else if (local == "duration") {
        collect(&item_.duration);
      } else if (local == "description") {
        collect(&item_.description);
      } else if (local == "enclosure") {
        item_.enclosures.push_back(
            {std::string(attributeValue(atts, "url")), std::string(attributeValue(atts, "type"))});
      } else if (local == "chapters" && ns == kPodloveNS) {
        inPodlove_ = true;
      } else if (local == "chapters" && ns == kPodcastIndexNS) {
        item_.chaptersURL = std::string(attributeValue(atts, "url"));
      }
    } else if (depth_ == 5 && kind3_ == InItem && inPodlove_ && local == "chapter") {
      addChapter(attributeValue(atts, "start"), attributeValue(atts, "title"));
    }
  }

  void endElement() override {
    // Runs before the depth drops, so it matches the element that began collecting; `textDepth_`
    // is 0 otherwise, which no open element has.
    if (depth_ == textDepth_) {
      target_ = nullptr;
      textDepth_ = 0;
    }
    // The item must be finished while `kind3_` still says InItem; the next line clears it.
    if (depth_ == 3 && kind3_ == InItem) finishItem();
    if (depth_ == 3) kind3_ = None;
    --depth_;
  }

  void text(std::string_view piece) override {
    // Text of nested elements lies deeper and is left out: "<title>A<b>B</b>C</title>" gives "AC".
    if (target_ != nullptr && depth_ == textDepth_) target_->append(piece);
  }

 private:
  enum Kind { None, InImage, InItem };

  // The element's own text replaces what an earlier occurrence left (the last one counts).
  void collect(std::string* target) {
    target->clear();
    target_ = target;
    textDepth_ = depth_;
  }

  void addChapter(std::string_view start, std::string_view title) {
    // Only accepted chapters count towards the limit; those with an unreadable start or an empty
    // title use up no place.
    if (item_.chapters.size() >= kMaxChapters) return;
    const auto seconds = chapterSeconds(start);
    std::string cut = fitText(title, 200, 800);
    if (!seconds || cut.empty()) return;
    item_.chapters.push_back({*seconds, std::move(cut)});
  }

  void finishItem() {
    if (result.episodes.size() >= kMaxEpisodes) return;
    std::string title = fitText(std::move(item_.title), 1000, 1000);
    // Tested before an enclosure is chosen, so an item without a title does not claim an address
    // that a later item could use.
    if (title.empty()) return;
    Enclosure* chosen = nullptr;
    for (Enclosure& e : item_.enclosures) {
      // The first enclosure that qualifies wins. An address taken by an earlier episode is passed
      // over, so a repeated item with no other usable enclosure is dropped and episode addresses
      // stay unique within the result.
      if (isHTTPS(e.url) && !usedURLs_.contains(e.url) && mediaType(e.type)) {
        chosen = &e;
        break;
      }
    }
    if (chosen == nullptr) return;
    usedURLs_.insert(chosen->url);
    Episode ep;
    ep.id = fitText(std::move(item_.guid), 2048, 2048);
    // Copies the address, as the set above does; both must come before `chosen->url` is moved into
    // the episode.
    if (ep.id.empty()) ep.id = chosen->url;
    ep.title = std::move(title);
    ep.url = std::move(chosen->url);
    ep.date = parseDate(item_.pubDate);
    // An unacceptable link or chapters address just becomes empty; unlike a missing enclosure, it
    // does not cost the episode.
    ep.link = address(item_.link);
    ep.duration = parseDuration(item_.duration);
    ep.description = fitText(std::move(item_.description), 4000, 10000);
    ep.chapters = std::move(item_.chapters);
    ep.chaptersUrl = address(item_.chaptersURL);
    result.episodes.push_back(std::move(ep));
  }

  int depth_ = 0;
  bool inChannel_ = false;
  Kind kind3_ = None;
  bool inPodlove_ = false;
  Item item_;
  std::string* target_ = nullptr;
  int textDepth_ = 0;
  std::set<std::string, std::less<>> usedURLs_;
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const FeedResult& v) {
  j = nlohmann::ordered_json::object();
  j["podcast"] = v.podcast;
  // Set explicitly, because a key created without a value would be written as null when there are
  // no episodes.
  j["episodes"] = nlohmann::ordered_json::array();
  for (const Episode& e : v.episodes) j["episodes"].push_back(e);
}

Result<FeedResult> parseFeed(std::string_view feedURL, std::string_view document) {
  FeedHandler h(feedURL);
  const XmlOptions options{.allowLatin1 = true,
                           .unsupportedCharset = "codificação RSS não suportada"};
  if (Status s = readXML(document, options, h); !s) return std::unexpected(s.error());
  FeedResult& r = h.result;
  r.podcast.title = fitText(h.channelTitle, 500, 500);
  if (r.podcast.title.empty()) return invalid("RSS sem título de canal");
  r.podcast.author = fitText(h.channelAuthor, 500, 500);
  if (r.podcast.author.empty()) r.podcast.author = fitText(h.channelCreator, 500, 500);
  for (const Image& image : h.images) {
    // The first acceptable `href` ends the search, even over a `url` found earlier. With image 1
    // giving only url A and image 2 giving href B, A is stored first and then replaced by B.
    // Without such an `href`, the first acceptable `url` stays.
    if (std::string href = address(image.href); !href.empty()) {
      r.podcast.artwork = std::move(href);
      break;
    }
    if (r.podcast.artwork.empty()) r.podcast.artwork = address(image.url);
  }
  // `r` refers to a member of the handler, so without the move the whole episode list would be
  // copied.
  return std::move(r);
}

Result<FeedResult> Fetcher::feed(const Context& ctx, std::string_view url) const {
  auto body = text(ctx, url, kFeedLimit);
  if (!body) return std::unexpected(body.error());
  auto parsed = parseFeed(url, *body);
  // A fetch error is passed on unchanged, but a parse error changes kind: the fault lies with the
  // remote feed, not the caller's input. Its message is kept.
  if (!parsed) return std::unexpected(Error{ErrorKind::upstream, parsed.error().message, {}});
  return parsed;
}

}  // namespace kelvane

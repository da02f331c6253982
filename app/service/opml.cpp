/*
 * Writes subscriptions as OPML, reads them back and merges a list into the library state. Reading
 * is event driven: readXML calls OPMLHandler, whose stack holds one frame per open element, and
 * accepted feeds gather in `podcasts` until readOPML moves them out. A parse failure or wrong root
 * discards everything gathered.
 */
#include "app/service/opml.h"

#include <set>

#include "app/base/text.h"
#include "app/base/url.h"
#include "app/catalog/fit_text.h"
#include "app/catalog/xml_doc.h"

namespace kelvane {
namespace {

constexpr char kInvalid[] = "OPML inválido";


// Walks the outline tree as expat reads it: a level of outlines is visited when it is
// entered (its first outline starts) only if it is at most level 24 and at most 5000
// podcasts were collected so far; deeper or later levels are passed over unread.
class OPMLHandler final : public XmlHandler {
 public:
  std::vector<Podcast> podcasts;
  bool wrongRoot = false;

  void startElement(std::string_view, std::string_view local, const char** atts) override {
    // Counted before the push: the root is 1, body is 2, and a top-level outline is 3, which makes
    // it level 0.
    const std::size_t depth = frames_.size() + 1;
    Frame f;
    if (depth == 1) {
      wrongRoot = local != "opml";
    } else if (!wrongRoot && depth == 2 && local == "body") {
      f.kind = Frame::parent;
      f.inVisitedLevel = true;
    } else if (!wrongRoot && depth >= 3 && local == "outline" &&
               frames_.back().kind != Frame::other) {
      Frame& up = frames_.back();
      const int level = static_cast<int>(depth) - 3;
      // The first child outline decides for all its siblings. A flat body of 6000 feeds is
      // therefore read whole, since its level was entered with none collected.
      if (!up.childrenDecided) {
        up.childrenDecided = true;
        up.visitChildren =
            up.inVisitedLevel && level <= kOPMLMaxLevel && podcasts.size() <= kOPMLMaxPodcasts;
      }
      f.kind = Frame::parent;
      // An outline in a refused level still gets a parent frame, but passes the refusal on to
      // everything below it.
      f.inVisitedLevel = up.visitChildren;
      if (up.visitChildren) take(atts);
    }
    // Elements other than body and outline are pushed too, because endElement pops for each one.
    // The push may move the frames, so `up` is not used after it.
    frames_.push_back(f);
  }
  void endElement() override { frames_.pop_back(); }
  void text(std::string_view) override {}

 private:
  struct Frame {
    enum Kind : unsigned char { other, parent } kind = other;  // parent: body or outline
    bool inVisitedLevel = false;
    bool childrenDecided = false;
    bool visitChildren = false;
  };

  void take(const char** atts) {
    const std::string feed(attributeValue(atts, "xmlUrl"));
    if (!isHTTPS(feed) || taken_.contains(feed)) return;
    std::string_view title = attributeValue(atts, "title");
    if (title.empty()) title = attributeValue(atts, "text");
    if (title.empty()) title = feed;
    Podcast p{fitText(title, 500, 500), feed, "", ""};
    if (!validatePodcast(p)) return;
    // Recorded only after validation, so a rejected outline does not block a later one with the
    // same feed.
    taken_.insert(feed);
    podcasts.push_back(std::move(p));
  }

  std::vector<Frame> frames_;
  std::set<std::string, std::less<>> taken_;
};

}  // namespace

std::string writeOPML(const std::vector<Podcast>& podcasts) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<opml version=\"2.0\">\n  <head>\n    <title>Kelvane Podcasts</title>\n  </head>\n";
  if (podcasts.empty()) {
    out += "  <body></body>\n";
  } else {
    out += "  <body>\n";
    for (const Podcast& p : podcasts) {
      const std::string title = xmlEscape(p.title);
      out += "    <outline text=\"" + title + "\" title=\"" + title + "\" type=\"rss\" xmlUrl=\"" +
             xmlEscape(p.feed) + "\"></outline>\n";
    }
    out += "  </body>\n";
  }
  out += "</opml>";
  return out;
}

Result<std::vector<Podcast>> readOPML(std::string_view text) {
  OPMLHandler h;
  const XmlOptions options{.allowLatin1 = false, .unsupportedCharset = kInvalid};
  if (!readXML(text, options, h) || h.wrongRoot) return invalid(kInvalid);
  // The move is explicit because a member of a local object would otherwise be copied on return.
  return std::move(h.podcasts);
}

int mergeSubscriptions(State& state, const std::vector<Podcast>& podcasts) {
  int added = 0;
  for (const Podcast& p : podcasts) {
    // emplace leaves an existing subscription untouched, title included, and a feed repeated in
    // the list counts once.
    if (state.subscriptions.emplace(p.feed, p).second) ++added;
  }
  return added;
}

}  // namespace kelvane

/*
 * Checks the OPML writer against exact text and the reader against small documents built in place,
 * then ties the two together by feeding the writer's output back to the reader. Ordinary reader
 * cases go through doc() and outline(), which paste strings together without escaping, so a caller
 * must pass attributes and bodies as ready XML. Cases that need another root, outlines in the head
 * or a broken document spell it out themselves. Results are compared as feed addresses through
 * feeds() where selection and order matter, and as podcasts where titles matter.
 */
#include <gtest/gtest.h>

#include "app/service/opml.h"

namespace kelvane {
namespace {

std::vector<std::string> feeds(const std::vector<Podcast>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.feed);
  return out;
}

std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><opml "
         "version=\"2.0\"><head><title>x</title></head><body>" +
         body + "</body></opml>";
}
// Whatever is passed as children lands inside the element, so nesting calls builds deeper levels,
// as DepthLimit does.
std::string outline(const std::string& url, const std::string& attrs = "",
                    const std::string& children = "") {
  return "<outline " + attrs + " xmlUrl=\"" + url + "\">" + children + "</outline>";
}

TEST(OPML, WritesTheExportDocument) {
  EXPECT_EQ(writeOPML({}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<opml version=\"2.0\">\n"
            "  <head>\n"
            "    <title>Kelvane Podcasts</title>\n"
            "  </head>\n"
            "  <body></body>\n"
            "</opml>");
  // The title is written twice, as text and title, with quotes as numeric references. The artwork
  // and author given here leave no trace in the output.
  EXPECT_EQ(
      writeOPML({{"Rock & \"Roll\" <'1'>", "https://a.test/f?x=1&y=2", "https://a.test/i.png", "A"},
                 {"", "https://b.test/f", "", ""}}),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<opml version=\"2.0\">\n"
      "  <head>\n"
      "    <title>Kelvane Podcasts</title>\n"
      "  </head>\n"
      "  <body>\n"
      "    <outline text=\"Rock &amp; &#34;Roll&#34; &lt;&#39;1&#39;&gt;\" title=\"Rock &amp; "
      "&#34;Roll&#34; "
      "&lt;&#39;1&#39;&gt;\" type=\"rss\" xmlUrl=\"https://a.test/f?x=1&amp;y=2\"></outline>\n"
      "    <outline text=\"\" title=\"\" type=\"rss\" xmlUrl=\"https://b.test/f\"></outline>\n"
      "  </body>\n"
      "</opml>");
}

TEST(OPML, RoundTrip) {
  // Artwork and author stay empty because the writer drops them, and a filled one would break the
  // equality. The tab and newline matter because XML parsers turn such characters into blanks when
  // they stand unescaped in an attribute.
  const std::vector<Podcast> podcasts = {{"Rock & Roll", "https://a.test/f?x=1&y=2", "", ""},
                                         {"Linha\tdois\nfim", "https://b.test/f", "", ""},
                                         {"Ciência", "https://c.test/f", "", ""}};
  const auto back = readOPML(writeOPML(podcasts));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, podcasts);
}

TEST(OPML, ReaderRules) {
  struct Case {
    const char* label;
    std::string document;
    std::vector<std::string> feeds;
  } cases[] = {
      {"duplicates once, first wins",
       doc(outline("https://a.test/f", "title=\"A\"") + outline("https://a.test/f", "title=\"B\"")),
       {"https://a.test/f"}},
      {"http and other ports skipped",
       doc(outline("http://a.test/f") + outline("https://a.test:8443/f") +
           outline("https://b.test/f")),
       {"https://b.test/f"}},
      {"children visited whether or not the parent is taken",
       doc("<outline text=\"folder\">" + outline("https://a.test/f") + "</outline>" +
           outline("ftp://x", "", outline("https://b.test/f"))),
       {"https://a.test/f", "https://b.test/f"}},
      {"depth first in document order",
       doc(outline("https://a.test/1", "", outline("https://a.test/2")) +
           outline("https://a.test/3")),
       {"https://a.test/1", "https://a.test/2", "https://a.test/3"}},
      {"outlines outside body ignored",
       "<opml><head>" + outline("https://a.test/h") + "</head><body>" +
           outline("https://a.test/b") + "</body></opml>",
       {"https://a.test/b"}},
      {"other elements and namespaces ignored",
       "<x:opml xmlns:x=\"urn:x\"><body><foo>" + outline("https://a.test/hidden") + "</foo>" +
           outline("https://a.test/b", "extra=\"1\"") + "</body></x:opml>",
       {"https://a.test/b"}},
      {"empty body", doc(""), {}},
  };
  for (const auto& c : cases) {
    const auto r = readOPML(c.document);
    ASSERT_TRUE(r) << c.label << ": " << r.error().message;
    EXPECT_EQ(feeds(*r), c.feeds) << c.label;
  }
}

TEST(OPML, Titles) {
  const std::string long600(600, 't');
  // Order of preference: title, then text when title is empty, then the feed address. A title of
  // blanks does not count as empty, so the fifth outline is dropped instead of falling back.
  const auto r = readOPML(doc(outline("https://a.test/1", "title=\" Tí \" text=\"T\"") +
                              outline("https://a.test/2", "title=\"\" text=\" Texto \"") +
                              outline("https://a.test/3") +
                              outline("https://a.test/4", "title=\"" + long600 + "\"") +
                              outline("https://a.test/5", "title=\"   \"")));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);  // a title of blanks fails the podcast rule
  EXPECT_EQ((*r)[0].title, "Tí");
  EXPECT_EQ((*r)[1].title, "Texto");
  EXPECT_EQ((*r)[2].title, "https://a.test/3");
  EXPECT_EQ((*r)[3].title, std::string(500, 't'));
  EXPECT_EQ((*r)[0], (Podcast{"Tí", "https://a.test/1", "", ""}));

  // A cut that ends on a blank is trimmed too, so the export reads back the same (a fuzz
  // finding: the 500th code point was a space).
  const auto cut = readOPML(doc(outline("https://a.test/6", "title=\"" + std::string(499, 't') +
                                                              " tail\"")));
  ASSERT_TRUE(cut);
  // The 499 letters and the blank fill the 500 characters kept; trimming the blank leaves 499.
  EXPECT_EQ(cut->at(0).title, std::string(499, 't'));
  EXPECT_EQ(readOPML(writeOPML(*cut)), cut);
}

TEST(OPML, DepthLimit) {
  // Level n holds the feed https://d.test/n; levels 0..24 are read, 25 and deeper are not.
  std::string nested;
  // Built from the inside out: level 30 comes first and each pass wraps the previous text, so
  // level 0 ends up outermost.
  for (int level = 30; level >= 0; --level)
    nested = outline("https://d.test/" + std::to_string(level), "", nested);
  const auto r = readOPML(doc(nested));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 25u);
  EXPECT_EQ(r->back().feed, "https://d.test/24");
}

TEST(OPML, CountIsCheckedWhenALevelIsEntered) {
  // 5001 podcasts on level 0 are all read (the check happened on entering it); a level
  // entered afterwards is skipped.
  std::string body;
  for (int i = 0; i < 5001; ++i) body += outline("https://n.test/" + std::to_string(i));
  body += outline("https://n.test/parent", "", outline("https://n.test/child"));
  const auto r = readOPML(doc(body));
  ASSERT_TRUE(r);
  // The parent is on level 0 and is still read, giving 5001 + 1. Its child sits on a level entered
  // once the list is already too long.
  EXPECT_EQ(r->size(), 5002u);
  EXPECT_EQ(r->back().feed, "https://n.test/parent");
}

TEST(OPML, Refusals) {
  // Empty text, a wrong root, unclosed elements, plain text, an undeclared entity, a foreign
  // encoding and a DOCTYPE with an external entity share one message, so a caller cannot tell them
  // apart.
  for (const std::string& bad :
       {std::string(""), std::string("<rss><body/></rss>"), std::string("<opml><body>"),
        std::string("not xml"), doc("&undefined;"),
        std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><opml/>"),
        std::string("<!DOCTYPE opml [<!ENTITY a SYSTEM \"file:///etc/hostname\">]><opml><body/></opml>")}) {
    const auto r = readOPML(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "OPML inválido");
  }
}

}  // namespace
}  // namespace kelvane

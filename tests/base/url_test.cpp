// The direct acceptance check against the rule it replaced, which asked libcurl's URL
// parser (kept here as the reference), on a table of addresses.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "app/base/text.h"
#include "app/base/url.h"

namespace kelvane {
namespace {

// The earlier rule, through curl's parser.
bool curlRule(std::string_view text) {
  if (text.empty() || text != trimSpace(text)) return false;
  if (text.find('#') != std::string_view::npos) return false;
  const std::string copy(text);
  // curl stops at the first NUL, so it would judge only the front of the text while the checks
  // below look at all of it.
  if (copy.find('\0') != std::string::npos) return false;
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // With no flags curl does not guess a missing scheme, so "/relative" fails here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return false;
  // Gives nothing when the address lacks the part. curl allocates the text it hands out, so it is
  // copied and then released with curl_free.
  const auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(u.get(), p, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::string out(raw);
    curl_free(raw);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || lowerASCII(*scheme) != "https") return false;
  const std::size_t colon = copy.find(':');
  // curl is lenient about the number of slashes, so the text is checked directly. In
  // "https:/a.test" the colon is at 5 and the two characters after it are "/a", which fails.
  if (copy.compare(colon + 1, 2, "//") != 0) return false;
  const auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return false;
  for (const CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    if (const auto v = part(p); v && !v->empty()) return false;
  }
  const std::size_t authorityEnd = copy.find_first_of("/?", colon + 3);
  const std::string authority = copy.substr(colon + 3, authorityEnd - (colon + 3));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  // Without a flag asking for the default port curl reports none when the address names none, and
  // that passes.
  if (const auto port = part(CURLUPART_PORT); port && *port != "443") return false;
  return true;
}

// No expected results are listed, because curlRule supplies them; the entries also seed the random
// edits. Some literals are split after a hex escape so that a following "c" or "C" is not read as
// another digit of it.
const char* const kAddresses[] = {
    "https://example.com/feed.xml", "HTTPS://Example.com/a?b=c", "https://a.test", "https://a.test?x",
    "https://a.test:443/", "https://a.test:/x", "https://a.test:0443/", "https://a.test:00000000443/",
    "https://a.test:8443/", "https://a.test:0/", "https://a.test:65536/", "https://a.test:+443/",
    "https://a.test:443:443/", "https://[::1]/", "https://[2001:db8::1]:443/x", "https://[::1]:/",
    "https://[::1]:80/", "https://[fe80::1%25eth0]/", "https://[fe80::1%eth0]/", "https://[fe80::1%]/",
    "https://[::ffff:1.2.3.4]/", "https://[1:2:3:4:5:6:1.2.3.4]/", "https://[1:2:3:4:5:6:7:8]/",
    "https://[1:2:3:4:5:6:7:8:9]/", "https://[1::2::3]/", "https://[::]/", "https://[:1]/",
    "https://[1:]/", "https://[1::]/", "https://[v1.x]/", "https://[1.2.3.4]/", "https://[::1/",
    "https://[::1]x/", "https://1.2.3.4/", "https://0x7f.1/", "https://999.1.1.1/", "https://0/",
    "https://a_b.test/", "https://a-b.test/", "https://a..test/", "https://.test/", "https://a.test./",
    "https://*.test/", "https://a{b}.test/", "https://a$b.test/", "https://a\"b.test/",
    "https://ex%41mple.test/", "https://a%.test/", "https://%2F/", "https://%00/", "https://a%20b/",
    "https://a.test/%zz", "https://a.test/~!$&'()*+,;=:@", "https://a.test\\x", "https://a.test/\\x",
    "https://a.test/\x7f", "https://a.test/\t", "https://a.test/x\n", " https://a.test/",
    "https://a.test/#", "https://a.test/x#top", "https://u@a.test/", "https://u:p@a.test/",
    "https://:443/", "https:a.test", "https:/a.test", "https:///a.test", "http://a.test/",
    "ftp://a.test/", "/relative", "", "https://", "https://a.test/\xc3\xbc", "https://xn--bcher-kva.test/",
    "https://b\xc3\xbc" "cher.test/",  "https://B\xc3\x9c" "CHER.test:443/x",
};

// Runs both rules on the table as it stands, then on 20000 edited copies. The generator has a
// fixed seed, so a failing address comes up again on the next run.
TEST(Url, DirectCheckAgreesWithTheParserRule) {
  for (const char* a : kAddresses) EXPECT_EQ(isHTTPS(a), curlRule(a)) << a;
  // Small edits of the table's addresses, where nothing is deliberately judged anew
  // (spaces, and hosts no international name can be made of).
  std::mt19937 random(7);
  const std::string alphabet = "aZ09:/?#@[]%.-_~!$&'()*+,;=\\^`{}|<>\"x";
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = kAddresses[random() % std::size(kAddresses)];
    for (int edit = 0, edits = 1 + static_cast<int>(random() % 3); edit < edits; ++edit) {
      // An address of eight characters or fewer has nothing to edit, and at exactly eight the
      // remainder below would divide by zero. The check is inside the loop because erasing can
      // shorten the text between edits.
      if (s.size() < 9) break;
      const std::size_t at = 8 + random() % (s.size() - 8);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: s.insert(at, 1, c); break;
        case 1: s.erase(at, 1); break;
        default: s[at] = c;
      }
    }
    // An edit can split a multibyte character, and text that is no longer UTF-8 is left out along
    // with spaces.
    if (s.find(' ') != std::string::npos || toValidUTF8(s) != s) continue;
    const std::size_t hostEnd = s.find_first_of("/?", 8);
    const std::string host = s.substr(0, hostEnd);
    bool ascii = true;
    for (const char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '%';
    if (!ascii) continue;
    ++compared;
    EXPECT_EQ(isHTTPS(s), curlRule(s)) << s;
  }
  // At least half of the edited addresses must get through the filters, or the loop could pass
  // while comparing almost nothing.
  EXPECT_GT(compared, 10000);
}

// Where the rule now reads addresses as browsers do.
TEST(Url, SpacesAndInternationalNames) {
  struct Case {
    const char* text;
    bool ok;
    // Checked for refused addresses as well, since requestAddress does not apply the acceptance
    // rule: it escapes spaces after the host, leaves those in the host alone, and gives an empty
    // string when the host cannot become a name.
    const char* requested;  // requestAddress
  } cases[] = {
      {"https://a.test/my episode.mp3", true, "https://a.test/my%20episode.mp3"},
      {"https://a.test/a b?q=c d", true, "https://a.test/a%20b?q=c%20d"},
      {"https://a.test?x y", true, "https://a.test?x%20y"},
      {"https://a b.test/", false, "https://a b.test/"},
      {"https://a.test /", false, "https://a.test /"},
      {"https://a.test/ ", false, "https://a.test/%20"},  // surrounding blanks still fail
      {"https://a.test/a\tb", false, "https://a.test/a\tb"},
      {"https://b\xc3\xbc" "cher.test/x y", true, "https://xn--bcher-kva.test/x%20y"},
      {"https://B\xc3\x9c" "CHER.test:443/", true, "https://xn--bcher-kva.test:443/"},
      {"https://\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88/", true,
       "https://xn--r8jz45g.xn--zckzah/"},
      {"https://b%C3%BCcher.test/", true, "https://xn--bcher-kva.test/"},
      {"https://a\xff.test/", false, ""},             // not UTF-8: no name to look up
      {"https://b\xc3\xbc" "cher-.test/", false, ""},  // not a valid international name
      {"https://xn--bcher-kva.test/", true, "https://xn--bcher-kva.test/"},
      {"/episodes/a b.mp3", false, "/episodes/a%20b.mp3"},  // a relative redirect target
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHTTPS(c.text), c.ok) << c.text;
    EXPECT_EQ(requestAddress(c.text), c.requested) << c.text;
  }
  // The inner space stays as written; only requestAddress turns it into %20.
  EXPECT_EQ(safeHTTPS(" https://a.test/a b "), "https://a.test/a b");
}

}  // namespace
}  // namespace kelvane

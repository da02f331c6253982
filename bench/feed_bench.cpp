// The RSS reader on a feed of 10,000 items just under the 16 MiB limit, beside a bare expat
// pass (handlers that only count) over the same bytes, in the same run; then the peak memory
// of one parse, measured in a fresh child process. The same for the Latin-1 form of the feed.
#include <expat.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/catalog/catalog.h"

namespace {

using kelvane::kFeedLimit;
using Clock = std::chrono::steady_clock;

// Accented letters as UTF-8; the Latin-1 form replaces each by its one byte.
const char* const kWords[] = {"episódio", "ciência", "história", "notícias", "coração", "educação",
                              "música",   "energia", "política", "viagens",  "saúde",   "análise"};

std::string dateFor(int i) {
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[64];
  const int day = 1 + i % 28;
  const int month = i % 12;
  const int year = 2010 + i % 14;
  switch (i % 4) {
    case 0:
      std::snprintf(out, sizeof out, "%s, %02d %s %d 07:30:00 +0000", kDays[i % 7], day,
                    kMonths[month], year);
      break;
    case 1:
      std::snprintf(out, sizeof out, "%s, %02d %s %d 18:05:09 GMT", kDays[i % 7], day,
                    kMonths[month], year);
      break;
    case 2:
      std::snprintf(out, sizeof out, "%d-%02d-%02dT06:00:00.250+01:00", year, month + 1, day);
      break;
    default:
      std::snprintf(out, sizeof out, "%s, %d %s %d 23:59:59 -0300", kDays[i % 7], day,
                    kMonths[month], year);
  }
  return out;
}

std::string durationFor(int i) {
  switch (i % 3) {
    case 0:
      return std::to_string(600 + i % 3000);
    case 1:
      return std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 49);
    default:
      return "1:" + std::to_string(10 + i % 49) + ":0" + std::to_string(i % 10);
  }
}

// About `size` bytes of description text: entities, markup in CDATA, accented words.
std::string description(int i, std::size_t size) {
  std::string d =
      "<![CDATA[<p>Notas do episódio " + std::to_string(i) + " &mdash; <b>ligações</b></p>]]>";
  for (int w = 0; d.size() < size; ++w) {
    d += kWords[(i + w) % 12];
    d +=
        (w % 9 == 0) ? " &amp; " : (w % 13 == 0 ? " &lt;b&gt; " : (w % 17 == 0 ? " &#233; " : " "));
  }
  return d;
}

std::string makeFeed(std::size_t descriptionSize) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
      "xmlns:psc=\"http://podlove.org/simple-chapters\" "
      "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\">\n"
      "<channel>\n<title>Ciência &amp; História</title>\n<itunes:author>Rádio "
      "Exemplo</itunes:author>\n"
      "<itunes:image href=\"https://cdn.test/cover.jpg\"/>\n";
  for (int i = 0; i < 10'000; ++i) {
    const std::string n = std::to_string(i);
    out += "<item>\n<title>Episódio " + n + ": " + kWords[i % 12] + " &amp; " +
           kWords[(i + 5) % 12] + "</title>\n";
    out += "<itunes:title>Episódio " + n + "</itunes:title>\n";
    out += "<guid isPermaLink=\"false\">urn:kelvane:bench:" + n + "</guid>\n";
    out += "<link>https://feeds.test/episodes/" + n + "</link>\n";
    out += "<pubDate>" + dateFor(i) + "</pubDate>\n";
    out += "<itunes:duration>" + durationFor(i) + "</itunes:duration>\n";
    out += "<itunes:explicit>false</itunes:explicit>\n";
    out += "<description>" + description(i, descriptionSize) + "</description>\n";
    out += "<enclosure url=\"https://cdn.test/audio/" + n +
           ".mp3\" length=\"12345678\" type=\"audio/mpeg\"/>\n";
    if (i % 10 == 0) {
      out += "<psc:chapters version=\"1.2\">\n";
      for (int c = 0; c < 12; ++c) {
        out += "<psc:chapter start=\"00:" + std::to_string(10 + c * 4) + ":0" +
               std::to_string(c % 10) + ".500\" title=\"Capítulo " + std::to_string(c) + "\"/>\n";
      }
      out += "</psc:chapters>\n";
      out += "<podcast:chapters url=\"https://feeds.test/chapters/" + n +
             ".json\" type=\"application/json+chapters\"/>\n";
    }
    out += "</item>\n";
  }
  out += "</channel>\n</rss>\n";
  return out;
}

// Pads with a comment to `target` bytes (the feed stays just under the limit).
void padTo(std::string& doc, std::size_t target) {
  if (doc.size() + 8 > target) return;
  doc += "<!--" + std::string(target - doc.size() - 7, ' ') + "-->";
}

std::string toLatin1(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      out +=
          static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  const std::string from = "encoding=\"UTF-8\"";
  out.replace(out.find(from), from.size(), "encoding=\"ISO-8859-1\"");
  return out;
}

struct Counts {
  long elements = 0;
  long textBytes = 0;
};

// The baseline: expat with namespace processing and handlers that only count.
bool bareExpat(const std::string& doc, Counts& counts) {
  XML_Parser p = XML_ParserCreateNS(nullptr, '\x01');
  XML_SetUserData(p, &counts);
  XML_SetElementHandler(
      p, [](void* u, const XML_Char*, const XML_Char**) { ++static_cast<Counts*>(u)->elements; },
      [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(
      p, [](void* u, const XML_Char*, int n) { static_cast<Counts*>(u)->textBytes += n; });
  const bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

template <class F>
double medianSeconds(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Peak resident memory above the starting point while parsing once, in a child process
// so that earlier runs leave nothing behind. Returns KiB, or -1.
long parsePeakKiB(const std::string& doc) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);  // free heap inherited from earlier runs would hide the growth
    const long before = statusKiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the high-water mark
    const auto r = kelvane::parseFeed("https://feeds.test/feed.xml", doc);
    const long peak = statusKiB("VmHWM:");
    const long extra = r ? peak - before : -1;
    (void)!write(fds[1], &extra, sizeof extra);
    _exit(0);
  }
  close(fds[1]);
  long extra = -1;
  (void)!read(fds[0], &extra, sizeof extra);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return extra;
}

void report(const char* label, const std::string& doc) {
  Counts counts;
  if (!bareExpat(doc, counts)) {
    std::printf("%s: the generated feed does not parse\n", label);
    return;
  }
  std::size_t episodes = 0;
  // Interleaved, so that a busy machine slows both alike: medians of 9 of each.
  std::vector<double> oursRuns;
  std::vector<double> bareRuns;
  for (int i = 0; i < 9; ++i) {
    // The result is freed outside the timing: that is the caller's, after its use.
    kelvane::Result<kelvane::FeedResult> r = kelvane::invalid("");
    oursRuns.push_back(medianSeconds(1, [&] {
      r = kelvane::parseFeed("https://feeds.test/feed.xml", doc);
      episodes = r ? r->episodes.size() : 0;
    }));
    bareRuns.push_back(medianSeconds(1, [&] {
      Counts c;
      bareExpat(doc, c);
    }));
  }
  std::sort(oursRuns.begin(), oursRuns.end());
  std::sort(bareRuns.begin(), bareRuns.end());
  const double ours = oursRuns[oursRuns.size() / 2];
  const double bare = bareRuns[bareRuns.size() / 2];
  const double mb = static_cast<double>(doc.size()) / (1024 * 1024);
  const long peak = parsePeakKiB(doc);
  const double peakMB = static_cast<double>(peak) / 1024;
  std::printf(
      "%-8s %9.2f MiB %9zu episodes | bare expat %7.1f ms %7.1f MiB/s | parseFeed %7.1f ms %7.1f "
      "MiB/s | "
      "throughput %4.0f%% of bare (target >= 70%%) | parse peak +%5.1f MiB, with the document "
      "%4.2fx its size "
      "(target < 4x)\n",
      label, mb, episodes, bare * 1000, mb / bare, ours * 1000, mb / ours, 100 * bare / ours,
      peakMB, (peakMB + mb) / mb);
}

}  // namespace

int main() {
  // Size the descriptions (about 1 KB) so the document ends just under the limit.
  const std::size_t target = kFeedLimit - 1024;
  const std::size_t fixed = makeFeed(0).size();
  const auto fit = static_cast<std::size_t>(
      (static_cast<double>(target) - static_cast<double>(fixed)) / 10'000.0 * 0.97);
  std::string utf8 = makeFeed(fit);
  padTo(utf8, target);
  std::string latin1 = toLatin1(utf8);
  padTo(latin1, target);
  std::printf(
      "feed: 10,000 items, descriptions of about %zu bytes, %zu bytes (UTF-8), %zu bytes "
      "(Latin-1), "
      "limit %zu\n",
      fit, utf8.size(), latin1.size(), kFeedLimit);
  report("UTF-8", utf8);
  report("Latin-1", latin1);
  return 0;
}

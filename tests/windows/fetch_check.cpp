// Under Wine: the product's fetcher (libcurl over OpenSSL, both cross-built) reads and parses
// a feed from the fake publisher, an HTTPS server on 127.0.0.1 with a certificate from a test
// CA made here, reached through the same test options as the Linux tests use. The exit code
// says whether it worked.
#include <cstdio>

#include "app/base/context.h"
#include "app/catalog/catalog.h"
#include "app/catalog/fetcher.h"
#include "testing/fake_services.h"

int main() {
  using namespace kelvane;
  testing::TestNetwork net;
  net.publisher.feed("/show.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd">
<channel><title>Conversas à Janela</title><description>Um programa de teste</description>
<item><title>Episódio 1</title><guid>ep-1</guid>
<enclosure url="https://cdn.test/ep1.mp3" type="audio/mpeg" length="1000"/></item>
</channel></rss>)");
  const Fetcher fetcher(net.fetcherOptions());
  const auto feed = fetcher.feed(Context().withTimeout(std::chrono::seconds(30)),
                                 testing::FakePublisher::url("/show.xml"));
  if (!feed) {
    std::fprintf(stderr, "FAILED: feed: %s (%s)\n", feed.error().message.c_str(),
                 feed.error().detail.c_str());
    return 1;
  }
  if (feed->podcast.title != "Conversas à Janela" || feed->episodes.size() != 1 ||
      feed->episodes[0].title != "Episódio 1") {
    std::fprintf(stderr, "FAILED: feed read as \"%s\" with %zu episodes\n",
                 feed->podcast.title.c_str(), feed->episodes.size());
    return 1;
  }
  // An address the options do not route stays refused: the fetcher's public-address rule holds.
  const auto refused =
      fetcher.feed(Context().withTimeout(std::chrono::seconds(10)), "https://localhost/x.xml");
  if (refused) {
    std::fprintf(stderr, "FAILED: a loopback address outside the options was fetched\n");
    return 1;
  }
  std::printf("fetcher checks passed\n");
  return 0;
}

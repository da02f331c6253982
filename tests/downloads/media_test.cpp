// Media for the page's audio element: the pure rules (playable types, the type guessed from
// an address, HTTP dates), the downloaded file served with ranges and conditions over the
// real service, and the relay of the publisher's stream when there is no file.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/service/app.h"
#include "app/service/media.h"
#include "platform/platform.h"
#include "tests/downloads/rig.h"
#include "testing/test_files.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(MediaRules, PlayableTypes) {
  // Parameters, letter case and leading spaces do not matter as long as the text parses as a media
  // type. Otherwise the raw text is compared with its case kept, which is why the two "garbage"
  // entries differ. The octet-stream names must match in full, so a longer name that merely begins
  // with one is refused.
  const std::pair<const char*, bool> cases[] = {
      {"audio/mpeg", true},
      {"Audio/MPEG; charset=binary", true},
      {"video/mp4", true},
      {"application/octet-stream", true},
      {"binary/octet-stream", true},
      {"APPLICATION/OCTET-STREAM;x=1", true},
      {"application/ogg", false},
      {"text/html; charset=utf-8", false},
      {"", false},
      {"audio", false},
      {" audio/ogg", true},
      {"audio/ogg garbage", true},  // not a media type: the text as it is still begins with "audio/"
      {"Audio/ogg garbage", false},
      {"application/octet-stream-x", false},
  };
  for (const auto& [type, playable] : cases) EXPECT_EQ(mediaType(type), playable) << type;
}

TEST(MediaRules, TypeGuessedFromTheAddress) {
  // Only the extension of the path counts, in any letter case. "Episode.OPUS?token=1.mp3" is
  // judged by ".OPUS", and "e?f=.ogg" has no extension once the query is cut off. An address
  // without a known extension falls back to audio/mpeg.
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.test/show/Episode.OPUS?token=1.mp3", "audio/ogg"},
      {"https://a.test/e.ogg", "audio/ogg"},
      {"https://a.test/e.m4a", "audio/mp4"},
      {"https://a.test/e.MP4?x", "audio/mp4"},
      {"https://a.test/e.wav", "audio/wav"},
      {"https://a.test/e.aac", "audio/aac"},
      {"https://a.test/e.mp3", "audio/mpeg"},
      {"https://a.test/e?f=.ogg", "audio/mpeg"},
      {"https://a.test/e", "audio/mpeg"},
  };
  for (const auto& [address, type] : cases) EXPECT_EQ(guessMedia(address), type) << address;
}

TEST(MediaRules, HttpDates) {
  // Dates are written in this one form, but the table below reads three notations of the same
  // second. The two-digit year 94 is taken as 1994, and 31 February is refused instead of rolling
  // over into March.
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals keeps "no date" apart from 0, which is itself a valid time, the first
  // second of 1970.
  for (const auto& [text, value] : cases) EXPECT_EQ(parseHTTPDate(text), value) << text;
}

// Each test gets a new rig with one entry and one publisher route, and nothing on disk. Until
// downloadIt is called, a request for the media is answered by the relay.
class MediaRoute : public ::testing::Test {
 protected:
  // The odd size puts 7 bytes after offset 300,000, which gives the open range in the table below
  // a short, exact answer.
  static constexpr std::uint64_t kSize = 300'007;
  // The cookie and the extra header are in the publisher's reply so that a relay test can check
  // that neither reaches the page.
  void SetUp() override {
    // Ranges are honoured by the publisher; an upper-case extension with a query string.
    rig.media.route("/Show.OPUS", MediaReply{.contentType = "audio/ogg", .bytes = kSize, .ranges = true,
                                             .headers = {{"Set-Cookie", "a=b"}, {"X-Secret", "1"}}});
    // The entry's address carries a query that the route does not have. The host still finds the
    // route by path, and the relay test checks that the query is sent on.
    key = rig.entry("/Show.OPUS?session=9");
  }
  // Waiting for "done" means the file is complete under its final name before the test asks for it
  // or tampers with it.
  void downloadIt() {
    ASSERT_TRUE(startDownload(rig.app(), key));
    ASSERT_EQ(rig.waitFinished(key).status, "done");
  }
  std::string target() const { return "/api/media?key=" + key; }

  Rig rig;
  std::string key;
};

TEST_F(MediaRoute, LocalFileWithRangesHeadAndConditions) {
  downloadIt();
  // The count is taken after the download, which made a request of its own. Comparing with it at
  // the end shows that no later request went to the publisher.
  const int publisherHits = rig.media.hits("/Show.OPUS");
  // One client makes the requests over a connection that is kept open. A reply whose length did
  // not match its body would therefore spoil the one after it.
  HttpClient client(rig.service->host());

  const HttpReply whole = rig.request(client, "GET", target());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "audio/ogg");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.body, mediaBytes(0, kSize));
  // The date comes from the service's own reply, so the conditions below use the same whole second
  // that it compares with. The check that it parses must come before the two dereferences further
  // down.
  const std::string modified(whole.header("Last-Modified"));
  ASSERT_TRUE(parseHTTPDate(modified)) << modified;

  struct Case {
    const char* label;
    std::vector<Header> headers;
    int status;
    std::uint64_t first, length;  // of the body, for 200 and 206
    // The text stops after the slash and the file size is added when comparing. An empty text
    // means that the header is not checked.
    const char* contentRange;
  };
  const std::string size = std::to_string(kSize);
  const std::string later = httpDate(*parseHTTPDate(modified) + 3600);
  const std::string earlier = httpDate(*parseHTTPDate(modified) - 3600);
  // Both ends of a range are included, so 1000-1999 is 1000 bytes. The suffix of 10 starts at
  // 300,007 - 10 = 299,997. If-Range lets the range through only when its date equals the file's;
  // with another date or an entity tag the whole file is sent with 200, so a page never joins
  // pieces of two versions.
  const Case cases[] = {
      {"middle range", {{"Range", "bytes=1000-1999"}}, 206, 1000, 1000, "bytes 1000-1999/"},
      {"open range", {{"Range", "bytes=300000-"}}, 206, 300000, 7, "bytes 300000-300006/"},
      {"suffix range", {{"Range", "bytes=-10"}}, 206, kSize - 10, 10, "bytes 299997-300006/"},
      {"range past the end", {{"Range", "bytes=400000-"}}, 416, 0, 0, "bytes */"},
      {"several ranges: the whole file", {{"Range", "bytes=0-1,5-6"}}, 200, 0, kSize, ""},
      {"not modified", {{"If-Modified-Since", modified}}, 304, 0, 0, ""},
      {"modified since", {{"If-Modified-Since", earlier}}, 200, 0, kSize, ""},
      {"if-none-match star", {{"If-None-Match", "*"}}, 304, 0, 0, ""},
      {"unmodified since earlier", {{"If-Unmodified-Since", earlier}}, 412, 0, 0, ""},
      {"unmodified since later", {{"If-Unmodified-Since", later}, {"Range", "bytes=0-0"}}, 206, 0, 1, "bytes 0-0/"},
      {"if-range same date", {{"If-Range", modified}, {"Range", "bytes=5-9"}}, 206, 5, 5, "bytes 5-9/"},
      {"if-range other date", {{"If-Range", earlier}, {"Range", "bytes=5-9"}}, 200, 0, kSize, ""},
      {"if-range entity tag", {{"If-Range", "\"abc\""}, {"Range", "bytes=5-9"}}, 200, 0, kSize, ""},
  };
  for (const Case& c : cases) {
    const HttpReply r = rig.request(client, "GET", target(), c.headers);
    EXPECT_EQ(r.status, c.status) << c.label;
    // Only 200 and 206 carry media. For 304, 412 and 416 the status decides, and the body is not
    // compared.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.body, mediaBytes(c.first, c.length)) << c.label;
      EXPECT_EQ(r.header("Content-Type"), "audio/ogg") << c.label;
    }
    if (*c.contentRange != '\0') {
      EXPECT_EQ(r.header("Content-Range"), c.contentRange + size) << c.label;
    }
  }

  // HEAD must give the status and headers that GET would give for the same range, so the length is
  // 10 although no body follows.
  const HttpReply head = rig.request(client, "HEAD", target(), {{"Range", "bytes=10-19"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.header("Content-Range"), "bytes 10-19/" + size);
  EXPECT_TRUE(head.body.empty());
  // The kept-alive connection is still in step after the HEAD.
  EXPECT_EQ(rig.request(client, "GET", target(), {{"Range", "bytes=0-3"}}).body, mediaBytes(0, 4));
  EXPECT_EQ(rig.media.hits("/Show.OPUS"), publisherHits);  // all of it from the disk
}

TEST_F(MediaRoute, LinksPlantedInTheDataFolderAreNeverFollowed) {
  const std::filesystem::path secret = rig.dir / "secret.txt";
  { std::ofstream(secret) << "not media"; }
  // A link as the media file: not served (the publisher's copy is relayed instead).
  downloadIt();
  std::filesystem::remove(rig.mediaFile(key));
  // The entry still says that the episode is downloaded, and only the file has been swapped. The
  // service must therefore judge the file itself and not rely on the stored flag.
  std::filesystem::create_symlink(secret, rig.mediaFile(key));
  const HttpReply served = rig.request("GET", target());
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.body == mediaBytes(0, kSize)) << "from the publisher, not the link's target";
  // A link as the partial file of a download: the download fails, the target stays.
  std::filesystem::remove(rig.mediaFile(key));
  // This clears the downloaded flag. With the flag still set, startDownload would succeed without
  // a transfer, and the link at the partial file's name would never be put to the test.
  ASSERT_TRUE(rig.store->removeDownload(key));
  std::filesystem::create_symlink(secret, rig.partialFile(key));
  ASSERT_TRUE(startDownload(rig.app(), key));
  EXPECT_EQ(rig.waitFinished(key).status, "error");
  EXPECT_EQ(kelvane::testing::readFile(secret), "not media") << "the link's target was written";
}

TEST_F(MediaRoute, RelayWhenTheFileIsGoneForwardsOnlyTheRange) {
  downloadIt();
  // The file is deleted without telling the store, so the entry still counts as downloaded. The
  // relay has to step in because the file is missing, not because of the flag.
  ASSERT_TRUE(platform::removeFile(rig.mediaFile(key)));
  const HttpReply r = rig.request("GET", target(), {{"Range", "bytes=10-19"}, {"User-Agent", "page"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, mediaBytes(10, 10));
  EXPECT_EQ(r.header("Content-Range"), "bytes 10-19/" + std::to_string(kSize));
  EXPECT_EQ(r.header("Content-Type"), "audio/ogg");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Content-Length"), "10");
  EXPECT_FALSE(r.has("Set-Cookie"));
  EXPECT_FALSE(r.has("X-Secret"));
  EXPECT_FALSE(r.has("Last-Modified"));

  // The download made the first request to this host, so the relay's request is the last in the
  // list. It is copied here because the requests further down add more.
  const TestRequest sent = rig.media.requests().back();
  EXPECT_EQ(sent.target, "/Show.OPUS?session=9");
  EXPECT_EQ(sent.header("Range"), "bytes=10-19");
  // The cookie holds the page's session with this service, and it must not be passed on to the
  // publisher.
  EXPECT_EQ(sent.header("Cookie"), "");
  EXPECT_NE(sent.header("User-Agent"), "page");

  const HttpReply whole = rig.request("GET", target());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, mediaBytes(0, kSize));
  const HttpReply head = rig.request("HEAD", target());
  EXPECT_EQ(head.status, 200);
  // A relayed HEAD still reports the publisher's full length, so the page can learn the size
  // without any media being sent.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kSize));
  EXPECT_TRUE(head.body.empty());
  EXPECT_FALSE(platform::fileExists(rig.mediaFile(key)));  // listening never writes to disk
}

TEST_F(MediaRoute, RelayRefusals) {
  struct Case {
    const char* label;
    MediaReply reply;
    int status;
    std::string body;
  };
  // A failure at the publisher becomes 502 with the reason as JSON. The second reply has a
  // playable type, so it is the publisher's status alone that gets it refused.
  const Case cases[] = {
      {"not audio", MediaReply{.contentType = "text/html", .bytes = 100}, 502,
       "{\"error\":\"origem não devolveu áudio\"}\n"},
      {"publisher error", MediaReply{.status = 500, .contentType = "audio/mpeg", .bytes = 10}, 502,
       "{\"error\":\"servidor do podcast respondeu HTTP 500\"}\n"},
  };
  for (const Case& c : cases) {
    // Replacing the route keeps the path, so the same entry and key meet a different reply in each
    // round. Nothing was downloaded in this test, so each request goes through the relay.
    rig.media.route("/Show.OPUS", c.reply);
    const HttpReply r = rig.request("GET", target());
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body, c.body) << c.label;
  }
  // A key that is well formed but unknown and one that is no key at all get the same 404, in plain
  // text and not as the JSON used for relay errors.
  for (const std::string& k : {std::string(64, 'b'), std::string("nothex")}) {
    const HttpReply r = rig.request("GET", "/api/media?key=" + k);
    EXPECT_EQ(r.status, 404) << k;
    EXPECT_EQ(r.body, "404 page not found\n") << k;
  }
  EXPECT_EQ(rig.request("POST", target()).status, 405);
}

TEST_F(MediaRoute, RelayStopsWhenThePageDropsTheRequest) {
  // A reply of 4 GiB cannot end by itself within the limits below, so a fall in active connections
  // has to come from the dropped request.
  rig.media.route("/Show.OPUS", MediaReply{.bytes = 4ULL << 30, .chunkSize = 64 * 1024});
  {
    HttpClient client(rig.service->host());
    // The request is written by hand so that the client can leave without reading the reply. It
    // must then supply the host and the session cookie itself.
    ASSERT_TRUE(client.sendRaw("GET " + target() + " HTTP/1.1\r\nHost: " + rig.service->host() +
                               "\r\nCookie: kelvane_session=" + rig.app().token + "\r\n\r\n"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (rig.media.active() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // The relay has to be seen running before the client leaves. Otherwise the wait for zero below
    // would be met at once and prove nothing.
    ASSERT_EQ(rig.media.active(), 1);
    client.disconnect();
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (rig.media.active() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.media.active(), 0) << "the publisher is still sending";
}

// On Linux this folder has one entry for each thread of the process, so the count includes the
// test's own threads as well as those of the service.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits up to `limit` for `done`; returns how long it took, or nothing.
template <class Done>
std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit, Done done) {
  const auto start = std::chrono::steady_clock::now();
  // The condition is tested before the time, so one that already holds succeeds at once. It is
  // polled every 5 ms, and the time returned can be late by about that much.
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A publisher that sends its head and a first block, then holds the rest (watching its
// client, so that it counts as gone once the relay hangs up).
const MediaReply kStalled{.bytes = 1 << 20, .chunkSize = 1024, .chunkDelay = std::chrono::minutes(10)};

TEST_F(MediaRoute, StalledRelaysDroppedByThePageEndAtOnce) {
  rig.media.route("/Show.OPUS", kStalled);
  // The count is taken before the first page connects, so that the rise and the return can both be
  // measured against it.
  const int threadsBefore = threadCount();
  {
    std::vector<std::unique_ptr<HttpClient>> pages;
    for (int i = 0; i < 20; ++i) {
      pages.push_back(std::make_unique<HttpClient>(rig.service->host()));
      ASSERT_TRUE(pages.back()->sendRaw("GET " + target() + " HTTP/1.1\r\nHost: " + rig.service->host() +
                                        "\r\nCookie: kelvane_session=" + rig.app().token + "\r\n\r\n"));
    }
    ASSERT_TRUE(within(10s, [&] { return rig.media.active() == 20; })) << rig.media.active();
    std::this_thread::sleep_for(100ms);
    // At least two more threads for each of the 20 relays must be alive. Without this rise, the
    // later return to the old count would show nothing.
    EXPECT_GE(threadCount(), threadsBefore + 40);
  }  // the pages drop their requests
  // The publisher's next block is ten minutes away, so a relay that noticed the drop only on new
  // data would miss this limit of 3 s.
  const auto publishers = within(3s, [&] { return rig.media.active() == 0; });
  // This wait starts after the one for the publishers has ended, so its time does not include the
  // other. Fewer threads than before are accepted too, as an older one may have ended meanwhile.
  const auto threads = within(3s, [&] { return threadCount() <= threadsBefore; });
  ASSERT_TRUE(publishers) << rig.media.active() << " publisher connections still open";
  ASSERT_TRUE(threads) << threadCount() << " threads, " << threadsBefore << " before";
  std::printf("20 stalled relays dropped: publishers gone after %lld ms, threads back after %lld ms\n",
              static_cast<long long>(publishers->count()), static_cast<long long>(threads->count()));
}

TEST_F(MediaRoute, ExitWithAStalledRelayOpenEnds) {
  rig.media.route("/Show.OPUS", kStalled);
  HttpClient page(rig.service->host());
  ASSERT_TRUE(page.sendRaw("GET " + target() + " HTTP/1.1\r\nHost: " + rig.service->host() +
                           "\r\nCookie: kelvane_session=" + rig.app().token + "\r\n\r\n"));
  ASSERT_TRUE(within(10s, [&] { return rig.media.active() == 1; }));
  // The clock starts before the exit request is sent, so the printed time includes that request
  // and its reply.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.request("POST", "/api/exit").status, 200);
  // A join has no time limit of its own. Running it in another thread lets the test wait 3 s for
  // the result and report a service that hangs.
  auto ended = std::async(std::launch::async, [&] { rig.serving.join(); });
  ASSERT_EQ(ended.wait_for(3s), std::future_status::ready) << "the service did not end with the relay open";
  std::printf("exit with a stalled relay: the service ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count()));
  // The end of the service must also close the connection to the page, which would otherwise go on
  // waiting for the rest of the stream.
  EXPECT_TRUE(page.closedByServer(1s));
}

}  // namespace
}  // namespace kelvane::testing

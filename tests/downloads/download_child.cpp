// A process that downloads one episode and is killed part-way by crash_test.cpp.
// Arguments: data folder, file with the test CA's PEM, port of the fake media host, path.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/base/clock.h"
#include "app/catalog/fetcher.h"
#include "app/library/model.h"
#include "app/service/app.h"
#include "app/service/downloads.h"
#include "platform/platform.h"
#include "testing/fake_media.h"
#include "testing/fake_services.h"

int main(int argc, char** argv) {
  using namespace kelvane;
  if (argc != 5) return 2;
  SystemClock clock;
  auto store = loadStore(argv[1], clock);
  auto pem = platform::readFile(argv[2]);
  if (!store || !pem) return 3;
  const testing::TestCA ca{.caPEM = *pem, .leafPEM = "", .leafKeyPEM = ""};
  Fetcher fetcher(testing::optionsFor(ca, {{testing::FakeMedia::kHost, std::atoi(argv[3])}}));
  App app(**store, &fetcher, "127.0.0.1:1", std::string(64, '0'), PageSet{});
  const std::string url = testing::FakeMedia::url(argv[4]);
  const Podcast podcast{.title = "P", .feed = "https://feeds.test/p.xml", .artwork = "", .author = ""};
  auto key = (*store)->upsert(podcast, Episode{.id = "1", .title = "E", .url = url}, "prepare", false);
  if (!key) return 4;
  const Status st = download(app, Context{}, *key, url);
  std::printf("%s\n", st ? "done" : st.error().message.c_str());
  return st ? 0 : 1;
}

// kelvane-harness: the real application service wired to the test doubles, for browser tests
// and for trying the product by hand. It starts a fake publisher with a few sample podcasts
// (feeds, chapter files, short spoken audio made at start with espeak-ng and sox) and a fake
// directory that offers them, opens the service over a data folder exactly as the
// application does, and prints the entry address as its first line on standard output.
// Ends on SIGINT or SIGTERM, or when the pages ask the service to exit.
//
//   kelvane-harness [--data-dir DIR] [--no-audio] [--long-episodes N]
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/base/clock.h"
#include "app/catalog/fetcher.h"
#include "app/library/model.h"
#include "app/catalog/xml_doc.h"
#include "app/service/service.h"
#include "platform/platform.h"
#include "testing/fake_services.h"

namespace {

namespace fs = std::filesystem;
using kelvane::testing::FakePublisher;
using kelvane::testing::TestNetwork;

struct SampleEpisode {
  std::string slug;
  std::string title;
  std::string speech;
  std::string date;
  int padSeconds;  // silence after the speech, so that seeking has room
  bool ranges = true;
};

struct SamplePodcast {
  std::string slug;
  std::string title;
  std::string author;
  std::string colour;
  std::vector<SampleEpisode> episodes;
};

const std::vector<SamplePodcast> kSamples = {
    {"ciencia",
     "Ciência em Português",
     "Rádio Kelvane",
     "#2a7f62",
     {{"c1", "O universo em cinco minutos",
       "Olá. Este é o primeiro episódio de Ciência em Português.",
       "Tue, 05 Mar 2024 07:30:00 +0000", 40},
      {"c2", "Porque é que o céu é azul", "Segundo episódio. Hoje falamos da luz e do céu.",
       "Tue, 12 Mar 2024 07:30:00 +0000", 25},
      {"c3", "Vulcões & terramotos", "Terceiro episódio, sobre vulcões e terramotos.",
       "2024-03-19T07:30:00Z", 15}}},
    {"historia",
     "História Curta",
     "Ana Exemplo",
     "#8a4b2a",
     {{"h1", "A fundação de Portugal", "História Curta, episódio um.",
       "Mon, 4 Mar 2024 10:00:00 +0000", 20},
      {"h2", "Os descobrimentos",
       "História Curta, episódio dois. Este ficheiro não aceita intervalos.",
       "Mon, 11 Mar 2024 10:00:00 +0000", 10, false}}},
    {"tecnologia",
     "Tecnologia Hoje",
     "Equipa Tecnologia",
     "#2a4f8a",
     {{"t1", "Computadores quânticos", "Tecnologia Hoje. Computadores quânticos.",
       "Wed, 06 Mar 2024 18:00:00 GMT", 12},
      {"t2", "A Internet das coisas", "Tecnologia Hoje. A internet das coisas.",
       "Wed, 13 Mar 2024 18:00:00 GMT", 12}}},
};

// Spoken audio as Ogg Vorbis; a second of silence when the tools are missing or fail.
std::string makeAudio(const fs::path& work, const SampleEpisode& e, bool speak) {
  const fs::path wav = work / (e.slug + ".wav");
  const fs::path ogg = work / (e.slug + ".ogg");
  bool ok = false;
  if (speak) {
    ok = kelvane::platform::hidden("espeak-ng", {"-v", "pt", "-w", wav.string(), e.speech})
             .has_value() &&
         kelvane::platform::hidden(
             "sox", {wav.string(), ogg.string(), "pad", "0", std::to_string(e.padSeconds)})
             .has_value();
  }
  if (!ok) {
    ok = kelvane::platform::hidden("sox", {"-n", "-r", "22050", "-c", "1", ogg.string(), "trim",
                                           "0", std::to_string(e.padSeconds)})
             .has_value();
  }
  std::error_code ec;
  const auto size = ok ? fs::file_size(ogg, ec) : 0;
  if (!ok || ec) return {};
  std::string bytes(size, '\0');
  std::FILE* f = std::fopen(ogg.c_str(), "rb");
  if (f == nullptr) return {};
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  bytes.resize(n);
  return bytes;
}

std::string makeArtwork(const fs::path& work, const SamplePodcast& p) {
  const fs::path png = work / (p.slug + ".png");
  if (!kelvane::platform::hidden("convert", {"-size", "600x600", "xc:" + p.colour, png.string()}))
    return {};
  std::error_code ec;
  const auto size = fs::file_size(png, ec);
  if (ec) return {};
  std::string bytes(size, '\0');
  std::FILE* f = std::fopen(png.c_str(), "rb");
  if (f == nullptr) return {};
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  return bytes;
}

// Serves the sample podcasts and returns their directory entries.
nlohmann::json publishSamples(TestNetwork& net, const fs::path& work, bool speak, int longEpisodes) {
  nlohmann::json results = nlohmann::json::array();
  for (const SamplePodcast& p : kSamples) {
    const std::string artwork = FakePublisher::url("/art/" + p.slug + ".png");
    if (std::string png = makeArtwork(work, p); !png.empty()) {
      net.publisher.media("/art/" + p.slug + ".png", std::move(png), "image/png", false);
    }
    std::string feed =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
        "xmlns:psc=\"http://podlove.org/simple-chapters\" "
        "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\">\n"
        "<channel>\n<title>" +
        kelvane::xmlEscape(p.title) + "</title>\n<itunes:author>" + kelvane::xmlEscape(p.author) +
        "</itunes:author>\n<itunes:image href=\"" + artwork + "\"/>\n";
    for (std::size_t i = 0; i < p.episodes.size(); ++i) {
      const SampleEpisode& e = p.episodes[i];
      const std::string media = "/audio/" + e.slug + ".ogg";
      std::string audio = makeAudio(work, e, speak);
      feed += "<item>\n<title>" + kelvane::xmlEscape(e.title) + "</title>\n<guid isPermaLink=\"false\">" +
              e.slug + "</guid>\n<link>" + FakePublisher::url("/episodes/" + e.slug) +
              "</link>\n<pubDate>" + e.date + "</pubDate>\n<itunes:duration>" +
              std::to_string(e.padSeconds + 4) + "</itunes:duration>\n" +
              "<description><![CDATA[<p>" + kelvane::xmlEscape(e.speech) + "</p>]]></description>\n" +
              "<enclosure url=\"" + FakePublisher::url(media) + "\" length=\"" +
              std::to_string(audio.size()) + "\" type=\"audio/ogg\"/>\n";
      if (i == 0) {
        feed +=
            "<psc:chapters version=\"1.2\">\n<psc:chapter start=\"00:00:00\" title=\"Abertura\"/>\n"
            "<psc:chapter start=\"00:00:05.5\" title=\"Desenvolvimento\"/>\n"
            "<psc:chapter start=\"00:00:15\" title=\"Fim\"/>\n</psc:chapters>\n";
      } else if (i == 1) {
        const std::string chapters = "/chapters/" + e.slug + ".json";
        feed += "<podcast:chapters url=\"" + FakePublisher::url(chapters) +
                "\" type=\"application/json+chapters\"/>\n";
        net.publisher.chapters(
            chapters, R"({"version": "1.2.0", "chapters": [)"
                      R"({"startTime": 0, "title": "Início"}, {"startTime": 4, "title": "Meio"},)"
                      R"({"startTime": 9.5, "title": "Conclusão"}]})");
      }
      feed += "</item>\n";
      net.publisher.media(media, std::move(audio), "audio/ogg", e.ranges);
    }
    feed += "</channel>\n</rss>\n";
    const std::string path = "/" + p.slug + ".xml";
    net.publisher.feed(path, std::move(feed));
    results.push_back({{"collectionName", p.title},
                       {"artistName", p.author},
                       {"feedUrl", FakePublisher::url(path)},
                       {"artworkUrl600", artwork},
                       {"artworkUrl100", artwork}});
  }
  // A long feed that the directory does not list (opened by its address): paging through
  // its episode list, and a title long enough to show any overflow in the layout. Its size is
  // --long-episodes (the rendering benchmark asks for the reader's 10,000).
  std::string longFeed =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">\n<channel>\n"
      "<title>Arquivo Longo de Conversas Intermináveis sobre Tudo e Mais Alguma Coisa</title>\n";
  for (int i = 1; i <= longEpisodes; ++i) {
    const std::string n = std::to_string(i);
    const int day = 1 + (i - 1) % 28;
    const int month = 1 + ((i - 1) / 28) % 12;
    const int year = 2000 + (i - 1) / (28 * 12);
    char date[40];
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT08:00:00Z", year, month, day);
    longFeed += "<item>\n<title>Episódio " + n +
                " — uma conversa muito longa cujo título não cabe numa só linha do ecrã</title>\n"
                "<guid isPermaLink=\"false\">longo-" + n + "</guid>\n<pubDate>" + date +
                "</pubDate>\n<enclosure url=\"" + FakePublisher::url("/audio/longo-" + n + ".ogg") +
                "\" length=\"1000\" type=\"audio/ogg\"/>\n</item>\n";
  }
  longFeed += "</channel>\n</rss>\n";
  net.publisher.feed("/longo.xml", std::move(longFeed));
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dataDir;
  bool speak = true;
  int longEpisodes = 400;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--data-dir" || a == "-data-dir") && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (a.starts_with("--data-dir=")) {
      dataDir = a.substr(11);
    } else if (a == "--no-audio") {
      speak = false;
    } else if (a == "--long-episodes" && i + 1 < argc) {
      // Up to 40,000 items (about 12 MB) keeps the feed under the reader's 16 MiB limit.
      const std::string_view n = argv[++i];
      const auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), longEpisodes);
      if (err != std::errc{} || end != n.data() + n.size() || longEpisodes < 1 || longEpisodes > 40000) {
        std::cerr << "kelvane-harness: --long-episodes takes a number from 1 to 40000\n";
        return 2;
      }
    } else {
      std::cerr << "usage: kelvane-harness [--data-dir DIR] [--no-audio] [--long-episodes N]\n";
      return 2;
    }
  }
  // Signals are taken by one thread below; block them before any other thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::error_code ec;
  const fs::path work =
      fs::temp_directory_path() / ("kelvane-harness-" + std::to_string(::getpid()));
  fs::create_directories(work, ec);
  if (dataDir.empty()) dataDir = work / "data";
  if (auto made = kelvane::platform::createPrivateFolder(dataDir); !made) {
    std::cerr << "kelvane-harness: " << made.error().message << "\n";
    return 1;
  }

  TestNetwork net;
  net.directory.results(publishSamples(net, work, speak, longEpisodes));

  // Built as the application builds it (app/startup.cpp), with the doubles' fetcher.
  kelvane::SystemClock clock;
  auto store = kelvane::loadStore(dataDir, clock);
  if (!store) {
    std::cerr << "kelvane-harness: " << store.error().message << "\n";
    return 1;
  }
  kelvane::Fetcher fetcher(net.fetcherOptions());
  auto service = kelvane::openService(**store, &fetcher);
  if (!service) {
    std::cerr << "kelvane-harness: " << service.error().message << "\n";
    return 1;
  }
  std::cout << (*service)->entryAddress() << std::endl;
  std::cerr << "data folder: " << dataDir.string() << "\n";
  for (const SamplePodcast& p : kSamples)
    std::cerr << "sample feed: " << FakePublisher::url("/" + p.slug + ".xml") << "\n";

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    (*service)->close();
  });
  const kelvane::Status served = (*service)->serve();
  // Wake the waiter if the service ended by itself (the pages' exit request).
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  service->reset();
  fs::remove_all(work, ec);
  if (!served) {
    std::cerr << "kelvane-harness: " << served.error().message << "\n";
    return 1;
  }
  return 0;
}

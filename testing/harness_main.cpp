// kelvane-harness: the real application service wired to the test doubles, for browser tests
// and for trying the product by hand. It starts a fake publisher with a few sample podcasts
// (feeds, chapter files, short spoken audio made at start with espeak-ng and sox) and a
// catalogue of small ones, and a fake directory that answers each category name with its own
// list and any other term with the podcasts whose titles hold it (letter case aside). It opens
// the service over a data folder exactly as the application does, and prints the entry
// address as its first line on standard output. The fake account backend answers at the
// build's backend host, with one account ("@ana") whose phone the controls play.
// Ends on SIGINT or SIGTERM, or when the pages ask the service to exit.
//
//   kelvane-harness [--data-dir DIR] [--no-audio] [--long-episodes N] [--media-controls]
//                   [--account-backend PORT --account-ca PEMFILE]
//
// With --media-controls the desktop's media controls (MPRIS on the session bus) follow the
// pages' player, as in the application's window.
// --account-backend points the service at an account backend double that someone else runs
// on 127.0.0.1:PORT (certificate from the CA in PEMFILE), so that several harnesses (desktops)
// share one account; the phone controls then play the harness's own backend, which the
// service no longer uses.
//
// Controls, one command a line on standard input, each answered by one line on standard
// output, "ok" or "error: " and why (end of input ends the controls, not the harness):
//   publish PODCAST EPISODE TITLE  a new episode EPISODE (letters, digits, '-'), dated now and
//                                  with spoken audio, in the feed "/PODCAST.xml"; TITLE is
//                                  the rest of the line
//   notes HTML                     the description (the rest of the line) of the next
//                                  published episode
//   slow EPISODE                   the audio of EPISODE (made by publish) trickles out in small
//                                  chunks, so that a download's progress can be followed
//   publisher stop                 the publisher refuses connections
//   publisher start                the publisher listens again
//   phone approve [CODE]           the phone (account "@ana") approves the pairing of CODE, or
//                                  of the newest code waiting
//   phone approve-wrong-key [CODE] the same, with the library key sealed under a wrong key
//   phone recover SECRET           a new phone stages the recovery whose secret the computer
//                                  shows (the code beside its QR image), with a valid proof
//   phone recover-wrong            a new phone stages the newest recovery with a wrong proof
//   phone recovered                the new phone opens the key handed over (after approval)
//   phone heard URL                ok when the phone holds a listening row of the episode URL
//   phone listen URL SECONDS       the phone records that it listened to the episode URL (whose
//                                  row it holds) up to SECONDS
//   phone set NAME JSON            the phone changes the account preference NAME to the JSON
//                                  value (the rest of the line)
//   backend fail CODE [STATUS]     every backend call answers {"error": CODE} (status 400)
//   backend html STATUS            every backend call answers STATUS with an HTML page
//   backend drop                   every backend call's connection closes unanswered
//   backend slow MS                every backend call answers after MS milliseconds
//   backend ok                     the backend behaves again
//   backend revoke                 the account's computers are refused ("session_expired")
//   backend part CHANNEL CODE      the exchange reply's part of CHANNEL ("catalog", "downloads",
//                                  "preferences") carries {"error": CODE}; CODE "ok" heals it
//   backend ban | unban            the account is shut out of the community, or let in again
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/base/clock.h"
#include "app/base/text.h"
#include "app/catalog/fetcher.h"
#include "app/catalog/xml_doc.h"
#include "app/library/model.h"
#include "app/service/media_session.h"
#include "app/service/service.h"
#include "build_config.h"
#include "platform/platform.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"
#include "testing/test_files.h"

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
  std::string notes{};  // the description's HTML; empty: the speech as one paragraph
};

struct SamplePodcast {
  std::string slug;
  std::string title;
  std::string author;
  std::string colour;
  std::string category;  // the directory's list that holds it
  std::vector<SampleEpisode> episodes;
};

const std::vector<SamplePodcast> kSamples = {
    {"ciencia",
     "Ciência em Português",
     "Rádio Kelvane",
     "#2a7f62",
     "Ciência",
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
     "História",
     {{"h1", "A fundação de Portugal", "História Curta, episódio um.",
       "Mon, 4 Mar 2024 10:00:00 +0000", 20},
      {"h2", "Os descobrimentos",
       "História Curta, episódio dois. Este ficheiro não aceita intervalos.",
       "Mon, 11 Mar 2024 10:00:00 +0000", 10, false}}},
    {"tecnologia",
     "Tecnologia Hoje",
     "Equipa Tecnologia",
     "#2a4f8a",
     "Tecnologia",
     {{"t1", "Computadores quânticos", "Tecnologia Hoje. Computadores quânticos.",
       "Wed, 06 Mar 2024 18:00:00 GMT", 12},
      {"t2", "A Internet das coisas", "Tecnologia Hoje. A internet das coisas.",
       "Wed, 13 Mar 2024 18:00:00 GMT", 12}}},
};

// The catalogue: small podcasts (two silent episodes each) that fill the directory's lists, so
// that shelves show five cards and two interests give home picks in turn; one is in two lists,
// and a few titles are long, to show any overflow in cards and shelves.
struct CatalogPodcast {
  std::string slug;
  std::string title;
  std::string author;
  std::string colour;
  std::vector<std::string> categories;
};

const std::vector<CatalogPodcast> kCatalog = {
    {"astronomia", "Astronomia para Curiosos", "Observatório Amador", "#1d3557", {"Ciência"}},
    {"laboratorio",
     "O Laboratório das Perguntas Impossíveis que Ninguém se Atreveu a Fazer em Voz Alta",
     "Clube de Ciência de Braga",
     "#457b9d",
     {"Ciência"}},
    {"biologia", "Biologia ao Pequeno-Almoço", "Marta Silva", "#2a9d8f", {"Ciência"}},
    {"matematica", "Matemática Sem Medo", "Escola Aberta", "#e9c46a", {"Ciência"}},
    {"arquivos",
     "Arquivos Esquecidos da Idade Média e Outras Crónicas Contadas Devagar à Lareira",
     "Biblioteca Sonora",
     "#6d597a",
     {"História"}},
    {"parlamento", "Parlamento Aberto", "Redação Política", "#b5838d", {"Política"}},
    {"notas", "Notas Soltas", "Rádio Kelvane", "#e76f51", {"Música"}},
    {"classicos", "Clássicos ao Domingo", "Orquestra de Bolso", "#f4a261", {"Música"}},
    {"jazz", "Jazz de Bolso", "Trio Exemplo", "#264653", {"Música"}},
    {"vinil", "Vinil e Poeira", "Loja de Discos", "#8d99ae", {"Música"}},
    {"cancoes",
     "Canções e Gargalhadas: o Programa Mais Comprido do Mundo sobre Música, Humor e Tudo o "
     "Resto",
     "Dupla Improvável",
     "#ef476f",
     {"Música", "Humor"}},
    {"riso", "Riso Garantido", "Companhia do Riso", "#ffd166", {"Humor"}},
    {"piadas", "Piadas Secas", "Zé Exemplo", "#06d6a0", {"Humor"}},
    {"sketch", "O Sketch da Semana", "Teatro Pequeno", "#118ab2", {"Humor"}},
};

// The feeds the publisher serves at "/SLUG.xml", kept as text so that the controls can add
// episodes to them. One thread at a time (start-up, then the control thread).
class SampleFeeds {
 public:
  explicit SampleFeeds(FakePublisher& publisher) : publisher_(publisher) {}

  void serve(const std::string& slug, std::string xml) {
    publisher_.feed("/" + slug + ".xml", xml);
    feeds_[slug] = std::move(xml);
  }
  [[nodiscard]] bool has(const std::string& slug) const { return feeds_.contains(slug); }
  // Whether any feed has an episode whose identifier is `guid`.
  [[nodiscard]] bool hasEpisode(const std::string& guid) const {
    const std::string tag = "<guid isPermaLink=\"false\">" + guid + "</guid>";
    return std::ranges::any_of(feeds_, [&](const auto& f) { return f.second.contains(tag); });
  }
  // Serves the feed again with `item` as its last item.
  void add(const std::string& slug, const std::string& item) {
    std::string xml = feeds_.at(slug);
    xml.insert(xml.rfind("</channel>"), item);
    serve(slug, std::move(xml));
  }

 private:
  FakePublisher& publisher_;
  std::map<std::string, std::string> feeds_;
};

// Spoken audio as Ogg Vorbis, silence alone when the speech tools are missing or fail.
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
  return ok ? kelvane::testing::readFile(ogg) : std::string();
}

// A square of one colour, served at "/art/SLUG.png"; its address.
std::string serveArtwork(TestNetwork& net, const fs::path& work, const std::string& slug,
                         const std::string& colour) {
  const fs::path png = work / (slug + ".png");
  const std::string path = "/art/" + slug + ".png";
  if (kelvane::platform::hidden("convert", {"-size", "600x600", "xc:" + colour, png.string()})) {
    if (std::string bytes = kelvane::testing::readFile(png); !bytes.empty())
      net.publisher.media(path, std::move(bytes), "image/png", false);
  }
  return FakePublisher::url(path);
}

std::string channelXML(const std::string& title, const std::string& author,
                       const std::string& artwork) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
         "xmlns:psc=\"http://podlove.org/simple-chapters\" "
         "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\">\n"
         "<channel>\n<title>" +
         kelvane::xmlEscape(title) + "</title>\n<itunes:author>" + kelvane::xmlEscape(author) +
         "</itunes:author>\n<itunes:image href=\"" + artwork + "\"/>\n";
}

// An episode's item up to its enclosure at "/audio/SLUG.ogg"; the caller closes it.
std::string itemXML(const SampleEpisode& e, std::size_t audioBytes) {
  return "<item>\n<title>" + kelvane::xmlEscape(e.title) +
         "</title>\n<guid isPermaLink=\"false\">" + e.slug + "</guid>\n<link>" +
         FakePublisher::url("/episodes/" + e.slug) + "</link>\n<pubDate>" + e.date +
         "</pubDate>\n<itunes:duration>" + std::to_string(e.padSeconds + 4) +
         "</itunes:duration>\n" + "<description><![CDATA[" +
         (e.notes.empty() ? "<p>" + kelvane::xmlEscape(e.speech) + "</p>" : e.notes) +
         "]]></description>\n" + "<enclosure url=\"" +
         FakePublisher::url("/audio/" + e.slug + ".ogg") + "\" length=\"" +
         std::to_string(audioBytes) + "\" type=\"audio/ogg\"/>\n";
}

// Serves the sample podcasts and returns their directory entries.
nlohmann::json publishSamples(TestNetwork& net, const fs::path& work, bool speak, int longEpisodes,
                              SampleFeeds& feeds) {
  nlohmann::json results = nlohmann::json::array();
  for (const SamplePodcast& p : kSamples) {
    const std::string artwork = serveArtwork(net, work, p.slug, p.colour);
    std::string feed = channelXML(p.title, p.author, artwork);
    for (std::size_t i = 0; i < p.episodes.size(); ++i) {
      const SampleEpisode& e = p.episodes[i];
      const std::string media = "/audio/" + e.slug + ".ogg";
      std::string audio = makeAudio(work, e, speak);
      feed += itemXML(e, audio.size());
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
    feeds.serve(p.slug, std::move(feed));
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

nlohmann::json directoryEntry(const std::string& title, const std::string& author,
                              const std::string& slug, const std::string& artwork) {
  return {{"collectionName", title},
          {"artistName", author},
          {"feedUrl", FakePublisher::url("/" + slug + ".xml")},
          {"artworkUrl600", artwork},
          {"artworkUrl100", artwork}};
}

// What the fake directory answers: a category name gets that category's list, any other term
// the podcasts whose titles hold it, letter case aside (samples first), or nothing.
class Listing {
 public:
  void add(const std::string& category, const nlohmann::json& entry) {
    auto& list = byCategory_[category];
    if (list.is_null()) list = nlohmann::json::array();
    list.push_back(entry);
    if (std::ranges::find(all_, entry) == all_.end()) all_.push_back(entry);
  }

  [[nodiscard]] nlohmann::json lookup(const std::string& term) const {
    if (const auto it = byCategory_.find(term); it != byCategory_.end()) return it->second;
    nlohmann::json found = nlohmann::json::array();
    const std::string wanted = fold(term);
    if (wanted.empty()) return found;
    for (const nlohmann::json& entry : all_) {
      if (fold(entry["collectionName"].get<std::string>()).contains(wanted)) found.push_back(entry);
    }
    return found;
  }

 private:
  // ASCII and the Latin-1 capitals (UTF-8 "\xC3\x80" to "\xC3\x9E", but for "×") in lower case.
  static std::string fold(std::string_view text) {
    std::string out = kelvane::lowerASCII(text);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (static_cast<unsigned char>(out[i]) == 0xC3 && next >= 0x80 && next <= 0x9E &&
          next != 0x97)
        out[i + 1] = static_cast<char>(next + 0x20);
    }
    return out;
  }

  std::map<std::string, nlohmann::json> byCategory_;
  std::vector<nlohmann::json> all_;
};

// Serves the catalogue's podcasts, each episode a few seconds of silence.
void publishCatalog(TestNetwork& net, const fs::path& work, SampleFeeds& feeds, Listing& listing) {
  const std::string silence = makeAudio(work, {"catalogo", "", "", "", 6}, false);
  // The pictures are made side by side: one program run each would slow every start.
  std::vector<std::string> artworks(kCatalog.size());
  {
    std::vector<std::jthread> makers;
    for (std::size_t i = 0; i < kCatalog.size(); ++i) {
      makers.emplace_back(
          [&, i] { artworks[i] = serveArtwork(net, work, kCatalog[i].slug, kCatalog[i].colour); });
    }
  }
  for (std::size_t i = 0; i < kCatalog.size(); ++i) {
    const CatalogPodcast& p = kCatalog[i];
    const std::string& artwork = artworks[i];
    std::string feed = channelXML(p.title, p.author, artwork);
    for (int n = 1; n <= 2; ++n) {
      const SampleEpisode e{p.slug + "-" + std::to_string(n), "Episódio " + std::to_string(n),
                            "Um episódio de " + p.title + ".",
                            "Thu, 0" + std::to_string(n) + " Feb 2024 09:00:00 +0000", 6};
      feed += itemXML(e, silence.size()) + "</item>\n";
      net.publisher.media("/audio/" + e.slug + ".ogg", silence, "audio/ogg");
    }
    feeds.serve(p.slug, feed + "</channel>\n</rss>\n");
    for (const std::string& c : p.categories)
      listing.add(c, directoryEntry(p.title, p.author, p.slug, artwork));
  }
}

// The account's side: the fake backend and the phone that holds the account.
struct AccountSide {
  kelvane::testing::FakeAccount& backend;
  kelvane::testing::PhoneSimulator& phone;
};

// The commands read on standard input (see the top of this file). One thread at a time.
class Controls {
 public:
  Controls(TestNetwork& net, SampleFeeds& feeds, AccountSide account, fs::path work, bool speak)
      : net_(net), feeds_(feeds), account_(account), work_(std::move(work)), speak_(speak) {}

  // One command line; the answer line.
  std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    std::string what;
    in >> verb >> what;
    if (verb == "publish") {
      std::string episode;
      std::string title;
      in >> episode;
      std::getline(in >> std::ws, title);
      return publish(what, episode, title);
    }
    std::string extra;
    if (verb == "slow" && !(in >> extra)) return slow(what);
    if (verb == "notes") {
      std::string rest;
      std::getline(in, rest);
      notes_ = what + rest;
      if (notes_.find("]]>") != std::string::npos) {
        notes_.clear();
        return "error: the notes cannot hold \"]]>\"";
      }
      return "ok";
    }
    if (verb == "publisher" && (what == "stop" || what == "start") && !(in >> extra)) {
      if (what == "stop")
        net_.publisher.server.stop();
      else
        net_.publisher.server.start();
      return "ok";
    }
    if (verb == "phone") return phone(what, in);
    if (verb == "backend") return backend(what, in);
    return "error: unknown command (publish PODCAST EPISODE TITLE, notes HTML, slow EPISODE, "
           "publisher stop|start, phone ..., backend ...)";
  }

 private:
  std::string publish(const std::string& podcast, const std::string& episode,
                      const std::string& title) {
    if (!feeds_.has(podcast)) return "error: no feed /" + podcast + ".xml";
    const bool plain = !episode.empty() && std::ranges::all_of(episode, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plain) return "error: the episode takes letters, digits and '-'";
    if (title.empty()) return "error: the episode needs a title";
    if (feeds_.hasEpisode(episode)) return "error: episode " + episode + " exists";
    // Newer than anything published so far, also for two commands in one second.
    newest_ = std::max(std::time(nullptr), newest_ + 1);
    std::tm utc{};
    gmtime_r(&newest_, &utc);
    char date[40];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    const SampleEpisode e{episode, title, title + ".", date, 10, true, std::exchange(notes_, {})};
    std::string audio = makeAudio(work_, e, speak_);
    if (audio.empty()) return "error: no audio could be made (sox)";
    const std::size_t size = audio.size();
    published_[episode] = audio;
    net_.publisher.media("/audio/" + episode + ".ogg", std::move(audio), "audio/ogg");
    feeds_.add(podcast, itemXML(e, size) + "</item>\n");
    return "ok";
  }

  static std::string answer(const kelvane::Status& done) {
    return done ? "ok" : "error: " + done.error().message;
  }

  std::string phone(const std::string& what, std::istringstream& in) {
    using kelvane::testing::Approval;
    std::string argument;
    in >> argument;
    if (what == "approve" || what == "approve-wrong-key") {
      const Approval how = what == "approve" ? Approval::valid : Approval::wrongKey;
      return answer(argument.empty() ? account_.phone.approveNewestPairing(how)
                                     : account_.phone.approvePairing(argument, how));
    }
    if (what == "recover" && !argument.empty()) {
      newPhone_.emplace(account_.backend.backend());
      return answer(newPhone_->stageRecovery(argument));
    }
    if (what == "recover-wrong") {
      newPhone_.emplace(account_.backend.backend());
      return answer(newPhone_->stageNewestRecoveryWrongly());
    }
    if (what == "recovered" && newPhone_) {
      const kelvane::Status done = newPhone_->completeRecovery();
      if (!done) return answer(done);
      return newPhone_->libraryKey() == account_.phone.libraryKey()
                 ? "ok"
                 : "error: the recovered library key differs";
    }
    if ((what == "heard" || what == "listen") && !argument.empty()) {
      auto rows = account_.phone.read(kelvane::testing::Channel::progress);
      if (!rows) return "error: " + rows.error().message;
      // The newest row of that episode, as the phone last knew it.
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        auto event = nlohmann::json::parse(it->second, nullptr, false);
        if (!event.is_object() || event["episode"]["url"] != argument) continue;
        if (what == "heard") return "ok";
        double seconds = 0;
        if (!(in >> seconds)) break;
        event["position"] = seconds;
        auto stored = account_.phone.publish(kelvane::testing::Channel::progress, it->first.key, event.dump());
        return stored ? "ok" : "error: " + stored.error().message;
      }
      return "error: the phone holds no row of " + argument;
    }
    if (what == "set" && !argument.empty()) {
      std::string value;
      std::getline(in, value);
      const auto parsed = nlohmann::json::parse(value, nullptr, false);
      if (parsed.is_discarded()) return "error: not JSON: " + value;
      auto stored = account_.phone.publish(kelvane::testing::Channel::preferences, argument,
                                           nlohmann::json{{"value", parsed}}.dump());
      return stored ? "ok" : "error: " + stored.error().message;
    }
    return "error: phone approve [CODE], approve-wrong-key [CODE], recover SECRET, "
           "recover-wrong, recovered, heard URL, listen URL SECONDS, set NAME JSON";
  }

  std::string backend(const std::string& what, std::istringstream& in) {
    using kelvane::testing::BackendFault;
    std::string argument;
    in >> argument;
    int number = 0;
    const auto [end, err] =
        std::from_chars(argument.data(), argument.data() + argument.size(), number);
    const bool numeric = !argument.empty() && err == std::errc{} &&
                         end == argument.data() + argument.size() && number >= 0;
    auto& fake = account_.backend;
    const std::int64_t identity = account_.phone.identity();
    if (what == "fail" && !argument.empty()) {
      std::string status;
      in >> status;
      fake.fault(BackendFault::error(argument, status.empty() ? 400 : std::atoi(status.c_str())));
    } else if (what == "html" && numeric && number >= 100 && number <= 599) {
      fake.fault(BackendFault::reply(number, "<html><body><h1>Erro</h1></body></html>"));
    } else if (what == "drop") {
      fake.fault(BackendFault::dropped());
    } else if (what == "slow" && numeric) {
      fake.fault(BackendFault::slow(std::chrono::milliseconds(number)));
    } else if (what == "ok") {
      fake.heal();
    } else if (what == "revoke") {
      fake.backend().revokeDevices(identity);
    } else if (what == "ban" || what == "unban") {
      fake.backend().setCommunityBanned(identity, what == "ban");
    } else if (what == "part" && (argument == "catalog" || argument == "downloads" || argument == "preferences")) {
      using kelvane::testing::Channel;
      std::string code;
      in >> code;
      if (code.empty()) return "error: backend part CHANNEL CODE";
      const Channel channel = argument == "catalog"     ? Channel::catalog
                              : argument == "downloads" ? Channel::downloads
                                                        : Channel::preferences;
      fake.backend().partFault(channel, {.omit = false, .error = code == "ok" ? "" : code});
    } else {
      return "error: backend fail CODE [STATUS], html STATUS, drop, slow MS, ok, revoke, ban, "
             "unban, part CHANNEL CODE";
    }
    return "ok";
  }

  std::string slow(const std::string& episode) {
    const auto it = published_.find(episode);
    if (it == published_.end()) return "error: no published episode " + episode;
    kelvane::testing::TestReply r;
    r.headers.emplace_back("Content-Type", "audio/ogg");
    r.source = kelvane::testing::BodySource::of(it->second);
    // About 10 s in all: the pages read a download's progress every 3 s, and a busy
    // machine stretches that.
    r.chunkSize = std::max<std::size_t>(1024, it->second.size() / 24);
    r.chunkDelay = std::chrono::milliseconds(400);
    net_.publisher.server.route("/audio/" + episode + ".ogg", std::move(r));
    return "ok";
  }

  TestNetwork& net_;
  SampleFeeds& feeds_;
  AccountSide account_;
  std::optional<kelvane::testing::PhoneSimulator> newPhone_;  // the one that recovers
  const fs::path work_;
  const bool speak_;
  std::time_t newest_ = 0;
  std::map<std::string, std::string> published_;  // episode slug -> its audio
  std::string notes_;                              // for the next published episode
};

// Runs the controls on standard input until its end or until `ending` is set.
void readControls(Controls& controls, const std::atomic<bool>& ending) {
  std::string pending;
  char buffer[4096];
  while (!ending) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 200) <= 0) continue;
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      std::cout << controls.run(line) << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kelvane::platform::prepareProcess();
  fs::path dataDir;
  bool speak = true;
  int longEpisodes = 400;
  bool mediaControls = false;
  int accountPort = 0;
  fs::path accountCA;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--data-dir" || a == "-data-dir") && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (a.starts_with("--data-dir=")) {
      dataDir = a.substr(11);
    } else if (a == "--media-controls") {
      mediaControls = true;
    } else if (a == "--no-audio") {
      speak = false;
    } else if (a == "--account-backend" && i + 1 < argc) {
      const std::string_view n = argv[++i];
      const auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), accountPort);
      if (err != std::errc{} || end != n.data() + n.size() || accountPort < 1 || accountPort > 65535) {
        std::cerr << "kelvane-harness: --account-backend takes a port\n";
        return 2;
      }
    } else if (a == "--account-ca" && i + 1 < argc) {
      accountCA = argv[++i];
    } else if (a == "--long-episodes" && i + 1 < argc) {
      // Up to 40,000 items (about 12 MB) keeps the feed under the reader's 16 MiB limit.
      const std::string_view n = argv[++i];
      const auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), longEpisodes);
      if (err != std::errc{} || end != n.data() + n.size() || longEpisodes < 1 || longEpisodes > 40000) {
        std::cerr << "kelvane-harness: --long-episodes takes a number from 1 to 40000\n";
        return 2;
      }
    } else {
      std::cerr << "usage: kelvane-harness [--data-dir DIR] [--no-audio] [--long-episodes N] [--media-controls] "
                   "[--account-backend PORT --account-ca PEMFILE]\n";
      return 2;
    }
  }
  // Ctrl+C and SIGTERM end the run in order; taken before any other thread starts.
  std::optional<kelvane::platform::StopSignals> stopSignals(std::in_place);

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
  SampleFeeds feeds(net.publisher);
  Listing listing;
  const nlohmann::json samples = publishSamples(net, work, speak, longEpisodes, feeds);
  for (std::size_t i = 0; i < kSamples.size(); ++i) listing.add(kSamples[i].category, samples[i]);
  publishCatalog(net, work, feeds, listing);
  net.directory.resultsFor(
      [listing = std::move(listing)](const std::string& term) { return listing.lookup(term); });

  // The account backend and the phone of its one account; the service's backend calls reach
  // it through account.options(net.ca).
  kelvane::testing::FakeAccount account(net.ca);
  // The per-user protection key of a trusted pairing stays in the harness's own folder,
  // unless the caller chose where (to find it again after a restart).
  ::setenv("XDG_DATA_HOME", (work / "user-data").c_str(), 0);
  kelvane::testing::PhoneSimulator phone(account.backend(), "ana");

  // Built as the application builds it (app/startup.cpp), with the doubles' fetcher.
  kelvane::SystemClock clock;
  auto store = kelvane::loadStore(dataDir, clock);
  if (!store) {
    std::cerr << "kelvane-harness: " << store.error().message << "\n";
    return 1;
  }
  kelvane::Fetcher fetcher(net.fetcherOptions());
  kelvane::ServiceOptions options;
  options.pairing.backend = account.options(net.ca);
  if (accountPort != 0) {
    auto pem = kelvane::platform::readFile(accountCA);
    if (!pem) {
      std::cerr << "kelvane-harness: --account-ca: " << pem.error().message << "\n";
      return 2;
    }
    options.pairing.backend.caPEM = *pem;
    options.pairing.backend.hostRoutes[kelvane::testing::backendHost()] =
        kelvane::HostRoute{accountPort, {*kelvane::IPAddress::parse("127.0.0.1")}};
  }
  auto service = kelvane::openService(**store, &fetcher, std::move(options));
  if (!service) {
    std::cerr << "kelvane-harness: " << service.error().message << "\n";
    return 1;
  }
  std::optional<kelvane::DesktopMediaControls> desktop;
  if (mediaControls) desktop.emplace((*service)->app().media);
  std::cout << (*service)->entryAddress() << std::endl;
  std::cerr << "data folder: " << dataDir.string() << "\n";
  std::cerr << "account backend: " << kelvane::build::kBackendURL << " on 127.0.0.1:"
            << account.port() << " (account @ana, identity " << phone.identity() << ")\n";
  for (const SamplePodcast& p : kSamples)
    std::cerr << "sample feed: " << FakePublisher::url("/" + p.slug + ".xml") << "\n";
  Controls controls(net, feeds, {account, phone}, work, speak);
  std::atomic<bool> ending{false};
  std::thread commands([&] { readControls(controls, ending); });

  stopSignals->watch([&] { (*service)->close(); });
  const kelvane::Status served = (*service)->serve();
  stopSignals.reset();  // no stop request may reach the service once it is gone
  ending = true;
  commands.join();
  desktop.reset();
  service->reset();
  fs::remove_all(work, ec);
  if (!served) {
    std::cerr << "kelvane-harness: " << served.error().message << "\n";
    return 1;
  }
  return 0;
}

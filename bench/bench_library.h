// The benchmarks' library: subscriptions and entries with feed-like HTML descriptions, made
// from a fixed seed so that every run measures the same library.
#pragma once

#include <iterator>
#include <random>
#include <string>

#include "app/library/model.h"

namespace kelvane::bench {

inline constexpr const char* kWords[] = {
    "episódio",  "conversa", "entrevista", "história", "ciência", "semana",  "notícias",
    "convidado", "política", "economia",   "futebol",  "música",  "cultura", "tecnologia",
    "Portugal",  "Lisboa",   "Porto",      "análise",  "debate",  "opinião", "programa",
    "de",        "da",       "do",         "e",        "a",       "o",       "com",
    "para",      "sobre",    "uma",        "um",       "não",     "mais",    "também"};

// Feed descriptions: HTML-ish paragraphs with links and entities, 300 to 6000 bytes
// (about 2 KB on average), as publishers write them.
inline std::string description(std::mt19937& random) {
  std::uniform_int_distribution<int> length(300, 4000);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> dice(0, 99);
  // One description in ten aims at 6000 bytes; the others draw a length from 300 to 4000.
  const int target = dice(random) < 10 ? 6000 : length(random);
  std::string out = "<p>";
  // Sizes are UTF-8 bytes, so "é" counts as two. The check comes before a word is added, so the
  // text ends slightly past `target`.
  while (static_cast<int>(out.size()) < target) {
    out += kWords[word(random)];
    const int d = dice(random);
    // The thresholds are cumulative: of 100 rolls, 3 start a paragraph, 2 add a link, 1 an entity,
    // 6 a comma and 88 a plain space.
    if (d < 3) {
      out += "</p>\n<p>";
    } else if (d < 5) {
      out += " <a href=\"https://www.exemplo.pt/artigo?id=123&amp;ref=podcast\">ligação</a>";
    } else if (d < 6) {
      out += " &amp;";
    } else if (d < 12) {
      out += ", ";
    } else {
      out += " ";
    }
  }
  return out + "</p>";
}

inline State makeState(int entries, int podcasts = 40) {
  // All descriptions draw from this one generator in entry order, so an extra draw for one entry
  // changes the text of every later one.
  std::mt19937 random(42);
  State s;
  for (int p = 0; p < podcasts; ++p) {
    Podcast podcast{.title = "Podcast " + std::to_string(p),
                    .feed = "https://feeds.exemplo.pt/" + std::to_string(p) + "/rss",
                    .artwork = "https://cdn.exemplo.pt/" + std::to_string(p) + "/capa.jpg",
                    .author = "Rádio Exemplo"};
    s.subscriptions[podcast.feed] = podcast;
    s.seen[podcast.feed] = 1'700'000'000'000 + p;
  }
  for (int i = 0; i < entries; ++i) {
    // Entries go round the subscriptions in the map's order: with 40 podcasts, entries 0, 40 and
    // 80 share one. `podcasts` must be at least 1 when there are entries, or the remainder divides
    // by zero.
    const Podcast& podcast =
        std::next(s.subscriptions.begin(), i % static_cast<int>(s.subscriptions.size()))->second;
    // Dates need the 64-bit `LL` factor: from i = 25 the offset exceeds a 32-bit int. Durations
    // cycle from 1800 to 5399.
    Episode e{.id = "urn:uuid:" + std::to_string(1'000'000 + i),
              .title = "Episódio " + std::to_string(i) + ": conversa sobre a semana",
              .url = "https://media.exemplo.pt/audio/" + std::to_string(i) + ".mp3?src=rss",
              .date = 1'600'000'000'000 + i * 86'400'000LL,
              .link = "https://www.exemplo.pt/episodios/" + std::to_string(i),
              .duration = 1800 + i % 3600,
              .description = description(random)};
    if (i % 10 == 0) {
      for (int c = 0; c < 8; ++c) {
        e.chapters.push_back({.start = c * 300.5, .title = "Capítulo " + std::to_string(c)});
      }
    }
    // Positions run from 0.25 to 1799.25, below the shortest duration of 1800; i = 50 gives 1850 %
    // 1800 + 0.25 = 50.25.
    Entry entry{.podcast = podcast,
                .episode = e,
                .position = (i * 37) % 1800 + 0.25,
                .duration = static_cast<double>(e.duration),
                .favorite = i % 13 == 0,
                .completed = i % 3 == 0,
                .updated = 1'700'000'000'000 + i};
    // `entry` holds a copy of `e`, so `e.url` is still intact for the key although `entry` is
    // moved from.
    s.entries[key(e.url)] = std::move(entry);
  }
  return s;
}

}  // namespace kelvane::bench

/*
 * Downloads an episode's chapter list and reduces it to usable entries. Control runs from
 * fetchChapters, which checks the address and fetches the text under a byte limit, through
 * readChapterFile, which judges only the JSON's shape, to normalizeChapters, which judges the
 * values. A wrong type fails the whole file, while an unusable value costs just its own chapter.
 * Nothing is kept between calls.
 */
#include "app/catalog/chapters.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/base/url.h"
#include "app/catalog/catalog.h"
#include "app/catalog/fetcher.h"
#include "app/catalog/fit_text.h"

namespace kelvane {

Result<std::vector<EpisodeChapter>> readChapterFile(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return invalid(e.what());
  }
  if (!doc.is_object()) return invalid("ficheiro de capítulos: é esperado um objeto JSON");
  std::vector<EpisodeChapter> out;
  const auto list = doc.find("chapters");
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_array()) return invalid("ficheiro de capítulos: chapters não é uma lista");
  for (const auto& item : *list) {
    // A null element counts as a chapter with default fields, not as a wrong type that would fail
    // the file.
    if (item.is_null()) {
      out.push_back({});
      continue;
    }
    if (!item.is_object()) return invalid("ficheiro de capítulos: capítulo não é um objeto");
    EpisodeChapter c;
    if (const auto start = item.find("startTime"); start != item.end() && !start->is_null()) {
      if (!start->is_number()) return invalid("ficheiro de capítulos: startTime não é um número");
      c.start = start->get<double>();
    }
    if (const auto title = item.find("title"); title != item.end() && !title->is_null()) {
      if (!title->is_string()) return invalid("ficheiro de capítulos: title não é texto");
      c.title = title->get<std::string>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<EpisodeChapter> normalizeChapters(const std::vector<EpisodeChapter>& raw) {
  std::vector<EpisodeChapter> out;
  for (const EpisodeChapter& c : raw) {
    // The cap counts kept chapters and applies before sorting, so in an overlong file the first
    // ones in file order win, not the earliest in time.
    if (out.size() >= kMaxChapters) break;
    if (!std::isfinite(c.start) || c.start < 0 || c.start > 604'800) continue;
    std::string title = fitText(c.title, 200, 800);
    if (title.empty()) continue;
    // Starts are compared exactly: 60 and 60.0 collide and the first in the file stays, while
    // 60.001 is a chapter of its own.
    if (std::any_of(out.begin(), out.end(),
                    [&](const EpisodeChapter& a) { return a.start == c.start; })) {
      continue;
    }
    out.push_back({c.start, std::move(title)});
  }
  std::stable_sort(out.begin(), out.end(), [](const EpisodeChapter& a, const EpisodeChapter& b) {
    return a.start < b.start;
  });
  return out;
}

Result<std::vector<EpisodeChapter>> fetchChapters(const Fetcher& fetcher, const Context& ctx,
                                                  std::string_view url) {
  if (url.size() > kChapterAddressBytes || !isHTTPS(url)) return invalid("endereço inválido");
  auto body = fetcher.text(ctx, url, kChapterFileLimit);
  if (!body) return std::unexpected(body.error());
  auto raw = readChapterFile(*body);
  if (!raw) return std::unexpected(raw.error());
  return normalizeChapters(*raw);
}

}  // namespace kelvane

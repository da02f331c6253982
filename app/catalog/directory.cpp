/*
 * Asks the podcast directory for a search term and turns its JSON reply into a list of podcasts.
 * Fetcher::search trims and bounds the term, builds the address with searchURL, downloads it
 * through the fetcher's text call and passes the body to readDirectoryReply. A reply of the wrong
 * overall shape is an upstream error, whereas a single unusable result is skipped so that the rest
 * still show.
 */
#include "app/catalog/directory.h"

#include <nlohmann/json.hpp>
#include <set>

#include "app/base/text.h"
#include "app/base/url.h"
#include "app/catalog/fetcher.h"
#include "app/catalog/fit_text.h"
#include "build_config.h"

namespace kelvane {
namespace {

// Standard form encoding: unreserved characters as they are, space as "+", others %XX.
std::string formEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Without the unsigned cast a UTF-8 byte could be negative and index kHex out of range. The
    // two bytes C3 A7 of "ç" come out as "%C3%A7".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A missing member and one of another type both read as empty, so callers need a single check.
std::string stringMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string searchURL(std::string_view origin, std::string_view term, std::string_view country) {
  const std::string_view c = country.size() == 2 ? country : std::string_view("PT");
  // Keys in alphabetical order, as a standard form query.
  return std::string(origin) + "/search?country=" + formEscape(c) +
         "&entity=podcast&limit=50&media=podcast&term=" + formEscape(term);
}

Result<std::vector<Podcast>> readDirectoryReply(std::string_view body) {
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return upstream(e.what());
  }
  std::vector<Podcast> out;
  if (!reply.is_object()) return upstream("resposta do diretório inválida");
  const auto results = reply.find("results");
  if (results == reply.end() || results->is_null()) return out;
  if (!results->is_array()) return upstream("resposta do diretório inválida");
  std::set<std::string, std::less<>> taken;
  for (const auto& r : *results) {
    if (!r.is_object()) continue;
    const std::string feed = stringMember(r, "feedUrl");
    if (!isHTTPS(feed) || taken.contains(feed)) continue;
    const auto name = r.find("collectionName");
    if (name == r.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
      continue;
    // The feed is marked as taken only once the result has passed every check; a nameless result
    // therefore doesn't block a later, complete one with the same feed.
    taken.insert(feed);
    Podcast p;
    p.feed = feed;
    p.title = fitText(name->get_ref<const std::string&>(), 500, 500);
    p.artwork = safeHTTPS(stringMember(r, "artworkUrl600"));
    // The smaller picture is a fallback for when the larger one is missing or not acceptable.
    if (p.artwork.empty()) p.artwork = safeHTTPS(stringMember(r, "artworkUrl100"));
    p.author = fitText(stringMember(r, "artistName"), 500, 500);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<Podcast>> Fetcher::search(const Context& ctx, std::string_view term,
                                             std::string_view country) const {
  const std::string_view trimmed = trimSpace(term);
  // A blank or overlong term gives an empty list, not an error, and no request is made.
  if (trimmed.empty() || trimmed.size() > kMaxTermBytes) return std::vector<Podcast>{};
  auto body = text(ctx, searchURL(build::kDirectoryURL, trimmed, country), kDirectoryLimit);
  if (!body) return std::unexpected(body.error());
  return readDirectoryReply(*body);
}

}  // namespace kelvane

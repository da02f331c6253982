/*
 * Turns a Range header into one decision and builds the matching reply. decideRange walks the
 * comma-separated list, returning "whole" at the first element it cannot read and dropping those
 * that select no byte; what is left decides between partial, whole and unsatisfiable.
 * bytesResponse maps that decision to 206, 200 or 416 and copies the selected bytes into the body.
 */
#include "app/service/byte_range.h"

#include <charconv>
#include <optional>
#include <vector>

#include "app/base/http_header.h"

namespace kelvane {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts only a complete run of digits: from_chars takes no sign for an unsigned type, reports
// overflow as an error, and `end` must reach the end of the text, so "12x" fails.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RangeDecision decideRange(std::string_view header, std::uint64_t size) {
  if (header.empty()) return {};
  // Range units are case-insensitive; a unit we do not serve, or a header we cannot read,
  // is ignored and the whole content sent.
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size() || !equalsIgnoreCase(header.substr(0, unit.size()), unit)) return {};
  std::vector<RangeDecision> ranges;
  std::string_view rest = header.substr(unit.size());
  bool any = false;
  for (bool more = true; more;) {
    const std::size_t comma = rest.find(',');
    // On the last element `comma` is npos, and substr then takes all that remains.
    const std::string_view spec = trimBlanks(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    rest = more ? rest.substr(comma + 1) : std::string_view{};
    // Empty elements are skipped, so "bytes=,0-4" reads as "bytes=0-4"; a list of nothing else
    // leaves `any` false and gives the whole content.
    if (!spec.empty()) {
      any = true;
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {};
      const auto startText = trimBlanks(spec.substr(0, dash));
      const auto endText = trimBlanks(spec.substr(dash + 1));
      RangeDecision r{RangeDecision::partial};
      if (startText.empty()) {  // the last N bytes
        const auto n = number(endText);
        if (!n) return {};
        // Well formed but selects nothing: `any` stays true, so "bytes=-0" alone ends as
        // unsatisfiable.
        if (*n == 0 || size == 0) continue;
        // Over 1000 bytes, "-200" gives first 800 and length 200; "-5000" is cut to first 0 and
        // length 1000.
        r.length = std::min(*n, size);
        r.first = size - r.length;
      } else {
        const auto first = number(startText);
        if (!first) return {};
        if (*first >= size) continue;  // no overlap with the content
        r.first = *first;
        // Cannot wrap: `first` is below `size`, so `size` is at least 1.
        std::uint64_t last = size - 1;
        if (!endText.empty()) {
          const auto end = number(endText);
          if (!end || *end < *first) return {};
          last = std::min(*end, size - 1);
        }
        // Both ends are inclusive: "0-499" is 500 bytes.
        r.length = last - r.first + 1;
      }
      ranges.push_back(r);
    }
  }
  if (!any) return {};
  if (ranges.empty()) return {RangeDecision::unsatisfiable};
  // Dropped ranges do not count here: over 1000 bytes, "0-1,5000-" still gives a partial reply
  // with two bytes.
  if (ranges.size() > 1) return {};  // several ranges: the whole content serves them all
  return ranges.front();
}

Response bytesResponse(const Request& req, std::string_view data, std::string_view contentType) {
  Response res;
  res.set("Accept-Ranges", "bytes");
  const RangeDecision range = decideRange(req.header("Range"), data.size());
  switch (range.kind) {
    case RangeDecision::unsatisfiable:
      // Replaces the whole response, including the Accept-Ranges header set above.
      res = plainText(416, "416 Requested Range Not Satisfiable");
      res.set("Content-Range", "bytes */" + std::to_string(data.size()));
      return res;
    case RangeDecision::partial:
      res.status = 206;
      // The header names the last byte, not the length: first 800 and length 200 of 1000 give
      // "bytes 800-999/1000". A partial range has at least one byte, so the subtraction cannot
      // wrap.
      res.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                   std::to_string(range.first + range.length - 1) + "/" +
                                   std::to_string(data.size()));
      res.body = std::string(data.substr(range.first, range.length));
      break;
    case RangeDecision::whole:
      res.body = std::string(data);
      break;
  }
  res.set("Content-Type", contentType);
  return res;
}

}  // namespace kelvane

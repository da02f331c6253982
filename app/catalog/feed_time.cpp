/*
 * Reads the dates, durations and chapter starts found in feeds, tolerating the variants that feeds
 * use. For dates, each layout function walks the text once with a Cursor, fills a Fields and lets
 * toMillis check the ranges and apply the zone; parseDate tries the layouts in turn until one
 * gives a positive result. Durations and chapter starts share splitColons and add up their parts
 * in base sixty. Zero means failure for dates and durations, while a chapter start may really be
 * zero and so uses an optional.
 */
#include "app/catalog/feed_time.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "app/base/text.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

constexpr std::int64_t kMaxSeconds = 604'800;  // seven days

constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The fields a layout fills; the zone is either an offset or a name to look up.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  int offset = 0;  // seconds east of UTC
  std::string zoneName;
};

// Reads the text from left to right. A failed call may already have moved the position, so a
// layout must give up at the first failure; parseDate starts the next layout with a new Cursor.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  [[nodiscard]] bool end() const { return i_ == s_.size(); }
  bool lit(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Between `least` and `most` digits (greedy).
  bool number(int least, int most, int& out) {
    int n = 0;
    int value = 0;
    // The limit on digits also keeps the int from overflowing: callers ask for four at most.
    while (n < most && i_ < s_.size() && isDigit(s_[i_])) {
      value = value * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    if (n < least) return false;
    out = value;
    return true;
  }
  // A three-letter name from `names`, compared without regard to case; gives its index.
  template <std::size_t N>
  bool name(const char* const (&names)[N], int& out) {
    // This length check makes the three reads below valid for every name in the table.
    if (s_.size() - i_ < 3) return false;
    for (std::size_t k = 0; k < N; ++k) {
      if (lower(s_[i_]) == lower(names[k][0]) && lower(s_[i_ + 1]) == lower(names[k][1]) &&
          lower(s_[i_ + 2]) == lower(names[k][2])) {
        i_ += 3;
        out = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // ".123" or ",123" after the seconds: kept to the millisecond.
  void fraction(Fields& f) {
    // A separator with no digit after it is left unread, so the layout fails on its next literal.
    if (i_ + 1 < s_.size() && (s_[i_] == '.' || s_[i_] == ',') && isDigit(s_[i_ + 1])) {
      ++i_;
      int scale = 100;
      while (i_ < s_.size() && isDigit(s_[i_])) {
        // ".5" adds 500. ".1239" adds 100, 20 and 3; by then scale is 0, so further digits are
        // consumed without effect.
        f.millis += (s_[i_] - '0') * scale;
        scale /= 10;
        ++i_;
      }
    }
  }
  // "+hhmm" or "-hhmm".
  bool numericZone(Fields& f) {
    if (i_ >= s_.size() || (s_[i_] != '+' && s_[i_] != '-')) return false;
    const int sign = s_[i_] == '-' ? -1 : 1;
    ++i_;
    int hh = 0;
    int mm = 0;
    if (!number(2, 2, hh) || !number(2, 2, mm) || hh > 24 || mm > 59) return false;
    // "-0330" gives -(3 * 3600 + 30 * 60) = -12600.
    f.offset = sign * (hh * 3600 + mm * 60);
    return true;
  }
  // An alphabetic zone abbreviation ("GMT", "EST", "CEST", "GMT+3"), or a bare "+03".
  bool zoneAbbreviation(Fields& f) {
    const std::string_view rest = s_.substr(i_);
    std::size_t length = 0;
    if (rest.size() < 3) return false;
    // These two names have a lower-case letter, so the count of capitals below would miss them.
    if (rest.starts_with("ChST") || rest.starts_with("MeST")) {
      length = 4;
    } else if (rest.starts_with("GMT")) {
      // "GMT+3" takes 3 + 2 characters. For plain "GMT" signedHours gives 0 and the name is just
      // the three letters.
      length = 3 + signedHours(rest.substr(3));
    } else if (rest[0] == '+' || rest[0] == '-') {
      length = signedHours(rest);
      if (length == 0) return false;
    } else {
      // Counting goes on to six so that a longer run of capitals is seen as too long, not cut to a
      // five-letter name.
      std::size_t upper = 0;
      while (upper < 6 && upper < rest.size() && rest[upper] >= 'A' && rest[upper] <= 'Z') ++upper;
      if (upper == 3) {
        length = 3;
      } else if (upper == 4 && (rest[3] == 'T' || rest.starts_with("WITA"))) {
        length = 4;
      } else if (upper == 5 && rest[4] == 'T') {
        length = 5;
      } else {
        return false;
      }
    }
    f.zoneName = std::string(rest.substr(0, length));
    i_ += length;
    return true;
  }

 private:
  // Length of "+h" / "-hh" (hours up to 23) at the start of `v`, or 0.
  static std::size_t signedHours(std::string_view v) {
    // The digit loop stops once the value passes 23, so a long run of digits can't overflow: "+25"
    // reaches 25 and gives 0, "+03" gives 3.
    if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
    std::size_t n = 1;
    int value = 0;
    while (n < v.size() && isDigit(v[n]) && value <= 23) value = value * 10 + (v[n++] - '0');
    if (n == 1 || value > 23) return 0;
    return n;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int month, int year) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be within 1 to 12, since it indexes the table; toMillis checks that
  // first.
  return month == 2 && leapYear(year) ? 29 : kDaysIn[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // The year is counted from March, which puts the leap day at its end. For 1970-01-01, y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the result is
  // 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The offset of a zone abbreviation in the local time zone, looked for near `utc`.
std::optional<long> localZoneOffset(const std::string& name, std::int64_t utc) {
  // GMT is offset zero in every zone that names it; other names are looked for only when
  // they are the local zone's standard or daylight name, which keeps most dates cheap.
  if (name == "GMT") return std::nullopt;
  const platform::ZoneNames& local = platform::localZoneNames();
  if (name != local.standard && name != local.daylight) return std::nullopt;
  // Abbreviations change with the season, so up to 25 instants 30 days apart are tried, nearest
  // first, reaching 360 days either way. The first whose zone name matches supplies the offset.
  for (int step = 0; step <= 24; ++step) {
    const int k = (step % 2 == 0) ? step / 2 : -(step + 1) / 2;  // 0, -1, 1, -2, 2 ...
    const std::time_t t = static_cast<std::time_t>(utc + static_cast<std::int64_t>(k) * 30 * 86400);
    std::tm out{};
    if (localtime_r(&t, &out) != nullptr && out.tm_zone != nullptr && name == out.tm_zone) {
      return out.tm_gmtoff;
    }
  }
  return std::nullopt;
}

std::int64_t toMillis(const Fields& f) {
  // The order matters: daysIn may only be called once the month is known to be valid.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysIn(f.month, f.year)) return 0;
  // A seconds field of 60, as in a leap second, is refused.
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return 0;
  std::int64_t seconds =
      daysFromCivil(f.year, f.month, f.day) * 86400 + std::int64_t{f.hour} * 3600 +
      std::int64_t{f.minute} * 60 + f.second;
  long offset = f.offset;
  if (!f.zoneName.empty() && f.zoneName != "UTC") {
    // This passes the local clock reading as if it were UTC. That is close enough, because the
    // value only chooses where the search starts.
    if (const auto local = localZoneOffset(f.zoneName, seconds)) {
      offset = *local;
    } else if (f.zoneName.size() > 3 && f.zoneName.starts_with("GMT")) {
      // zoneAbbreviation lets only a sign and digits follow "GMT", so stol can't throw. "GMT+3"
      // gives 10800. A name resolved in neither way counts as UTC.
      offset = std::stol(f.zoneName.substr(3)) * 3600;
    } else {
      offset = 0;
    }
  }
  // The offset is east of UTC, so it is subtracted: 15:00 at +01:00 is 14:00 UTC.
  seconds -= offset;
  if (seconds < 0 || (seconds == 0 && f.millis == 0)) return 0;  // not after the epoch
  return seconds * 1000 + f.millis;
}

enum class Day { two, oneOrTwo };
enum class Zone { numeric, name };

// "Mon, 02 Jan 2006 15:04:05 -0700" and its variants.
std::int64_t rfc1123(std::string_view text, bool weekday, Day day, Zone zone) {
  Cursor c(text);
  Fields f;
  int ignored = 0;
  // The weekday must be a known name, but it isn't compared with the date.
  if (weekday && !(c.name(kDays, ignored) && c.lit(',') && c.lit(' '))) return 0;
  if (!c.number(day == Day::two ? 2 : 1, 2, f.day) || !c.lit(' ')) return 0;
  if (!c.name(kMonths, f.month) || !c.lit(' ')) return 0;
  // name gives an index from 0, while Fields counts months from 1.
  ++f.month;
  if (!c.number(4, 4, f.year) || !c.lit(' ')) return 0;
  if (!c.number(1, 2, f.hour) || !c.lit(':') || !c.number(2, 2, f.minute) || !c.lit(':') ||
      !c.number(2, 2, f.second)) {
    return 0;
  }
  c.fraction(f);
  if (!c.lit(' ')) return 0;
  // Text left over after the zone fails the layout, so a partial match can't pass as a date.
  if (!(zone == Zone::numeric ? c.numericZone(f) : c.zoneAbbreviation(f)) || !c.end()) return 0;
  return toMillis(f);
}

// "02 Jan 06 15:04 -0700".
std::int64_t rfc822(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.number(2, 2, f.day) || !c.lit(' ') || !c.name(kMonths, f.month) || !c.lit(' ')) return 0;
  ++f.month;
  int yy = 0;
  if (!c.number(2, 2, yy) || !c.lit(' ')) return 0;
  // Two-digit years pivot at 69: "69" is 1969 and "68" is 2068.
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  if (!c.number(1, 2, f.hour) || !c.lit(':') || !c.number(2, 2, f.minute) || !c.lit(' ')) return 0;
  if (!c.numericZone(f) || !c.end()) return 0;
  return toMillis(f);
}

// "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5+01:00".
std::int64_t rfc3339(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.number(4, 4, f.year) || !c.lit('-') || !c.number(2, 2, f.month) || !c.lit('-') ||
      !c.number(2, 2, f.day) || !c.lit('T')) {
    return 0;
  }
  if (!c.number(1, 2, f.hour) || !c.lit(':') || !c.number(2, 2, f.minute) || !c.lit(':') ||
      !c.number(2, 2, f.second)) {
    return 0;
  }
  c.fraction(f);
  // Without a "Z" a signed offset is required; a time with no zone at all is refused.
  if (!c.lit('Z')) {
    const bool minus = c.lit('-');
    if (!minus && !c.lit('+')) return 0;
    int hh = 0;
    int mm = 0;
    if (!c.number(2, 2, hh) || !c.lit(':') || !c.number(2, 2, mm) || hh > 23 || mm > 59) return 0;
    f.offset = (minus ? -1 : 1) * (hh * 3600 + mm * 60);
  }
  if (!c.end()) return 0;
  return toMillis(f);
}

// Splits at ':' into at most `most` parts; nothing when there are more.
std::optional<std::vector<std::string_view>> splitColons(std::string_view text, std::size_t most) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    // Checked after each part, so text full of colons stops at the first part too many. Empty
    // parts are kept, as in "1::2", and the callers refuse them.
    if (parts.size() > most) return std::nullopt;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

}  // namespace

std::int64_t parseDate(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return 0;
  // The unary plus turns each lambda into a plain function pointer; without it the list's elements
  // would have different types and no common one could be deduced.
  for (const auto form :
       {+[](std::string_view s) { return rfc1123(s, true, Day::two, Zone::numeric); },
        +[](std::string_view s) { return rfc1123(s, true, Day::two, Zone::name); },
        +[](std::string_view s) { return rfc822(s); },
        +[](std::string_view s) { return rfc3339(s); },
        +[](std::string_view s) { return rfc1123(s, false, Day::two, Zone::numeric); },
        +[](std::string_view s) { return rfc1123(s, true, Day::oneOrTwo, Zone::numeric); },
        // RFC 822 allows a one-digit day with either zone form, and feeds use both.
        +[](std::string_view s) { return rfc1123(s, true, Day::oneOrTwo, Zone::name); },
        +[](std::string_view s) { return rfc1123(s, false, Day::oneOrTwo, Zone::numeric); },
        +[](std::string_view s) { return rfc1123(s, false, Day::oneOrTwo, Zone::name); }}) {
    if (const std::int64_t millis = form(t); millis > 0) return millis;
  }
  return 0;
}

std::int64_t parseDuration(std::string_view text) {
  const auto parts = splitColons(trimSpace(text), 3);
  if (!parts) return 0;
  std::int64_t total = 0;
  // "1:02:03" runs 1, 62, 3723. Parts may exceed 59, so "90:00" is 5400.
  for (std::string_view part : *parts) {
    // A sign is allowed on a decimal integer; only "-0" survives the range check.
    if (part.starts_with('+')) part.remove_prefix(1);
    // from_chars takes no leading plus, hence its removal above, and must consume the whole part:
    // "12s" is refused.
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
    // Bounding each part keeps total * 60 + value far from overflow for the three parts allowed.
    if (value < 0 || value > kMaxSeconds) return 0;
    total = total * 60 + value;
  }
  return total > kMaxSeconds ? 0 : total;
}

std::optional<double> chapterSeconds(std::string_view text) {
  // Unlike parseDuration, this doesn't trim, so surrounding white space makes the text invalid.
  const auto parts = splitColons(text, 3);
  if (!parts) return std::nullopt;
  double total = 0;
  for (std::string_view part : *parts) {
    // The plus stays when a minus follows, so that "+-1" fails in from_chars.
    if (part.size() > 1 && part[0] == '+' && part[1] != '-') part.remove_prefix(1);
    double value = 0;
    const auto [end, ec] =
        std::from_chars(part.data(), part.data() + part.size(), value, std::chars_format::general);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    // from_chars also accepts "inf" and "nan", which must not reach the sum.
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    total = total * 60 + value;
  }
  // Finite parts can still add up to infinity, which fails this comparison as well.
  if (!(total <= static_cast<double>(kMaxSeconds))) return std::nullopt;
  return total;
}

}  // namespace kelvane

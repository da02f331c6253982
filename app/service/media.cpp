/*
 * Answers a request for an episode's media, from the local file when the entry is marked
 * downloaded and the file opens, and otherwise by relaying the publisher's response. The file
 * branch settles preconditions, then If-Range and Range, and leaves a stream over the chosen
 * bytes. The relay branch fetches on a second thread, waits for the head to shape the reply, and
 * lets the reply's stream drain a bounded queue that the fetch fills. One mutex and one condition
 * variable serve both sides of that queue.
 */
#include "app/service/media.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "app/base/text.h"
#include "app/catalog/fetcher.h"
#include "app/library/model.h"
#include "app/service/api.h"
#include "app/service/app.h"
#include "app/service/byte_range.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

constexpr std::size_t kRelayQueued = std::size_t{256} * 1024;     // publisher bytes held for a slow page
constexpr char kNotAudio[] = "origem não devolveu áudio";
// The end of the request's context does not signal the relay's condition variable, so its readers
// look again at this interval and notice the end within about 50 ms.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type/subtype" lower-cased without parameters, or the text as it is when it is not one.
std::string baseMediaType(std::string_view text) {
  // "Audio/MPEG; x=1" is cut to "Audio/MPEG" here and comes back as "audio/mpeg".
  const std::string_view base = trimBlanks(text.substr(0, text.find(';')));
  const std::size_t slash = base.find('/');
  if (slash == std::string_view::npos || !token(base.substr(0, slash)) || !token(base.substr(slash + 1))) {
    return std::string(text);
  }
  return lowerASCII(base);
}

// The order of these tables matters: weekday encoding 0 is Sunday, and month n is found at index n
// - 1, both when writing and when parsing dates.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds since 1970 in UTC, or nullopt for a date that does not exist. For 6 Nov 1994 08:49:37 it
// is 9075 days * 86400 + 31777 = 784111777. Second 60 is let through for leap seconds and counts
// as the first second of the next minute.
std::optional<std::int64_t> civilSeconds(int year, std::string_view month, int day, int h, int m, int s) {
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (month == kMonths[i]) mon = i + 1;
  }
  if (mon < 0 || h > 23 || m > 59 || s > 60 || day < 1) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(mon)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 31 February.
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + std::int64_t{h} * 3600 + std::int64_t{m} * 60 + s;
}

bool dayName(std::string_view name, const char* const (&names)[7]) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// What the precondition headers decide before any range is considered.
enum class Precondition { proceed, notModified, failed };

// If-Match, when present, keeps If-Unmodified-Since from being looked at, and If-None-Match does
// the same to If-Modified-Since. A date that is absent or cannot be parsed imposes no condition.
// With a file modified at second 1000, If-Modified-Since of 1000 gives notModified and 999 gives
// proceed.
Precondition checkPreconditions(const Request& req, std::int64_t modified) {
  // Media files carry no entity tag, so only "*" matches one.
  if (req.hasHeader("If-Match")) {
    if (trimBlanks(req.header("If-Match")) != "*") return Precondition::failed;
  } else if (const auto since = parseHTTPDate(req.header("If-Unmodified-Since")); since && modified > *since) {
    return Precondition::failed;
  }
  if (req.hasHeader("If-None-Match")) {
    return trimBlanks(req.header("If-None-Match")) == "*" ? Precondition::notModified : Precondition::proceed;
  }
  if (const auto since = parseHTTPDate(req.header("If-Modified-Since")); since && modified <= *since) {
    return Precondition::notModified;
  }
  return Precondition::proceed;
}

// The publisher's response, fetched on a thread of its own so that its status and headers
// can become this reply's before the body is copied through a small bounded queue.
class Relay {
 public:
  // The thread starts inside the initialiser list and keeps a reference to `fetch`, which must
  // therefore outlive the Relay; the address and headers are moved into the thread's own closure.
  Relay(const Fetcher& fetch, const Context& request, std::string url, Headers extra, bool headOnly)
      : headOnly_(headOnly),
        ctx_(request.withDeadline(Context::Clock::time_point::max())),
        thread_([this, &fetch, url = std::move(url), extra = std::move(extra)] {
          run(fetch, url, extra);
        }) {}
  // stop() has to come before the join: a fetch waiting on a full queue would otherwise never
  // wake, and the join would never return.
  ~Relay() {
    stop();
    thread_.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The publisher's head, or why there is none.
  Result<ResponseHead> head() {
    std::unique_lock lock(mu_);
    waitLocked(lock, [&] { return head_.has_value() || finished_; });
    // A stored head wins even when the fetch has already ended, which is the normal course for
    // HEAD, where onHead returns an error on purpose.
    if (head_) return *head_;
    // With neither a head nor a finished fetch, the wait can only have ended because the context
    // did.
    if (!finished_) return std::unexpected(*ctx_.err());
    if (!result_) return std::unexpected(result_.error());
    return upstream(kNotAudio);
  }

  // The next piece of the body into `out`; false once the publisher's stream has ended.
  bool next(std::string& out) {
    std::unique_lock lock(mu_);
    waitLocked(lock, [&] { return !chunks_.empty() || finished_; });
    // Pieces still queued are handed out even after the fetch has finished. False also comes when
    // the context ends with the queue empty; result() tells the two apart.
    if (chunks_.empty()) return false;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    // Making room may release onBody, which waits on the same condition variable.
    queued_ -= out.size();
    cv_.notify_all();
    return true;
  }

  // How the publisher's stream ended (after next() returned false).
  Status result() {
    std::lock_guard lock(mu_);
    // The fetch has not stored its status yet, so the context's error stands in for it.
    if (!finished_) return std::unexpected(*ctx_.err());
    return result_;
  }

  // The page is gone or the reply needs no more: the outgoing request is aborted.
  void stop() {
    ctx_.cancel();
    std::lock_guard lock(mu_);
    // Set under the mutex so that onBody cannot miss it between testing its condition and going to
    // sleep.
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  void run(const Fetcher& fetch, const std::string& url, const Headers& extra) {
    const auto onHead = [&](const ResponseHead& h) -> Status {
      std::lock_guard lock(mu_);
      head_ = h;
      cv_.notify_all();
      // The head is stored before this error is returned, so head() can still deliver it while no
      // body is wanted.
      if (headOnly_ || !mediaType(headerValue(h.headers, "Content-Type"))) return cancelled("fim");
      return {};
    };
    const auto onBody = [&](std::string_view chunk) -> Status {
      std::unique_lock lock(mu_);
      // The limit is tested before the chunk is added, so the queue may pass it by one chunk: 255
      // KiB queued plus 32 KiB makes 287. A chunk larger than the limit still gets in once there
      // is room. This wait does not watch the context; a reader or stop() must wake it.
      cv_.wait(lock, [&] { return queued_ < kRelayQueued || stopped_; });
      if (stopped_) return cancelled("ligação terminada");
      chunks_.emplace_back(chunk);
      queued_ += chunk.size();
      cv_.notify_all();
      return {};
    };
    Status st = fetch.stream(ctx_, url, extra, onHead, onBody);
    std::lock_guard lock(mu_);
    // finished_ and result_ change under one lock, so whoever sees the first can read the second.
    finished_ = true;
    result_ = std::move(st);
    cv_.notify_all();
  }

  // Waits for `ready`, or for the request to end (the page left, the service closes): a
  // publisher that holds its stream never holds the request.
  template <class Ready>
  void waitLocked(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready() && !ctx_.done()) cv_.wait_for(lock, kCancelCheck);
  }

  const bool headOnly_;
  const Context ctx_;  // ends with the request, or when the reply needs no more
  std::mutex mu_;
  std::condition_variable cv_;
  // guarded by mu_
  std::optional<ResponseHead> head_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
  Status result_;
  // last, so that it starts once everything above exists
  std::thread thread_;
};

Response relay(App& app, const Request& req, const std::string& url) {
  if (app.fetch == nullptr) return fail(502, "sem ligação de saída");
  Headers extra;
  if (req.hasHeader("Range")) extra.push_back({"Range", std::string(req.header("Range"))});
  const bool headOnly = req.method == "HEAD";
  // Shared because the reply's stream outlives this function. When the last owner goes, the
  // Relay's destructor aborts the fetch and joins its thread, on the early returns below too.
  auto source = std::make_shared<Relay>(*app.fetch, req.context, url, std::move(extra), headOnly);
  const auto head = source->head();
  if (!head) return fail(502, head.error().message);
  if (!mediaType(headerValue(head->headers, "Content-Type"))) return fail(502, kNotAudio);

  Response res;
  // The status is passed on together with Content-Range, so a 206 to the forwarded Range stays
  // consistent for the page.
  res.status = head->status;
  for (const char* name : {"Content-Range", "Accept-Ranges", "Content-Type"}) {
    if (const auto value = headerValue(head->headers, name); !value.empty()) res.set(name, value);
  }
  const std::string_view length = headerValue(head->headers, "Content-Length");
  if (headOnly) {
    // A HEAD reply has no stream to take a length from, so the publisher's value is copied as a
    // header.
    if (!length.empty()) res.set("Content-Length", length);
    return res;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  // Only a length that is a number to its last character counts; "12x" or an empty value leaves
  // streamLength unset and the reply chunked.
  if (!length.empty() && ec == std::errc() && end == length.data() + length.size()) res.streamLength = n;
  res.stream = [source](BodyWriter& out) -> Status {
    std::string chunk;
    while (source->next(chunk)) {
      if (Status st = out.write(chunk); !st) {
        // The client is gone, so the fetch is stopped at once, even if it is waiting for room.
        source->stop();
        return st;
      }
    }
    return source->result();
  };
  return res;
}

}  // namespace

bool mediaType(std::string_view contentType) {
  const std::string type = baseMediaType(contentType);
  return type.starts_with("audio/") || type.starts_with("video/") || type == "application/octet-stream" ||
         type == "binary/octet-stream";
}

std::string guessMedia(std::string_view address) {
  // The query is cut off and case folded first, so "/a.M4A?x=.wav" counts as ".m4a"; an unknown
  // ending is taken for MPEG audio.
  const std::string path = lowerASCII(address.substr(0, address.find('?')));
  const auto endsWith = [&](std::string_view ext) { return std::string_view(path).ends_with(ext); };
  if (endsWith(".m4a") || endsWith(".mp4")) return "audio/mp4";
  if (endsWith(".ogg") || endsWith(".opus")) return "audio/ogg";
  if (endsWith(".wav")) return "audio/wav";
  if (endsWith(".aac")) return "audio/aac";
  return "audio/mpeg";
}

std::string httpDate(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unixSeconds)};
  // floor rounds towards the past, which keeps the time of day from going negative before 1970: -1
  // becomes Wed, 31 Dec 1969 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{t - day};
  const unsigned weekdayIndex = weekday(day).c_encoding();
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekdayIndex],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  return out;
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  char wday[16] = {};
  char month[4] = {};
  // `used` is filled only when a format matches to its end, so comparing it with the text's size
  // refuses both a missing "GMT" and trailing text. The weekday must be a known name but is not
  // compared with the date.
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &day, month, &year, &h, &m,
                  &sec, &used) == 7 &&
      used == static_cast<int>(s.size()) && dayName(wday, kDays)) {
    return civilSeconds(year, month, day, h, m, sec);
  }
  // Sunday, 06-Nov-94 08:49:37 GMT
  used = 0;
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wday, &day, month, &year, &h,
                  &m, &sec, &used) == 7 &&
      used == static_cast<int>(s.size()) && dayName(wday, kLongDays)) {
    // Two-digit years below 70 belong to this century: 94 is 1994, 69 is 2069.
    return civilSeconds(year + (year < 70 ? 2000 : 1900), month, day, h, m, sec);
  }
  // Sun Nov  6 08:49:37 1994
  used = 0;
  if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, month, &day, &h, &m, &sec, &year,
                  &used) == 7 &&
      used == static_cast<int>(s.size()) && dayName(wday, kDays)) {
    return civilSeconds(year, month, day, h, m, sec);
  }
  return std::nullopt;
}

// nullopt means only that the file could not be opened, which lets the caller fall back to the
// publisher; refusals such as 412 or 416 are replies.
std::optional<Response> fileResponse(const Request& req, const std::filesystem::path& path,
                                     std::string_view contentType) {
  auto opened = platform::openReadFile(path);
  if (!opened) return std::nullopt;
  // Shared so that the stream, a copyable std::function run after this returns, keeps the file
  // open.
  std::shared_ptr<const platform::ReadFile> file = std::move(*opened);
  const std::uint64_t size = file->size();
  const std::int64_t modified = file->modifiedUnix();

  Response res;
  res.set("Accept-Ranges", "bytes");
  res.set("Last-Modified", httpDate(modified));
  switch (checkPreconditions(req, modified)) {
    case Precondition::failed:
      res.status = 412;
      return res;
    case Precondition::notModified:
      res.status = 304;
      return res;
    case Precondition::proceed:
      break;
  }
  std::string_view range = req.header("Range");
  if (!range.empty() && req.hasHeader("If-Range")) {
    // Only a date can name this file's version; anything else asks for the whole file.
    const auto version = parseHTTPDate(trimBlanks(req.header("If-Range")));
    // The date must match exactly; otherwise the range is dropped and the whole file sent, so a
    // client never joins parts of two versions.
    if (!version || *version != modified) range = {};
  }
  const RangeDecision decision = decideRange(range, size);
  std::uint64_t first = 0;
  std::uint64_t length = size;
  switch (decision.kind) {
    case RangeDecision::unsatisfiable: {
      Response refused = plainText(416, "416 Requested Range Not Satisfiable");
      refused.set("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    case RangeDecision::partial:
      first = decision.first;
      length = decision.length;
      res.status = 206;
      // The last position is inclusive: first 100 with length 50 gives "100-149".
      res.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                                   std::to_string(size));
      break;
    case RangeDecision::whole:
      break;
  }
  res.set("Content-Type", contentType);
  res.streamLength = length;
  res.stream = [file, first, length](BodyWriter& out) -> Status { return out.writeFile(*file, first, length); };
  return res;
}

Response routeMedia(App& app, Request& req) {
  const std::string key = req.queryValue("key");
  // Checked before the key reaches the store or a file path; an invalid key and an unknown one get
  // the same reply.
  if (!validKey(key)) return plainText(404, "404 page not found");
  const std::optional<Entry> entry = app.store.entry(key);
  if (!entry) return plainText(404, "404 page not found");
  if (entry->downloaded) {
    // An entry marked downloaded whose file cannot be opened still plays, through the relay below.
    if (auto res = fileResponse(req, app.store.mediaPath(key), guessMedia(entry->episode.url))) return *res;
  }
  return relay(app, req, entry->episode.url);
}

}  // namespace kelvane

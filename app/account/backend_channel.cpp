/*
 * Sends one JSON request to the account backend and turns the answer into a PairResponse. pairRPC
 * encodes the body and calls postBackend, which runs a single libcurl transfer whose two callbacks
 * share a stack-held Exchange: one collects the reply up to a limit, the other stops the transfer
 * when the Context is done. decodePairResponse parses the collected text and hands the object to
 * the read helpers, where one member of the wrong type fails the whole reply. The community member
 * is instead cut out of the raw text, once the parse has succeeded.
 */
#include "app/account/backend_channel.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "app/account/json_fields.h"
#include "app/base/json_text.h"
#include "build_config.h"

namespace kelvane {
namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

constexpr char kTimedOut[] = "tempo limite esgotado";  // as an expired Context says it

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Exchange {
  const Context* ctx = nullptr;
  std::size_t limit = 0;
  BackendReply reply;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The body never grows past the limit, so this subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 5 leaves room for 2: those are kept, cut is set and the transfer stops.
  // A reply of exactly 10 bytes is not cut.
  const std::size_t room = x->limit - x->reply.body.size();
  if (n > room) {
    x->reply.body.append(data, room);
    x->reply.cut = true;
    return 0;  // ends the transfer: nothing past the limit is read
  }
  x->reply.body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort, so a cancelled or expired Context ends even a stalled
  // transfer; postBackend then reports the Context's own error.
  return static_cast<const Exchange*>(user)->ctx->done() ? 1 : 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A token goes into a header line: control characters there could add headers of their own.
bool headerSafe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position after the string that opens at `i`.
std::size_t skipString(std::string_view text, std::size_t i) {
  // Stepping over the character after a backslash keeps an escaped quote from ending the string:
  // for "a\"b" opened at 0, the scan jumps from 2 to 4 and stops at the quote at 5, giving 6.
  for (++i; i < text.size() && text[i] != '"'; ++i)
    if (text[i] == '\\') ++i;
  return i + 1;
}

// The position after the value that starts at `i` (a string, an array, an object or a
// literal) in valid JSON.
std::size_t skipValue(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '"') return skipString(text, i);
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the enclosing object
      if (--depth == 0) return i + 1;
    }
    // At depth 0 a literal is being read, so a comma or space ends it: "12, " stops at the comma.
    // In [1,{"a":2}] the depth runs 1, 2, 1, 0, so the inner comma is ignored and the return comes
    // after the last bracket.
    if (depth == 0 && (c == ',' || jsonSpace(c))) return i;
    ++i;
  }
  return i;
}

// The text of the top-level member `key` of a valid JSON object, exactly as written (the
// last one when the key repeats, as the parsed value is); false when it is absent.
bool rawMember(std::string_view text, std::string_view key, std::string_view& out) {
  bool found = false;
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < text.size() && jsonSpace(text[i])) ++i;
  };
  skipSpace();
  if (i >= text.size() || text[i] != '{') return false;
  for (++i;; ++i) {  // each round starts after "{" or ","
    skipSpace();
    if (i >= text.size() || text[i] != '"') return found;
    const std::size_t keyStart = i;
    i = skipString(text, i);
    const auto name = nlohmann::json::parse(text.substr(keyStart, i - keyStart), nullptr, false);
    skipSpace();
    ++i;  // the colon
    skipSpace();
    const std::size_t valueStart = i;
    i = skipValue(text, i);
    if (name.is_string() && name.get<std::string>() == key) {
      // This is a view into text, valid only as long as the caller's buffer. The loop goes on
      // after a match so that a later duplicate replaces it.
      out = text.substr(valueStart, i - valueStart);
      found = true;
    }
    skipSpace();
    if (i >= text.size() || text[i] != ',') return found;
  }
}

bool readRows(const nlohmann::json& object, std::string_view key, std::vector<ProgressRow>& out) {
  const auto* v = json_fields::member(object, key);
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  for (const auto& item : *v) {
    if (item.is_null()) {
      // A null item still takes its place as an empty row, so [null, {...}] gives two rows and
      // positions stay aligned with the reply's.
      out.emplace_back();
      continue;
    }
    ProgressRow row;
    if (!item.is_object() || !json_fields::read(item, "key", row.key) ||
        !json_fields::read(item, "revision", row.revision) ||
        !json_fields::read(item, "ciphertext", row.ciphertext)) {
      return false;
    }
    out.push_back(std::move(row));
  }
  return true;
}

// Reads the optional part `key` with `read`; null or absent leaves it empty.
template <class T, class F>
bool readPart(const nlohmann::json& object, std::string_view key, std::optional<T>& out,
              F read) {
  const auto* v = json_fields::member(object, key);
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  // The part is built aside and moved in only when complete. An empty object thus gives a present
  // part with default members, while null gives none. Its own error is stored here and does not
  // fail the reply; pairRPC looks at the top-level one alone.
  T part;
  if (!json_fields::read(*v, "error", part.error) || !read(*v, part)) return false;
  out = std::move(part);
  return true;
}

// The members of the pairing, the account and the library copy.
bool readAccount(const nlohmann::json& j, PairResponse& r) {
  using json_fields::read;
  for (const auto& [key, out] : {std::pair{"error", &r.error}, {"status", &r.status},
                                 {"username", &r.username}, {"device_id", &r.deviceID},
                                 {"mobile_key", &r.mobileKey}, {"wrapped_key", &r.wrappedKey},
                                 {"ciphertext", &r.ciphertext}, {"role", &r.role},
                                 {"updated_at", &r.updatedAt}}) {
    if (!read(j, key, *out)) return false;
  }
  for (const auto& [key, out] : {std::pair{"identity", &r.identity}, {"revision", &r.revision},
                                 {"expires_in", &r.expiresIn}}) {
    if (!read(j, key, *out)) return false;
  }
  return true;
}

bool readPreferences(const nlohmann::json& p, PreferenceResponse& out) {
  return readRows(p, "rows", out.rows) && readRows(p, "accepted", out.accepted);
}
bool readCatalog(const nlohmann::json& p, CatalogResponse& out) {
  return readRows(p, "rows", out.rows) && readRows(p, "accepted", out.accepted) &&
         readRows(p, "conflicts", out.conflicts) && json_fields::read(p, "more", out.more);
}
bool readDownloads(const nlohmann::json& p, DownloadResponse& out) {
  return readRows(p, "rows", out.rows) && readRows(p, "accepted", out.accepted) &&
         json_fields::read(p, "more", out.more);
}

// The members of the progress exchange and its three other parts.
bool readExchange(const nlohmann::json& j, PairResponse& r) {
  for (const auto& [key, out] :
       {std::pair{"rows", &r.rows}, {"accepted", &r.accepted}, {"conflicts", &r.conflicts}}) {
    if (!readRows(j, key, *out)) return false;
  }
  return json_fields::read(j, "more", r.more) &&
         readPart(j, "preferences", r.preferences, readPreferences) &&
         readPart(j, "catalog", r.catalog, readCatalog) &&
         readPart(j, "downloads", r.downloads, readDownloads);
}

}  // namespace

Result<PairResponse> decodePairResponse(std::string_view body) {
  if (jsonNestingDepth(body) > kMaxJSONDepth) return upstream(kPairUnavailable);
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return upstream(kPairUnavailable);
  PairResponse r;
  if (!readAccount(j, r) || !readExchange(j, r)) return upstream(kPairUnavailable);
  // The text is copied from the body as written, so key order, spacing and number spelling
  // survive. rawMember relies on the parse above having accepted the body. A null member arrives
  // here as the text null.
  if (std::string_view raw; rawMember(body, "community", raw)) r.community = std::string(raw);
  return r;
}

Result<BackendReply> postBackend(const Context& ctx, std::string_view path,
                                 std::string_view token, std::string_view jsonBody,
                                 std::size_t limit, milliseconds timeLimit,
                                 const BackendOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  if (options.timeLimit > milliseconds::zero()) timeLimit = options.timeLimit;
  const Context bounded = ctx.withTimeout(timeLimit);
  if (auto err = bounded.err()) return std::unexpected(*err);
  if (!headerSafe(token)) return invalid("credencial inválida");

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return internal("sem memória");
  CURL* c = curl.get();

  const std::string url = std::string(build::kBackendURL) + std::string(path);
  const std::string authorization = "Authorization: Bearer " + std::string(token);
  curl_slist* raw = nullptr;
  // The two headers of this call; "Accept:" and "Expect:" take out curl's own.
  for (const char* line : {"Content-Type: application/json", authorization.c_str(), "Accept:",
                           "Expect:"}) {
    curl_slist* next = curl_slist_append(raw, line);
    if (next == nullptr) {
      curl_slist_free_all(raw);
      return internal("sem memória");
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, ListFree> headers(raw);

  std::unique_ptr<curl_slist, ListFree> connectTo;
  for (const auto& [host, route] : options.hostRoutes) {
    if (route.addresses.empty()) continue;
    // libcurl's form is host:port:target:target-port. The empty second field matches any port of
    // the host, and an empty last one keeps the request's port: a route with port 8443 ends in
    // ":8443", one with port 0 in ":". Only the connection moves; the URL's name still goes into
    // the certificate check.
    const std::string entry = host + "::" + route.addresses.front().bracketedText() + ":" +
                              (route.port > 0 ? std::to_string(route.port) : "");
    curl_slist* next = curl_slist_append(connectTo.get(), entry.c_str());
    if (next == nullptr) return internal("sem memória");
    // Appending to a non-empty list returns the same head, so resetting without this release would
    // free the list just stored.
    connectTo.release();
    connectTo.reset(next);
  }

  Exchange x;
  x.ctx = &bounded;
  x.limit = limit;
  char errorText[CURL_ERROR_SIZE] = {};
  const auto remaining = std::chrono::duration_cast<milliseconds>(bounded.deadline() -
                                                                  Clock::now());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy named by the environment
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no time limit, so 0.4 ms left, which truncates to 0, or a deadline just
  // passed must become 1.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<milliseconds::rep>(1, remaining.count())));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // CURLOPT_POSTFIELDS keeps the pointer without copying, so jsonBody must live until the transfer
  // ends. The size is given because a string_view need not end in a null byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, jsonBody.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(jsonBody.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  curl_blob ca{};
  if (!options.caPEM.empty()) {
    ca.data = const_cast<char*>(options.caPEM.data());
    ca.len = options.caPEM.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.reply.status);
  // A write error with cut set is onBody stopping at the limit, so it counts as a reply with its
  // status and partial body; other failures become errors.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.reply.cut)) {
    const std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    // The Context is asked first, so an abort from onProgress comes back as its cancellation or
    // timeout, with libcurl's text added.
    if (auto err = bounded.err()) return makeError(err->kind, err->message, text);
    // curl's clock and the context's may disagree by a millisecond; one text for both.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return makeError(ErrorKind::upstream, kTimedOut, text);
    }
    return makeError(ErrorKind::upstream, text, "curl code " + std::to_string(rc));
  }
  char* location = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  if (isRedirect(x.reply.status) && location != nullptr) return upstream(kRedirectRefused);
  return std::move(x.reply);
}

Result<PairResponse> pairRPC(const Context& ctx, std::string_view path, std::string_view token,
                             const nlohmann::json& body, const BackendOptions& options,
                             PairResponse* failedReply) {
  const std::string text = encodeJSON(body);
  auto reply = postBackend(ctx, std::string(kPairPath) + std::string(path), token, text,
                           kPairReplyLimit, kPairTimeLimit, options);
  if (!reply) return std::unexpected(reply.error());
  // A 204 carries no body by definition; it reads as the empty object it stands for.
  if (reply->status == 204 && reply->body.empty()) reply->body = "{}";
  auto decoded = reply->cut ? upstream(kPairUnavailable) : decodePairResponse(reply->body);
  if (!decoded) return decoded;
  // The backend's error outranks the status: 403 with {"error":"session_expired"} gives that
  // message with "HTTP 403" beside it. PairManager compares these messages, so they pass
  // unchanged. err takes its copy before the record is moved out.
  if (!decoded->error.empty()) {
    Error err{ErrorKind::upstream, decoded->error, "HTTP " + std::to_string(reply->status)};
    if (failedReply != nullptr) *failedReply = std::move(*decoded);
    return std::unexpected(std::move(err));
  }
  // The {} put in for an empty 204 decodes and ends here as "serviço HTTP 204" rather than as
  // kPairUnavailable.
  if (reply->status != 200) return upstream("serviço HTTP " + std::to_string(reply->status));
  return decoded;
}

}  // namespace kelvane

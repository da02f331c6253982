/*
 * Performs HTTPS requests with libcurl while keeping control over which network addresses are
 * contacted. Both public calls, stream and text, end in Impl::perform, which handles one hop per
 * loop turn: it resolves the host, checks every address, runs curl on a pooled handle and then
 * either returns or goes on to the redirect's target. The curl callbacks share that hop's
 * Transfer, where they record why they stopped, so perform reads it before curl's own result code.
 * Calls may run in parallel, because the mutex guards the idle pool and everything else is local
 * to a call or constant after construction.
 */
#include "app/catalog/fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "app/base/text.h"
#include "app/base/url.h"
#include "build_config.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{12'000};  // per address
constexpr milliseconds kHandshakeTimeout{12'000};
constexpr milliseconds kHeaderTimeout{25'000};  // from the request being sent
constexpr milliseconds kTextTimeout{35'000};
constexpr int kKeepAliveSeconds = 30;
constexpr long kIdleLifetimeSeconds = 60;
// One pool serves all hosts, so this bounds the idle connections of the whole Fetcher.
constexpr std::size_t kIdleHandles = 32;  // each keeps at most one idle connection
constexpr int kMaxRedirects = 8;

constexpr char kNotPublicURL[] = "apenas endereços HTTPS públicos são aceites";
constexpr char kPrivateAddress[] = "endereço de rede privada não permitido";
constexpr char kNoAddress[] = "endereço não disponível";
constexpr char kUnsafeRedirect[] = "redirecionamento não seguro";
constexpr char kTooLarge[] = "resposta demasiado grande";
constexpr char kHeaderTimeoutText[] = "tempo de espera pelos cabeçalhos da resposta esgotado";

struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() { curl_url_cleanup(u); }
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;

  // curl allocates the returned text, so it is copied and freed here, and callers never own curl
  // memory.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* raw = nullptr;
    if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::string out(raw);
    curl_free(raw);
    return out;
  }
};

struct Target {
  std::string host;  // lower case, without IPv6 brackets
  bool literal = false;
  int port = 443;
};

Result<Target> splitTarget(const std::string& url) {
  CurlURL u;
  if (u.u == nullptr) return internal("sem memória");
  // Flags of 0 make curl refuse a URL without a scheme or with one it doesn't support.
  if (const CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return upstream(curl_url_strerror(rc));
  }
  // International names arrive in their ASCII form already (requestAddress).
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return upstream(kNotPublicURL);
  Target t;
  t.host = lowerASCII(*host);
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
    // A zone suffix names a local network interface, which a public address never needs.
    if (const auto zone = t.host.find('%'); zone != std::string::npos)
      return upstream(kNotPublicURL);
  }
  t.literal = IPAddress::parse(t.host).has_value();
  // CURLU_DEFAULT_PORT makes curl supply 443 for an https URL that names no port.
  if (const auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT))
    t.port = std::atoi(port->c_str());
  return t;
}

Result<std::vector<IPAddress>> systemResolve(const std::string& host) {
  auto found = platform::resolveHost(host);
  // Rewraps the message so that a failed lookup has the same error kind as other network failures.
  if (!found) return upstream(found.error().message);
  return found;
}

}  // namespace

struct Fetcher::Impl {
  // Constant after construction.
  FetcherOptions options;
  std::string userAgent = std::string("KelvanePodcasts-") + build::kPlatformName + "/" + build::kRelease;

  // Guarded by mu: idle easy handles with their kept connection, most recent last.
  struct Idle {
    std::string hostKey;
    CURL* handle;
    Clock::time_point since;
  };
  mutable std::mutex mu;
  mutable std::vector<Idle> idle;

  // A caller's own policy replaces the public-address rule entirely; it is not an additional test.
  bool allowed(std::string_view host, const IPAddress& ip) const {
    return options.allowAddress ? options.allowAddress(host, ip) : publicIP(ip);
  }

  // Takes a handle out of the pool, so no two transfers share one. Preference goes to the newest
  // with this hostKey, whose kept connection may be reused, then to the newest of any host, then
  // to a new handle. May give null when curl can't create one.
  CURL* acquire(const std::string& hostKey) const {
    std::vector<CURL*> expired;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->since > std::chrono::seconds(kIdleLifetimeSeconds)) {
          expired.push_back(it->handle);
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      auto it = std::find_if(idle.rbegin(), idle.rend(),
                             [&](const Idle& i) { return i.hostKey == hostKey; });
      if (it == idle.rend() && !idle.empty()) it = idle.rbegin();
      if (it != idle.rend()) {
        found = it->handle;
        // std::next(it).base() is the forward iterator to the element that the reverse iterator it
        // refers to; it.base() alone would be the one after.
        idle.erase(std::next(it).base());
      }
    }
    // Closing a connection can take time, so it happens after the lock is released.
    for (CURL* h : expired) curl_easy_cleanup(h);
    if (found != nullptr) {
      // Reset clears the options but keeps the live connection and the TLS session cache, which is
      // the point of pooling.
      curl_easy_reset(found);
      return found;
    }
    return curl_easy_init();
  }

  void release(const std::string& hostKey, CURL* handle) const {
    CURL* dropped = nullptr;
    {
      std::lock_guard lock(mu);
      // Appending keeps the pool in order of age, so the front is the one to drop when it
      // overflows.
      idle.push_back({hostKey, handle, Clock::now()});
      if (idle.size() > kIdleHandles) {
        dropped = idle.front().handle;
        idle.erase(idle.begin());
      }
    }
    if (dropped != nullptr) curl_easy_cleanup(dropped);
  }

  Status perform(const Context& ctx, std::string_view url, const Headers& extra, bool decode,
                 const HeadHandler& onHead, const BodyHandler& onBody) const;
};

namespace {

// One request/response exchange on one address set; redirects are decided by the caller.
struct Transfer {
  const Fetcher::Impl* impl = nullptr;
  const Context* ctx = nullptr;
  const Fetcher::HeadHandler* onHead = nullptr;
  const Fetcher::BodyHandler* onBody = nullptr;
  std::string url;
  Target target;
  int connectPort = 443;
  // Every entry has passed the address policy before curl starts; openSocket dials only from this
  // list.
  std::vector<IPAddress> vetted;
  CURL* curl = nullptr;

  // Response state.
  Headers headers;
  bool headComplete = false;
  bool redirect = false;
  std::string location;
  std::optional<Error> failure;  // why a callback ended the transfer
  std::string dialError;
  bool dialRefused = false;
  // When onProgress first saw the request being sent; the header timeout counts from here.
  std::optional<Clock::time_point> sentAt;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl calls this once for each header line. The blank line ends the head, and there the status
// decides: go on, stop for a redirect, or fail. Returning anything but the line's size aborts the
// transfer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response (after an interim one) starts over
    t->headers.clear();
    return n;
  }
  if (!line.empty()) {
    // Split at the first colon only, so a Location value keeps the colons of its URL.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->headers.push_back(
          {std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
    }
    return n;
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // An interim response has a blank line too, but it isn't the answer; the next status line clears
  // its headers.
  if (status >= 100 && status < 200) return n;
  t->headComplete = true;
  // A redirect status without a Location falls through to the next test and is reported as an HTTP
  // error.
  if (isRedirect(status) && !headerValue(t->headers, "Location").empty()) {
    t->redirect = true;
    t->location = std::string(headerValue(t->headers, "Location"));
    return 0;  // the redirect's body is not wanted
  }
  if (status < 200 || status > 299) {
    t->failure = Error{
        ErrorKind::upstream, "servidor do podcast respondeu HTTP " + std::to_string(status), {}};
    return 0;
  }
  if (*t->onHead) {
    // The handler sees only the final 2xx response, with the URL of this hop, not the one first
    // asked for.
    ResponseHead head{static_cast<int>(status), t->url, t->headers};
    if (Status s = (*t->onHead)(head); !s) {
      t->failure = s.error();
      return 0;
    }
  }
  return n;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (*t->onBody) {
    // The handler's error is kept in failure, because curl itself would only report a write error.
    if (Status s = (*t->onBody)(std::string_view(data, n)); !s) {
      t->failure = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return n;
}

// curl calls this regularly even when no data arrives, so cancellation and the header timeout work
// on a silent connection.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->cancelled()) return 1;
  // Once the head is complete this timeout no longer applies, so a long body isn't cut off by it.
  if (!t->headComplete) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // A nonzero pretransfer time means that connecting and the TLS handshake are over, so their
    // duration isn't charged to the server's answer.
    if (pretransfer > 0 && !t->sentAt) t->sentAt = Clock::now();
    if (t->sentAt && Clock::now() - *t->sentAt > kHeaderTimeout) {
      t->failure = Error{ErrorKind::upstream, kHeaderTimeoutText, {}};
      return 1;
    }
  }
  return 0;
}

// Connects to the vetted addresses in the resolver's order, each within the connection
// timeout, and hands curl the first socket that connects. curl only ever learns one
// pinned address; any other address it asks for is refused.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto asked = IPAddress::fromSockaddr(&address->addr);
  if (!asked || std::find(t->vetted.begin(), t->vetted.end(), *asked) == t->vetted.end()) {
    t->dialRefused = true;
    return CURL_SOCKET_BAD;
  }
  // The address curl asked for only has to be on the list; dialling starts at the list's first
  // entry, and a failed one gives way to the next.
  for (const IPAddress& ip : t->vetted) {
    if (!t->impl->allowed(t->target.host, ip)) {  // the policy again, at connect time
      t->dialRefused = true;
      return CURL_SOCKET_BAD;
    }
    auto dialled = platform::connectTCP(ip, t->connectPort,
                                        {.timeout = kConnectTimeout,
                                         .keepAliveSeconds = kKeepAliveSeconds,
                                         .stop = [ctx = t->ctx] { return ctx->done(); }});
    if (!dialled) {
      t->dialError = dialled.error().message;
      continue;
    }
    // Ownership of the socket passes to curl, which closes it.
    return static_cast<curl_socket_t>(dialled->release());
  }
  return CURL_SOCKET_BAD;
}

// openSocket returns a connected socket, so curl must be told not to connect it again.
int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// curl doesn't copy these lists, so they must live until the transfer is over.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

Status Fetcher::Impl::perform(const Context& ctx, std::string_view firstURL, const Headers& extra,
                              bool decode, const HeadHandler& onHead,
                              const BodyHandler& onBody) const {
  if (!isHTTPS(firstURL)) return upstream(kNotPublicURL);
  std::string url = requestAddress(firstURL);
  if (url.empty()) return upstream(kNotPublicURL);
  // Each redirect gets a whole new turn with a fresh Transfer, so its host is resolved and checked
  // just like the first one.
  for (int redirects = 0;; ++redirects) {
    if (auto e = ctx.err()) return std::unexpected(*e);
    Transfer t;
    t.impl = this;
    t.ctx = &ctx;
    t.onHead = &onHead;
    t.onBody = &onBody;
    t.url = url;
    auto target = splitTarget(url);
    if (!target) return std::unexpected(target.error());
    t.target = *target;
    t.connectPort = t.target.port;

    // Resolve and vet every address before anything is contacted.
    const HostRoute* route = nullptr;
    if (const auto it = options.hostRoutes.find(t.target.host); it != options.hostRoutes.end()) {
      route = &it->second;
      if (route->port != 0) t.connectPort = route->port;
    }
    // An address written in the URL is used as it is. A route may still change its port, but not
    // the address.
    if (t.target.literal) {
      t.vetted = {*IPAddress::parse(t.target.host)};
    } else if (route != nullptr && !route->addresses.empty()) {
      t.vetted = route->addresses;
    } else {
      auto resolved =
          options.resolve ? options.resolve(t.target.host) : systemResolve(t.target.host);
      if (!resolved) return std::unexpected(resolved.error());
      t.vetted = std::move(*resolved);
    }
    // One refused address fails the whole request, even if the others would pass.
    for (const IPAddress& ip : t.vetted) {
      if (!allowed(t.target.host, ip)) return upstream(kPrivateAddress);
    }
    if (t.vetted.empty()) return upstream(kNoAddress);

    // Built from the port really dialled, so a routed host doesn't share a key with the same host
    // on its usual port.
    const std::string hostKey = t.target.host + ":" + std::to_string(t.connectPort);
    CURL* curl = acquire(hostKey);
    if (curl == nullptr) return internal("curl_easy_init falhou");
    t.curl = curl;
    char errorText[CURL_ERROR_SIZE] = {};
    SList resolve;
    SList connectTo;
    SList requestHeaders;
    // An IPv6 literal needs its brackets back, or its colons would be read as field separators in
    // the CONNECT_TO entry.
    const std::string hostPart =
        t.target.literal && !t.vetted[0].v4 ? "[" + t.target.host + "]" : t.target.host;
    if (!t.target.literal) {
      // Pins the name to the first vetted address, so curl does no lookup of its own that could
      // give another answer.
      resolve.add(t.target.host + ":" + std::to_string(t.connectPort) + ":" +
                  t.vetted[0].bracketedText());
      if (t.connectPort != t.target.port) {
        // For a route from 443 to 8443 the entry is "host:443:host:8443". The URL keeps its port,
        // so the Host header and the certificate check still use the original name.
        connectTo.add(t.target.host + ":" + std::to_string(t.target.port) + ":" + t.target.host +
                      ":" + std::to_string(t.connectPort));
      }
    } else if (t.connectPort != t.target.port) {
      connectTo.add(hostPart + ":" + std::to_string(t.target.port) + ":" + hostPart + ":" +
                    std::to_string(t.connectPort));
    }
    for (const Header& h : extra) {
      // curl sends an empty header only when it is written as "Name;"; "Name:" would remove the
      // header instead.
      requestHeaders.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Without this curl may use signals for timeouts, which don't suit a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy named by the environment
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
    if (requestHeaders.list != nullptr)
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, requestHeaders.list);
    if (resolve.list != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.list);
    if (connectTo.list != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.list);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
    // The connect phase covers our own dial of every address plus the TLS handshake.
    const auto connectBudget =
        kConnectTimeout * static_cast<long>(t.vetted.size()) + kHandshakeTimeout;
    // With three addresses this is 3 * 12 + 12 = 48 seconds, so a slow first address can't use up
    // the time of the others.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectBudget.count()));
    if (ctx.deadline() != Context::Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(ctx.deadline() - Clock::now()).count();
      // At least 1, because curl reads 0 as no timeout, and a deadline that has just passed would
      // then never end the transfer.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleLifetimeSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    if (!options.caPEM.empty()) {
      // NOCOPY leaves the bytes in options, which is constant and outlives the transfer.
      curl_blob blob{const_cast<char*>(options.caPEM.data()), options.caPEM.size(),
                     CURL_BLOB_NOCOPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    // An empty string offers every encoding that curl was built with; the body then reaches
    // onBodyData already decompressed.
    if (decode) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(curl);
    // Options point into this frame; a pooled handle must not keep them.
    curl_easy_reset(curl);
    release(hostKey, curl);

    // Checked before rc, because stopping at the head of a redirect makes curl report an error.
    if (t.redirect) {
      // Eight redirects are followed and the ninth is refused, so one call sends nine requests at
      // most.
      if (redirects >= kMaxRedirects) return upstream(kUnsafeRedirect);
      // A target written with spaces or an international name is taken as browsers take it.
      const std::string location = requestAddress(t.location);
      CurlURL next;
      // Setting the location on top of the current URL resolves relative targets: "/b" keeps the
      // scheme and host.
      if (next.u == nullptr || curl_url_set(next.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
          curl_url_set(next.u, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        return upstream(kUnsafeRedirect);
      }
      const auto resolved = next.get(CURLUPART_URL);
      if (!resolved || !isHTTPS(*resolved)) return upstream(kUnsafeRedirect);
      url = requestAddress(*resolved);
      if (url.empty()) return upstream(kUnsafeRedirect);
      continue;
    }
    if (t.failure) return std::unexpected(*t.failure);
    if (rc == CURLE_OK) return {};
    // The context's own error is preferred when it caused the stop; curl's text would only speak
    // of an aborted callback.
    if (auto e = ctx.err(); e && (rc == CURLE_ABORTED_BY_CALLBACK || ctx.cancelled())) {
      return std::unexpected(*e);
    }
    if (t.dialRefused) return upstream(kPrivateAddress);
    if (rc == CURLE_COULDNT_CONNECT && !t.dialError.empty()) return upstream(t.dialError);
    // curl's buffer has the more specific text, but it stays empty for some errors.
    return upstream(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc));
  }
}

Fetcher::Fetcher(FetcherOptions options) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  // Global setup must happen once in the process, before the first easy handle, however many
  // Fetchers are built.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = std::move(options);
  std::map<std::string, HostRoute, std::less<>> routes;
  // splitTarget gives lower-case hosts, so the keys must match. Of two that differ only in case,
  // the first in map order stays.
  for (auto& [host, route] : impl_->options.hostRoutes) routes.emplace(lowerASCII(host), route);
  impl_->options.hostRoutes = std::move(routes);
}

Fetcher::~Fetcher() {
  // Only idle handles are in the pool, so no request may still be running when the Fetcher is
  // destroyed.
  for (const auto& i : impl_->idle) curl_easy_cleanup(i.handle);
}

Status Fetcher::stream(const Context& ctx, std::string_view url, const Headers& extra,
                       const HeadHandler& onHead, const BodyHandler& onBody) const {
  return impl_->perform(ctx, url, extra, false, onHead, onBody);
}

Result<std::string> Fetcher::text(const Context& ctx, std::string_view url,
                                  std::size_t limit) const {
  // The time limit covers the whole call, redirects included.
  const Context bounded = ctx.withTimeout(kTextTimeout);
  std::string body;
  const auto onHead = [&](const ResponseHead&) -> Status { return {}; };
  const auto onBody = [&](std::string_view chunk) -> Status {
    // body never exceeds limit, so the subtraction can't wrap, while a sum could. With limit 10
    // and 8 bytes held, a chunk of 3 is refused. Sizes are those after decompression.
    if (chunk.size() > limit - body.size()) return upstream(kTooLarge);
    body.append(chunk);
    return {};
  };
  if (Status s = impl_->perform(bounded, url, {}, true, onHead, onBody); !s) {
    return std::unexpected(s.error());
  }
  return body;
}

}  // namespace kelvane

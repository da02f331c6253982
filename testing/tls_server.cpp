#include "testing/tls_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kelvane::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// True when the client closed its side within `ms` milliseconds.
bool hungUp(tcp::socket::native_handle_type fd, int ms) {
#ifdef _WIN32
  // WSAPoll knows no POLLRDHUP: a readable socket with nothing to peek at has hung up.
  WSAPOLLFD p{};
  p.fd = fd;
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, ms) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  // Peeking leaves the byte in place for the TLS layer; 0 means the client ended its stream, while
  // pending data gives 1.
  return ::recv(fd, &byte, 1, MSG_PEEK) == 0;
#else
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#endif
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Decodes "+" and %XX: "a+b%21" becomes "a b!". A "%" with fewer than two characters after it is
// kept as it stands.
std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A decimal number filling all of `s`, or nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" over a body of `size` bytes: the [first, last] span,
// or nothing when unsatisfiable (or not understood).
std::optional<std::pair<std::uint64_t, std::uint64_t>> byteRange(std::string_view spec,
                                                                 std::uint64_t size) {
  // For size 10, "bytes=2-5" gives 2..5, "bytes=4-" gives 4..9, "bytes=-3" gives 7..9 and
  // "bytes=10-" nothing. Size 0 is refused first, as size - 1 would wrap.
  if (!spec.starts_with("bytes=") || size == 0) return std::nullopt;
  spec.remove_prefix(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  if (a.empty()) {
    const auto n = number(b);
    if (!n || *n == 0) return std::nullopt;
    return std::pair{size - std::min(*n, size), size - 1};
  }
  const auto first = number(a);
  const auto last = b.empty() ? std::optional(size - 1) : number(b);
  if (!first || !last || *first >= size || *last < *first) return std::nullopt;
  return std::pair{*first, std::min(*last, size - 1)};
}

// One block of 1 MiB: few enough writes that the server is never what limits a transfer.
constexpr std::size_t kSourceBlock = 1 << 20;

}  // namespace

// Names compare without regard to ASCII case and the first match wins; a missing header and an
// empty one both give an empty string.
std::string TestRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

// Returns the first pair whose decoded key matches. In "a=1&b", "b" gives an empty string and "c"
// nothing, so a bare key differs from an absent one.
std::optional<std::string> TestRequest::param(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The reader shares ownership of the bytes, so its views stay valid while some copy of it lives.
// An offset past the end makes substr throw.
BodySource BodySource::of(std::string bytes) {
  const auto held = std::make_shared<const std::string>(std::move(bytes));
  return {.size = held->size(), .read = [held](std::uint64_t offset, std::size_t max) {
            return std::string_view(*held).substr(offset, max);
          }};
}

TestReply TestReply::text(std::string body, std::string contentType, int status) {
  TestReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

// A gate stays open, so it does not matter whether open() or wait() comes first.
void Gate::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return open_; });
}

TestReply TestReply::redirect(std::string location, int status) {
  TestReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Uses blocking calls only, so `io` is never run. `stopping` is final, set by the destructor,
// while `listening` goes on and off with listen() and unlisten().
struct TlsTestServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> listening{false};
  std::atomic<int> active{0};
  std::thread acceptThread;

  mutable std::mutex mu;
  // guarded by mu
  std::map<std::string, TestHandler> routes;
  int connections = 0;
  std::vector<TestRequest> seen;
  std::vector<std::thread> workers;
  std::vector<std::thread::id> ended;  // workers whose connection is over
  std::vector<tcp::socket::native_handle_type> openSockets;
  std::set<std::shared_ptr<Gate>> waitingGates;
  int abandoned = 0;

  // Waits, watching the client: false when it hung up meanwhile (counted as abandoned).
  bool pause(std::chrono::milliseconds total, tcp::socket::native_handle_type fd) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + total;
    for (auto now = steady_clock::now(); !stopping && now < until; now = steady_clock::now()) {
      // Rounding up keeps a rest below 1 ms from becoming a zero timeout that spins. Slices of at
      // most 5 ms let the loop notice `stopping`: 12 ms is waited as about 5, 5 and 2.
      const auto left = ceil<milliseconds>(until - now).count();
      if (hungUp(fd, static_cast<int>(std::min<long>(left, 5)))) {
        std::lock_guard lock(mu);
        ++abandoned;
        return false;
      }
    }
    return true;
  }

  // Waits for the gate, which the destructor opens; false when the server is stopping.
  bool await(const std::shared_ptr<Gate>& gate) {
    {
      // The destructor sets `stopping` before it takes `mu` to open the gates, so a gate is either
      // refused here or listed in time to be opened. The wait itself runs without `mu`, or the
      // destructor could not get in.
      std::lock_guard lock(mu);
      if (stopping) return false;
      waitingGates.insert(gate);
    }
    gate->wait();
    std::lock_guard lock(mu);
    waitingGates.erase(gate);
    return !stopping;
  }

  // The first call binds port 0 and the system picks a free one; storing it makes a later call
  // bind the same port. `listening` must be true before the thread starts, or acceptLoop could end
  // at once.
  void listen() {
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(port));
    acceptor.open(where.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(where);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    listening = true;
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  // Ends the accept loop (woken by a connection of its own) and closes the listener.
  void unlisten() {
    if (!listening) return;
    // The accept call blocks without looking at the flag, so the flag is cleared first and a
    // throw-away connection wakes the thread. The acceptor is closed only after the join, when
    // that thread no longer uses it.
    listening = false;
    {
      boost::system::error_code ec;
      tcp::socket poke(io);
      poke.connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
          ec);
    }
    acceptThread.join();
    boost::system::error_code ec;
    acceptor.close(ec);
  }

  void acceptLoop() {
    while (!stopping && listening) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping || !listening) break;
      if (ec) continue;
      // A reply goes out as a head and a body; without this the body would wait on the
      // client's delayed acknowledgement, as no real server makes its clients wait.
      socket.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mu);
      // Counted here, not in the worker, so that stop() reaches every accepted connection.
      ++connections;
      openSockets.push_back(socket.native_handle());
      // Threads that ended are joined as new ones start, so that a long run (the soak)
      // does not keep every ended connection's stack.
      std::erase_if(workers, [&](std::thread& t) {
        if (std::find(ended.begin(), ended.end(), t.get_id()) == ended.end()) return false;
        // Cannot deadlock: a worker lists its id as its last act under `mu`, which this thread now
        // holds.
        t.join();
        return true;
      });
      // Thread ids can be reused, and a stale one would make the loop above join a worker that
      // still runs.
      ended.clear();
      workers.emplace_back([this, s = std::move(socket)]() mutable {
        serve(std::move(s));
        std::lock_guard done(mu);
        ended.push_back(std::this_thread::get_id());
      });
    }
  }

  void serve(tcp::socket socket) {
    const auto fd = socket.native_handle();
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    // Lives across requests because a read may take in the start of the next one; the parser is
    // new for each message. A failed handshake skips the loop and goes to the cleanup.
    boost::beast::flat_buffer buffer;
    while (!ec && !stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      TestRequest tr;
      tr.method = std::string(req.method_string());
      tr.target = std::string(req.target());
      const auto qmark = tr.target.find('?');
      tr.path = tr.target.substr(0, qmark);
      tr.query = qmark == std::string::npos ? "" : tr.target.substr(qmark + 1);
      for (const auto& field : req)
        tr.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      tr.body = req.body();
      TestHandler handler;
      {
        std::lock_guard lock(mu);
        seen.push_back(tr);
        // Copied so that it runs without `mu`: a handler may then block or change routes without
        // stalling other connections.
        if (const auto it = routes.find(tr.path); it != routes.end()) handler = it->second;
      }
      const TestReply reply =
          handler ? handler(tr) : TestReply::text("404 page not found", "text/plain", 404);
      ++active;
      const bool keep = writeReply(stream, tr, reply) && req.keep_alive();
      --active;
      if (!keep) break;
    }
    {
      std::lock_guard lock(mu);
      // Removed before the close: the system may give the same handle to a new socket, which
      // stop() would then shut down by mistake.
      std::erase(openSockets, fd);
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.next_layer().close(ec);
  }

  // Writes one reply; false when the connection must close afterwards.
  bool writeReply(ssl::stream<tcp::socket>& stream, const TestRequest& req,
                  const TestReply& reply) {
    if (reply.hangUp) return false;
    const std::uint64_t size = reply.source ? reply.source->size : reply.body.size();
    int status = reply.status;
    std::uint64_t first = 0;
    std::uint64_t count = size;
    bool hasLength = !reply.noLength;
    std::uint64_t length = reply.announced.value_or(size);
    std::string head;
    if (reply.ranges) {
      head += "Accept-Ranges: bytes\r\n";
      // A range counts only for a 200 reply. Over 10 bytes, "bytes=2-5" sets first 2, count 4 and
      // length 4; an unsatisfiable one gives 416 with no body. Both override `announced` and
      // `noLength`.
      if (const std::string spec = req.header("Range"); !spec.empty() && status == 200) {
        if (const auto span = byteRange(spec, size)) {
          status = 206;
          head += "Content-Range: bytes " + std::to_string(span->first) + "-" +
                  std::to_string(span->second) + "/" + std::to_string(size) + "\r\n";
          first = span->first;
          count = span->second - span->first + 1;
        } else {
          status = 416;
          head += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
          count = 0;
        }
        length = count;
        hasLength = true;
      }
    }
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += hasLength ? "Content-Length: " + std::to_string(length) + "\r\n"
                      : std::string("Connection: close\r\n");
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    head = "HTTP/1.1 " + std::to_string(status) + " " +
           std::string(reason.empty() ? "Status" : reason) + "\r\n" + head + "\r\n";
    const auto fd = stream.next_layer().native_handle();
    if (!pause(reply.headerDelay, fd) || stopping) return false;
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    if (req.method == "HEAD") return hasLength;
    if (reply.gate && !await(reply.gate)) return false;
    // The head is already out with its length: 100 bytes with cutAfter 40 sends 40 and closes,
    // which the client sees as a truncated body.
    const std::uint64_t toSend = std::min(count, reply.cutAfter.value_or(count));
    std::size_t chunk = reply.chunkSize;
    if (chunk == 0)
      chunk = reply.source ? kSourceBlock : std::max<std::size_t>(reply.body.size(), 1);
    std::uint64_t sent = 0;
    while (sent < toSend && !stopping) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk, toSend - sent));
      const std::string_view block = reply.source
                                         ? reply.source->read(first + sent, want)
                                         : std::string_view(reply.body).substr(first + sent, want);
      // A source may return less than asked and is asked again for the rest; an empty block would
      // repeat for ever, so it ends the connection.
      if (block.empty()) return false;
      asio::write(stream, asio::buffer(block), ec);
      if (ec) return false;
      sent += block.size();
      if (sent < toSend && !pause(reply.chunkDelay, fd)) return false;
    }
    // A reply that sent other than it announced leaves the connection unusable.
    return hasLength && sent == length && !reply.cutAfter && !stopping;
  }
};

TlsTestServer::TlsTestServer(const TestCA& ca) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(ca.leafPEM));
  impl_->tls.use_private_key(asio::buffer(ca.leafKeyPEM), ssl::context::pem);
  impl_->listen();
}

TlsTestServer::~TlsTestServer() {
  impl_->stopping = true;
  stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& gate : impl_->waitingGates) gate->open();
    // Moved out so that the joins run without `mu`, which workers need in order to finish.
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

int TlsTestServer::port() const { return impl_->port; }

// Ends the listener first, so that no socket can join the list afterwards. Handles are shut down,
// not closed: that wakes workers blocked on them, who own the sockets and close them. Does not
// wait for the workers.
void TlsTestServer::stop() {
  impl_->unlisten();
  std::lock_guard lock(impl_->mu);
#ifdef _WIN32
  for (const auto& fd : impl_->openSockets) ::shutdown(fd, SD_BOTH);
#else
  for (const auto& fd : impl_->openSockets) ::shutdown(fd, SHUT_RDWR);
#endif
}

void TlsTestServer::start() {
  if (!impl_->listening) impl_->listen();
}

void TlsTestServer::route(const std::string& path, TestHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(handler);
}

void TlsTestServer::route(const std::string& path, TestReply reply) {
  route(path, [reply = std::move(reply)](const TestRequest&) { return reply; });
}

void TlsTestServer::clearRoutes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

int TlsTestServer::abandoned() const {
  std::lock_guard lock(impl_->mu);
  return impl_->abandoned;
}

// Counts replies being written, including those held in a delay or at a gate; time spent in the
// handler is left out.
int TlsTestServer::active() const { return impl_->active; }

int TlsTestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<TestRequest> TlsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void TlsTestServer::forgetRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->seen.clear();
  // clear() alone keeps the capacity; this asks for the memory back.
  impl_->seen.shrink_to_fit();
}

}  // namespace kelvane::testing

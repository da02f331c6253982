#include "testing/tls_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace kelvane::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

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

// "bytes=a-b", "bytes=a-", "bytes=-n" over a body of `size` bytes: the [first, last] span,
// or nothing when unsatisfiable.
std::optional<std::pair<std::size_t, std::size_t>> byteRange(std::string_view spec,
                                                             std::size_t size) {
  if (!spec.starts_with("bytes=") || size == 0) return std::nullopt;
  spec.remove_prefix(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos)
    return std::nullopt;
  const std::string a(spec.substr(0, dash));
  const std::string b(spec.substr(dash + 1));
  if (a.empty()) {
    if (b.empty()) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(std::stoull(b), size);
    if (n == 0) return std::nullopt;
    return std::pair{size - n, size - 1};
  }
  const std::size_t first = std::stoull(a);
  if (first >= size) return std::nullopt;
  const std::size_t last = b.empty() ? size - 1 : std::min<std::size_t>(std::stoull(b), size - 1);
  if (last < first) return std::nullopt;
  return std::pair{first, last};
}

}  // namespace

std::string TestRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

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

TestReply TestReply::text(std::string body, std::string contentType, int status) {
  TestReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

TestReply TestReply::redirect(std::string location, int status) {
  TestReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct TlsTestServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> listening{false};
  std::thread acceptThread;

  mutable std::mutex mu;
  // guarded by mu
  std::map<std::string, TestHandler> routes;
  int connections = 0;
  std::vector<TestRequest> seen;
  std::vector<std::thread> workers;
  std::vector<int> openSockets;
  int abandoned = 0;

  // Waits, watching the client: false when it hung up meanwhile (counted as abandoned).
  bool pause(std::chrono::milliseconds total, int fd) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!stopping && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 5) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        std::lock_guard lock(mu);
        ++abandoned;
        return false;
      }
    }
    return true;
  }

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
      std::lock_guard lock(mu);
      // Counted here, not in the worker, so that stop() reaches every accepted connection.
      ++connections;
      openSockets.push_back(socket.native_handle());
      workers.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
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
        if (const auto it = routes.find(tr.path); it != routes.end()) handler = it->second;
      }
      TestReply reply =
          handler ? handler(tr) : TestReply::text("404 page not found", "text/plain", 404);
      if (!writeReply(stream, tr, reply) || !req.keep_alive()) break;
    }
    {
      std::lock_guard lock(mu);
      std::erase(openSockets, fd);
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.next_layer().close(ec);
  }

  // Writes one reply; false when the connection must close afterwards.
  bool writeReply(ssl::stream<tcp::socket>& stream, const TestRequest& req, TestReply& reply) {
    std::string_view body = reply.body;
    int status = reply.status;
    std::string head;
    if (reply.ranges) {
      head += "Accept-Ranges: bytes\r\n";
      if (const std::string spec = req.header("Range"); !spec.empty() && status == 200) {
        if (const auto span = byteRange(spec, body.size())) {
          status = 206;
          head += "Content-Range: bytes " + std::to_string(span->first) + "-" +
                  std::to_string(span->second) + "/" + std::to_string(body.size()) + "\r\n";
          body = body.substr(span->first, span->second - span->first + 1);
        } else {
          status = 416;
          head += "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
          body = {};
        }
      }
    }
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    head = "HTTP/1.1 " + std::to_string(status) + " " +
           std::string(reason.empty() ? "Status" : reason) + "\r\n" + head;
    const int fd = stream.next_layer().native_handle();
    if (!pause(reply.headerDelay, fd) || stopping) return false;
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    if (req.method == "HEAD") return true;
    std::size_t toSend = body.size();
    if (reply.cutAfter) toSend = std::min(toSend, *reply.cutAfter);
    const std::size_t chunk =
        reply.chunkSize == 0 ? std::max<std::size_t>(toSend, 1) : reply.chunkSize;
    for (std::size_t sent = 0; sent < toSend && !stopping;) {
      const std::size_t n = std::min(chunk, toSend - sent);
      asio::write(stream, asio::buffer(body.data() + sent, n), ec);
      if (ec) return false;
      sent += n;
      if (sent < toSend && !pause(reply.chunkDelay, fd)) return false;
    }
    return !reply.cutAfter && !stopping;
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
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

int TlsTestServer::port() const { return impl_->port; }

void TlsTestServer::stop() {
  impl_->unlisten();
  std::lock_guard lock(impl_->mu);
  for (const int fd : impl_->openSockets) ::shutdown(fd, SHUT_RDWR);
}

void TlsTestServer::start() {
  if (!impl_->listening) impl_->listen();
}

void TlsTestServer::route(const std::string& path, TestHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(handler);
}

void TlsTestServer::clearRoutes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

int TlsTestServer::abandoned() const {
  std::lock_guard lock(impl_->mu);
  return impl_->abandoned;
}

int TlsTestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<TestRequest> TlsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace kelvane::testing

/*
 * Runs the service on a thread inside the test process and talks to it through a small blocking
 * HTTP/1.1 client. HttpClient connects on first use and keeps the connection until an error or a
 * closing reply; sendRaw and readUntilClosed work on the same socket below the HTTP layer.
 * TestService owns folder, store, service and thread, which depend on each other in that order.
 * Its get and post build a client for each call and go through request, which adds the headers of
 * a signed-in page.
 */
#include "testing/service_client.h"

#include <stdlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>
#include <stdexcept>

#include "app/library/model.h"
#include "app/service/app.h"
#include "app/service/http.h"
#include "app/service/service.h"

namespace kelvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Returns the first match, and an empty view both for a missing header and for an empty value; has
// tells the two apart. The view points into this reply.
std::string_view HttpReply::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

bool HttpReply::has(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return true;
  }
  return false;
}

// An engaged socket means connected as far as this side knows. The buffer outlives a single send
// because a read may take in more than one message's bytes.
struct HttpClient::Impl {
  std::string host;
  asio::io_context io;
  std::optional<tcp::socket> socket;
  beast::flat_buffer buffer;

  Status connect() {
    if (socket) return {};
    const std::size_t colon = host.rfind(':');
    boost::system::error_code ec;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address(host.substr(0, colon)),
                            static_cast<unsigned short>(std::stoi(host.substr(colon + 1)))),
              ec);
    if (ec) return internal("connect: " + ec.message());
    // Stored only after the connection stands, so a failed attempt leaves no socket and the next
    // call tries again. Bytes left over from an earlier connection must go, or they would be
    // parsed as the start of the next reply.
    socket.emplace(std::move(s));
    buffer.clear();
    return {};
  }
};

HttpClient::HttpClient(std::string host) : impl_(std::make_unique<Impl>()) { impl_->host = std::move(host); }
// Defined here because destroying the unique_ptr needs the complete Impl.
HttpClient::~HttpClient() = default;

void HttpClient::disconnect() {
  boost::system::error_code ec;
  if (impl_->socket) impl_->socket->close(ec);
  impl_->socket.reset();
}

// Adds no Host header itself; the caller's list must hold it. Any failure drops the connection,
// since a half-written request or half-read reply would spoil the next exchange.
Result<HttpReply> HttpClient::send(std::string_view method, std::string_view target,
                                   const std::vector<Header>& headers, std::string_view body) {
  if (auto st = impl_->connect(); !st) return std::unexpected(st.error());
  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  for (const auto& h : headers) req.insert(h.name, h.value);
  // A POST without a body still gets "Content-Length: 0", while an empty GET carries no length at
  // all.
  if (!body.empty() || method == "POST") {
    req.body() = std::string(body);
    req.prepare_payload();
  }
  boost::system::error_code ec;
  http::write(*impl_->socket, req, ec);
  if (ec) {
    disconnect();
    return internal("write: " + ec.message());
  }
  http::response_parser<http::string_body> parser;
  // Beast's default limit for replies is lower; this one allows 64 MiB.
  parser.body_limit(64 * 1024 * 1024);
  // A reply to HEAD may announce a length but carries no body; without this the parser would wait
  // for bytes that do not come.
  if (method == "HEAD") parser.skip(true);
  http::read(*impl_->socket, impl_->buffer, parser, ec);
  if (ec) {
    disconnect();
    return internal("read: " + ec.message());
  }
  const auto& res = parser.get();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  reply.body = res.body();
  reply.closed = !res.keep_alive();
  if (reply.closed) disconnect();
  return reply;
}

// Sends the bytes as they are, malformed requests included. A write error leaves the socket in
// place, so whatever the server answered can still be read.
Status HttpClient::sendRaw(std::string_view bytes) {
  if (auto st = impl_->connect(); !st) return st;
  boost::system::error_code ec;
  asio::write(*impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return internal("write: " + ec.message());
  return {};
}

// Returns what arrived before the close or the timeout. The result looks alike in both cases; the
// difference is that the socket is gone after a close.
std::string HttpClient::readUntilClosed(std::chrono::milliseconds timeout) {
  std::string out;
  if (!impl_->socket) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    // Worked out anew in each round, so the timeout covers the whole read and a slow trickle of
    // bytes cannot extend it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{impl_->socket->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    boost::system::error_code ec;
    const std::size_t n = impl_->socket->read_some(asio::buffer(chunk), ec);
    if (ec || n == 0) {
      disconnect();
      break;
    }
    out.append(chunk, n);
  }
  return out;
}

// Throws away the bytes it reads and judges by whether readUntilClosed dropped the socket. A
// client that has not connected also counts as closed.
bool HttpClient::closedByServer(std::chrono::milliseconds timeout) {
  if (!impl_->socket) return true;
  (void)readUntilClosed(timeout);
  return !impl_->socket;
}

std::filesystem::path makeTempFolder(std::string_view stem) {
  // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

TestService::TestService(ServerLimits limits, PageSet pages, std::filesystem::path dataDir,
                         PairOptions pairing)
    : dir_(std::move(dataDir)), running_(std::make_shared<std::atomic<bool>>(true)) {
  if (dir_.empty()) {
    dir_ = makeTempFolder("kelvane-service");
    ownDir_ = true;
  }
  auto store = loadStore(dir_, clock_);
  if (!store) throw std::runtime_error("loadStore: " + store.error().message);
  store_ = std::move(*store);
  auto service = openService(*store_, nullptr, ServiceOptions{.limits = limits, .pages = pages, .pairing = std::move(pairing)});
  if (!service) throw std::runtime_error("openService: " + service.error().message);
  service_ = std::move(*service);
  // Started last, once the service exists. The lambda holds its own reference to the flag, which
  // turns false as soon as serve returns, for whatever reason.
  serving_ = std::thread([this, running = running_] {
    (void)service_->serve();
    running->store(false);
  });
}

// Takes things down in reverse: close first, because join waits for serve to return, then the
// service ahead of the store it was opened on, and the folder last. A folder passed in by the
// caller stays.
TestService::~TestService() {
  service_->close();
  serving_.join();
  service_.reset();
  store_.reset();
  if (ownDir_) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

const std::string& TestService::host() const { return service_->host(); }
const std::string& TestService::token() const { return service_->app().token; }
App& TestService::app() { return service_->app(); }
Store& TestService::store() { return *store_; }
bool TestService::serving() const { return running_->load(); }

// Methods other than GET and HEAD also carry an Origin that matches the host, as a browser sends
// for a page of the same site.
std::vector<Header> TestService::pageHeaders(std::string_view method) const {
  std::vector<Header> headers{{"Host", host()}, {"Cookie", "kelvane_session=" + token()}};
  if (method != "GET" && method != "HEAD") headers.push_back({"Origin", "http://" + host()});
  return headers;
}

// Throws only when no reply arrives; an error status such as 404 is returned for the caller to
// check.
HttpReply TestService::request(HttpClient& client, std::string_view method, std::string_view target,
                               std::string_view body) const {
  auto reply = client.send(method, target, pageHeaders(method), body);
  if (!reply) throw std::runtime_error(std::string(method) + " " + std::string(target) + ": " + reply.error().message);
  return *reply;
}

HttpReply TestService::get(std::string_view target) const {
  HttpClient client(host());
  return request(client, "GET", target);
}

HttpReply TestService::post(std::string_view target, std::string_view body) const {
  HttpClient client(host());
  return request(client, "POST", target, body);
}

}  // namespace kelvane

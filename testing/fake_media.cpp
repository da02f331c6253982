#include "testing/fake_media.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <thread>

namespace kelvane::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The body pattern repeats every kPeriod bytes (a prime, so ranges rarely line up with it).
constexpr std::size_t kPeriod = 65521;
constexpr std::size_t kSendBlock = 1 << 20;

const std::string& patternBlock() {
  // kPeriod bytes of pattern followed by enough of its start to send any block from one offset.
  static const std::string block = [] {
    std::string s(kPeriod + kSendBlock, '\0');
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s[i] = static_cast<char>(x & 0xff);
    }
    for (std::size_t i = kPeriod; i < s.size(); ++i) s[i] = s[i % kPeriod];
    return s;
  }();
  return block;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> byteRange(std::string_view rangeHeader, std::uint64_t size) {
  if (!rangeHeader.starts_with("bytes=") || size == 0) return std::nullopt;
  rangeHeader.remove_prefix(6);
  const auto dash = rangeHeader.find('-');
  if (dash == std::string_view::npos || rangeHeader.find(',') != std::string_view::npos) return std::nullopt;
  const std::string a(rangeHeader.substr(0, dash));
  const std::string b(rangeHeader.substr(dash + 1));
  if (a.empty()) {
    if (b.empty()) return std::nullopt;
    const std::uint64_t n = std::min<std::uint64_t>(std::stoull(b), size);
    if (n == 0) return std::nullopt;
    return std::pair{size - n, size - 1};
  }
  const std::uint64_t first = std::stoull(a);
  if (first >= size) return std::nullopt;
  const std::uint64_t last = b.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(b), size - 1);
  if (last < first) return std::nullopt;
  return std::pair{first, last};
}

}  // namespace

char mediaByte(std::uint64_t offset) { return patternBlock()[offset % kPeriod]; }

std::string mediaBytes(std::uint64_t offset, std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const std::size_t at = static_cast<std::size_t>((offset + out.size()) % kPeriod);
    const std::size_t take = std::min(n - out.size(), kSendBlock);
    out.append(patternBlock(), at, take);
  }
  return out;
}

void Gate::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return open_; });
}

struct FakeMedia::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};
  std::thread acceptThread;

  mutable std::mutex mu;
  // guarded by mu
  std::map<std::string, MediaReply> routes;
  std::vector<TestRequest> seen;
  std::vector<std::thread> workers;
  std::vector<int> openSockets;

  void acceptLoop() {
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping) break;
      if (ec) continue;
      std::lock_guard lock(mu);
      workers.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(mu);
      openSockets.push_back(fd);
    }
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    boost::beast::flat_buffer buffer;
    while (!ec && !stopping) {
      http::request_parser<http::string_body> parser;
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      TestRequest tr;
      tr.method = std::string(req.method_string());
      tr.target = std::string(req.target());
      const auto qmark = tr.target.find('?');
      tr.path = tr.target.substr(0, qmark);
      tr.query = qmark == std::string::npos ? "" : tr.target.substr(qmark + 1);
      for (const auto& field : req) tr.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      std::optional<MediaReply> reply;
      {
        std::lock_guard lock(mu);
        seen.push_back(tr);
        if (const auto it = routes.find(tr.path); it != routes.end()) reply = it->second;
      }
      if (!reply) {
        reply = MediaReply{.status = 404, .contentType = "text/plain", .bytes = 0};
      }
      ++active;
      const bool keep = writeReply(stream, tr, *reply) && req.keep_alive();
      --active;
      if (!keep) break;
    }
    {
      std::lock_guard lock(mu);
      std::erase(openSockets, fd);
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.next_layer().close(ec);
  }

  // Writes one reply; false when the connection must close afterwards.
  bool writeReply(ssl::stream<tcp::socket>& stream, const TestRequest& req, const MediaReply& reply) {
    int status = reply.status;
    std::uint64_t first = 0;
    std::uint64_t toSend = reply.bytes;
    bool hasLength = !reply.noLength;
    std::uint64_t length = reply.announced.value_or(reply.bytes);
    std::string head;
    if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
    if (reply.ranges) {
      head += "Accept-Ranges: bytes\r\n";
      if (const std::string rangeHeader = req.header("Range"); !rangeHeader.empty() && status == 200) {
        if (const auto span = byteRange(rangeHeader, reply.bytes)) {
          status = 206;
          head += "Content-Range: bytes " + std::to_string(span->first) + "-" + std::to_string(span->second) + "/" +
                  std::to_string(reply.bytes) + "\r\n";
          first = span->first;
          toSend = span->second - span->first + 1;
          length = toSend;
          hasLength = true;
        } else {
          status = 416;
          head += "Content-Range: bytes */" + std::to_string(reply.bytes) + "\r\n";
          toSend = 0;
          length = 0;
          hasLength = true;
        }
      }
    }
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (hasLength) {
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    } else {
      head += "Connection: close\r\n";
    }
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.empty() ? "Status" : reason) + "\r\n" +
           head + "\r\n";
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    if (req.method == "HEAD") return hasLength;
    if (reply.gate) reply.gate->wait();
    const std::string& pattern = patternBlock();
    const std::size_t chunk = std::clamp<std::size_t>(reply.chunkSize, 1, kSendBlock);
    for (std::uint64_t sent = 0; sent < toSend && !stopping;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, toSend - sent));
      const std::size_t at = static_cast<std::size_t>((first + sent) % kPeriod);
      asio::write(stream, asio::buffer(pattern.data() + at, n), ec);
      if (ec) return false;
      sent += n;
      if (sent < toSend && reply.chunkDelay.count() > 0) std::this_thread::sleep_for(reply.chunkDelay);
    }
    // A reply that sent other than it announced leaves the connection unusable.
    return hasLength && length == toSend && !stopping;
  }
};

FakeMedia::FakeMedia(const TestCA& ca) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(ca.leafPEM));
  impl_->tls.use_private_key(asio::buffer(ca.leafKeyPEM), ssl::context::pem);
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(where.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(where);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

FakeMedia::~FakeMedia() {
  impl_->stopping = true;
  {  // wake the blocking accept
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->port)), ec);
  }
  impl_->acceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [path, reply] : impl_->routes) {
      if (reply.gate) reply.gate->open();
    }
    for (const int fd : impl_->openSockets) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

int FakeMedia::port() const { return impl_->port; }

void FakeMedia::route(const std::string& path, MediaReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(reply);
}

std::vector<TestRequest> FakeMedia::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

int FakeMedia::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                        [&](const TestRequest& r) { return r.path == path; }));
}

int FakeMedia::active() const { return impl_->active.load(); }

}  // namespace kelvane::testing

// One thread per connection with blocking reads; deadlines come from waiting on the
// socket before each read (10 s for a request's header, 120 s idle between requests,
// none for bodies). Bodies are read only when a route asks for them.
#include "app/service/connection.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#endif

namespace kelvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

bool waitReadable(tcp::socket::native_handle_type handle, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = handle;
  p.events = POLLRDNORM;
  const int r = ::WSAPoll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  return r != 0;
#else
  pollfd p{handle, POLLIN, 0};
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
#endif
}

namespace {

constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
constexpr std::uint64_t kDrainLimit = std::uint64_t{256} * 1024;  // unread body bytes skipped to keep the connection
constexpr std::uint64_t kLingerBytes = std::uint64_t{4} << 20;    // dropped at most before a close
constexpr auto kLingerTime = std::chrono::seconds(2);

using Parser = http::request_parser<http::buffer_body>;

class Connection {
 public:
  Connection(tcp::socket& socket, const ServerLimits& limits, DropWatch& drops, ConnectionSlot& slot)
      : socket_(socket), limits_(limits), drops_(drops), slot_(slot) {}

  void run(const Handler& handler) {
    auto headerDeadline = SteadyClock::now() + limits_.headerTimeout;
    for (bool first = true;; first = false) {
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
      // Each route declares its own limit. (Not boost::none: 1.74 compares lengths against
      // an empty optional and refuses every body.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      if (!first) {
        if (buffer_.size() == 0 && !waitReadable(socket_.native_handle(), limits_.idleTimeout)) return;
        headerDeadline = SteadyClock::now() + limits_.headerTimeout;
      }
      if (!readHeader(parser, headerDeadline)) return;
      if (!serveOne(parser, handler)) return;
    }
  }

  // Reads more bytes into the buffer; false when the deadline passed or the client is gone.
  bool fill(std::optional<SteadyClock::time_point> deadline) {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0 || !waitReadable(socket_.native_handle(), left)) return false;
    }
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(buffer_.prepare(kReadChunk), ec);
    if (ec || n == 0) return false;
    buffer_.commit(n);
    return true;
  }

  // Moves body bytes from the buffer through the parser into `sink`; false when the client
  // is gone or the body is malformed. Stops once `sink` has more than `limit` bytes.
  template <class Sink>
  bool pumpBody(Parser& parser, std::uint64_t limit, std::optional<SteadyClock::time_point> deadline,
                Sink&& sink) {
    char chunk[kReadChunk];
    std::uint64_t total = 0;
    while (!parser.is_done()) {
      if (buffer_.size() > 0) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        boost::system::error_code ec;
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) return false;
        const std::size_t got = sizeof chunk - parser.get().body().size;
        if (got > 0) {
          total += got;
          sink(std::string_view(chunk, got));
          if (total > limit) return true;
        }
        if (used > 0 || got > 0) continue;
      }
      if (!fill(deadline)) return false;
    }
    return true;
  }

  void sendContinue() {
    if (continued_ || !expectsContinue_) return;
    continued_ = true;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
  }

  bool broken_ = false;  // the body could not be read: the connection is unusable

  // The connection ends with request bytes still unread. Closing now would answer them
  // with a reset that can destroy the reply before the client reads it; so the sending
  // side is closed first and a bounded amount of what still comes is read and dropped.
  void lingerIfNeeded() {
    if (!linger_) return;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    char scratch[kReadChunk];
    const auto until = SteadyClock::now() + kLingerTime;
    for (std::uint64_t dropped = 0; dropped < kLingerBytes;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0 || !waitReadable(socket_.native_handle(), left)) return;
      const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
      if (ec || n == 0) return;
      dropped += n;
    }
  }

 private:
  bool readHeader(Parser& parser, SteadyClock::time_point deadline) {
    // The parser bounds the request line and the fields each on their own; the limit is
    // on the whole block, from the request line to the empty line, so it is counted here.
    std::size_t headerBytes = 0;
    for (;;) {
      if (buffer_.size() > 0) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        headerBytes += used;
        const bool over = parser.is_header_done() ? headerBytes > limits_.maxHeaderBytes
                                                  : headerBytes + buffer_.size() > limits_.maxHeaderBytes;
        if (over) ec = http::error::header_limit;
        if (parser.is_header_done() && !over) return true;
        if (ec && ec != http::error::need_more) {
          const bool tooLarge = ec == http::error::header_limit;
          Response res = plainText(tooLarge ? 431 : 400,
                                   tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request");
          res.close = true;
          addSecurityHeaders(res);
          linger_ = true;
          writeResponse(res, false, false);
          return false;
        }
        if (used > 0) continue;
      }
      if (!fill(deadline)) return false;
    }
  }

  bool serveOne(Parser& parser, const Handler& handler);
  bool writeResponse(Response& res, bool headOnly, bool keepAlive);

  tcp::socket& socket_;
  const ServerLimits& limits_;
  DropWatch& drops_;
  ConnectionSlot& slot_;
  beast::flat_buffer buffer_;
  bool expectsContinue_ = false;
  bool continued_ = false;
  bool linger_ = false;

  friend class SocketBody;
};

class SocketBody final : public BodySource {
 public:
  SocketBody(Connection& conn, Parser& parser) : conn_(conn), parser_(parser) {}

  Result<std::string> readAll(std::size_t limit) override {
    if (parser_.is_done()) return std::string();
    if (const auto length = parser_.content_length(); length && *length > limit) {
      return invalid("pedido inválido");  // refused before reading a byte of it
    }
    conn_.sendContinue();
    std::string out;
    const bool ok = conn_.pumpBody(parser_, limit, std::nullopt,
                                   [&](std::string_view bytes) { out.append(bytes); });
    if (!ok) conn_.broken_ = true;
    if (!ok || out.size() > limit) return invalid("pedido inválido");
    return out;
  }

 private:
  Connection& conn_;
  Parser& parser_;
};

// Counts the replies being written in pieces at this moment, on every connection.
class WritingPieces {
 public:
  WritingPieces() { active_.fetch_add(1, std::memory_order_relaxed); }
  ~WritingPieces() { active_.fetch_sub(1, std::memory_order_relaxed); }
  WritingPieces(const WritingPieces&) = delete;
  WritingPieces& operator=(const WritingPieces&) = delete;
  static int count() { return active_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<int> active_{0};
};

class SocketWriter final : public BodyWriter {
 public:
  SocketWriter(tcp::socket& socket, bool chunked) : socket_(socket), chunked_(chunked) {}
  Status write(std::string_view bytes) override {
    if (bytes.empty()) return {};
    boost::system::error_code ec;
    if (chunked_) {
      asio::write(socket_, http::make_chunk(asio::buffer(bytes.data(), bytes.size())), ec);
    } else {
      asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    if (ec) return cancelled("ligação terminada");
    return {};
  }
  // A plain body's pieces go out in gathered writes straight from where they are. While
  // another reply is being written too, the socket keeps at most 128 KiB not yet sent:
  // otherwise each of many clients' large replies queues megabytes in its socket, the
  // clients drain them unevenly, and some wait many times as long as the rest (p99 at 16
  // clients 6-9x nginx's; with the limit 1.1x). A reply written alone keeps the full buffer,
  // which a single client drains fastest.
  Status writePieces(std::span<const std::string_view> pieces) override {
    if (chunked_) return BodyWriter::writePieces(pieces);
    const WritingPieces writing;
    bool limited = false;
    std::vector<asio::const_buffer> batch;
    for (std::size_t at = 0; at < pieces.size();) {
      if (!limited && WritingPieces::count() > 1) {
        limited = true;
#ifdef TCP_NOTSENT_LOWAT
        const int lowat = 128 * 1024;
        ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
#endif
      }
      batch.clear();
      for (; at < pieces.size() && batch.size() < 1024; ++at) {
        if (!pieces[at].empty()) batch.emplace_back(pieces[at].data(), pieces[at].size());
      }
      boost::system::error_code ec;
      asio::write(socket_, batch, ec);
      if (ec) return cancelled("ligação terminada");
    }
    return {};
  }
#ifndef _WIN32
  // A plain (not chunked) body leaves the page cache for the socket without a copy.
  Status writeFile(const platform::ReadFile& file, std::uint64_t offset, std::uint64_t length) override {
    if (chunked_) return BodyWriter::writeFile(file, offset, length);
    auto at = static_cast<off_t>(offset);
    for (std::uint64_t left = length; left > 0;) {
      const ssize_t n = ::sendfile(socket_.native_handle(), static_cast<int>(file.nativeHandle()), &at,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return cancelled("ligação terminada");
      if (n == 0) return internal("ficheiro encurtado");
      left -= static_cast<std::uint64_t>(n);
    }
    return {};
  }
#endif

 private:
  tcp::socket& socket_;
  bool chunked_;
};

bool Connection::serveOne(Parser& parser, const Handler& handler) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& field : msg) {
    req.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  // One request, one Host: with two, parts of a chain may each read another one.
  if (std::count_if(req.headers.begin(), req.headers.end(),
                    [](const Header& h) { return equalsIgnoreCase(h.name, "Host"); }) > 1) {
    Response bad = plainText(400, "400 Bad Request");
    addSecurityHeaders(bad);
    linger_ = !parser.is_done();
    (void)writeResponse(bad, false, false);
    return false;
  }
  expectsContinue_ = equalsIgnoreCase(req.header("Expect"), "100-continue");
  continued_ = false;
  SocketBody body(*this, parser);
  req.body = &body;
  const bool keepAlive = msg.keep_alive();
  const bool head = req.method == "HEAD";

  Response res;
  slot_.busy = true;
  // Watched until the reply is out: a streamed reply (a relay) ends when its client leaves.
  drops_.watch(socket_.native_handle(), req.context);
  struct Unwatch {
    Connection& c;
    ~Unwatch() {
      c.drops_.unwatch(c.socket_.native_handle());
      c.slot_.idleSince = SteadyClock::now().time_since_epoch().count();
      c.slot_.busy = false;
    }
  } unwatch{*this};
  try {
    res = handler(req);
  } catch (const std::exception&) {
    res = plainText(500, "erro interno");
    addSecurityHeaders(res);
  }
  if (!res.refused) slot_.trusted = true;
  if (broken_) {
    // The body was malformed (or the client left): the reply still goes out, then the end.
    linger_ = true;
    (void)writeResponse(res, head, false);
    return false;
  }

  // Unread body bytes stand between this request and the next one: skip a small rest,
  // otherwise end the connection after this reply.
  bool reuse = keepAlive && !res.close;
  if (!parser.is_done()) {
    const auto length = parser.content_length_remaining();
    if ((expectsContinue_ && !continued_) || (length && *length > kDrainLimit)) reuse = false;
  }
  linger_ = !reuse && !parser.is_done();
  if (!writeResponse(res, head, reuse) || !reuse) return false;
  if (!parser.is_done()) {
    std::uint64_t skipped = 0;
    const bool ok = pumpBody(parser, kDrainLimit, SteadyClock::now() + limits_.headerTimeout,
                             [&](std::string_view bytes) { skipped += bytes.size(); });
    if (!ok || skipped > kDrainLimit) {
      linger_ = ok;  // more is coming than is worth skipping: the reply is out, end softly
      return false;
    }
  }
  return true;
}

bool Connection::writeResponse(Response& res, bool headOnly, bool keepAlive) {
  boost::system::error_code ec;
  if (!res.stream && !headOnly) {
    // Header and body in one gathered write: no small packet waits for another.
    http::response<http::string_body> whole;
    whole.version(11);
    whole.result(static_cast<unsigned>(res.status));
    for (const auto& h : res.headers) whole.insert(h.name, h.value);
    whole.keep_alive(keepAlive);
    whole.body() = std::move(res.body);
    whole.content_length(whole.body().size());
    http::write(socket_, whole, ec);
    return !ec;
  }
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(res.status));
  for (const auto& h : res.headers) head.insert(h.name, h.value);
  head.keep_alive(keepAlive);
  const bool chunked = res.stream && !res.streamLength;
  if (res.stream) {
    if (res.streamLength) {
      head.content_length(*res.streamLength);
    } else if (!headOnly) {
      head.chunked(true);
    }
  } else if (res.header("Content-Length").empty()) {
    head.content_length(res.body.size());
  }
  http::response_serializer<http::empty_body> serializer(head);
  http::write_header(socket_, serializer, ec);
  if (ec) return false;
  if (headOnly) return true;
  SocketWriter writer(socket_, chunked);
  if (!res.stream(writer)) return false;
  if (chunked) asio::write(socket_, http::make_chunk_last(), ec);
  return !ec;
}

}  // namespace

void serveConnection(tcp::socket& socket, const Handler& handler, const ServerLimits& limits,
                     DropWatch& drops, ConnectionSlot& slot) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // replies go out whole, at once
  Connection conn(socket, limits, drops, slot);
  conn.run(handler);
  conn.lingerIfNeeded();
}

}  // namespace kelvane

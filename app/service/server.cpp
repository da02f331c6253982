#include "app/service/server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <vector>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include "app/service/connection.h"

namespace kelvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Looks every 100 ms at the connections whose request is running; one whose client hung
// up cancels that request's context.
class Dropped final : public DropWatch {
 public:
  void watch(tcp::socket::native_handle_type handle, const Context& context) override {
    std::lock_guard lock(mu_);
    busy_.insert_or_assign(handle, context);
  }
  void unwatch(tcp::socket::native_handle_type handle) override {
    std::lock_guard lock(mu_);
    busy_.erase(handle);
  }
  void scan() {
#ifndef _WIN32
    std::lock_guard lock(mu_);
    if (busy_.empty()) return;
    std::vector<pollfd> fds;
    for (const auto& [handle, context] : busy_) fds.push_back(pollfd{handle, POLLRDHUP, 0});
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (const auto& p : fds) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) busy_.at(p.fd).cancel();
    }
#endif
  }

 private:
  std::mutex mu_;
  std::map<tcp::socket::native_handle_type, Context> busy_;  // guarded by mu_
};

struct Server::Impl {
  Dropped dropped;
  ServerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string host;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the fields below
  std::condition_variable idle;
  std::set<tcp::socket*> open;
  std::size_t threads = 0;
};

namespace {

// Wakes a thread blocked on the socket; the thread itself closes it.
void cutOff(tcp::socket* socket) {
#ifdef _WIN32
  ::shutdown(socket->native_handle(), SD_BOTH);
#else
  ::shutdown(socket->native_handle(), SHUT_RDWR);
#endif
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  close();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

Result<std::unique_ptr<Server>> Server::listenLoopback(ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return internal("listen tcp 127.0.0.1:0: " + ec.message());
  impl->host = "127.0.0.1:" + std::to_string(impl->acceptor.local_endpoint().port());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::host() const { return impl_->host; }

void Server::close() {
  if (impl_->stopping.exchange(true)) return;
  std::lock_guard lock(impl_->mu);
  for (tcp::socket* s : impl_->open) cutOff(s);
}

Status Server::serve(Handler handler) {
  Impl& s = *impl_;
  // The handler is shared by every connection thread and outlives them all: serve waits
  // for them before it returns.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  Status result;
  boost::system::error_code ec;
  s.acceptor.non_blocking(true, ec);
  auto lastScan = std::chrono::steady_clock::now();
  while (!s.stopping.load()) {
    // Waiting on the listener with a short timeout lets `close` stop the loop portably.
    const bool ready = waitReadable(s.acceptor.native_handle(), std::chrono::milliseconds(100));
    if (const auto now = std::chrono::steady_clock::now(); now - lastScan >= std::chrono::milliseconds(100)) {
      s.dropped.scan();
      lastScan = now;
    }
    if (!ready) continue;
    tcp::socket socket(s.io);
    s.acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::connection_aborted) {
      continue;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let connections end
      continue;
    }
    if (ec) {
      if (s.stopping.load()) break;
      result = internal("accept: " + ec.message());
      break;
    }
    socket.non_blocking(false, ec);
    std::unique_lock lock(s.mu);
    if (s.threads >= s.limits.maxConnections || s.stopping.load()) {
      lock.unlock();
      socket.close(ec);  // over the cap: refuse without touching the others
      continue;
    }
    ++s.threads;
    auto* owned = new tcp::socket(std::move(socket));
    s.open.insert(owned);
    lock.unlock();
    std::thread([&s, owned, shared] {
      serveConnection(*owned, *shared, s.limits, s.dropped);
      std::lock_guard done(s.mu);
      s.open.erase(owned);
      boost::system::error_code ignored;
      owned->close(ignored);
      delete owned;
      if (--s.threads == 0) s.idle.notify_all();
    }).detach();
  }
  close();
  std::unique_lock lock(s.mu);
  s.idle.wait(lock, [&] { return s.threads == 0; });
  return result;
}

}  // namespace kelvane

#include "app/service/server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <map>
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
    if (closing_) context.cancel();
    busy_.insert_or_assign(handle, context);
  }
  // The server is closing: every request in progress, and any that starts, is cancelled.
  void cancelAll() {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [handle, context] : busy_) context.cancel();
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
  // guarded by mu_
  std::map<tcp::socket::native_handle_type, Context> busy_;
  bool closing_ = false;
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

struct Server::Impl {
  Dropped dropped;
  ServerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string host;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards the fields below
  std::condition_variable idle;
  struct Open {
    ConnectionSlot slot;
    bool evicted = false;  // cut off to make room; its thread is ending
  };
  std::map<tcp::socket*, std::unique_ptr<Open>> open;
  std::size_t threads = 0;
  std::size_t evicting = 0;  // threads of evicted connections still running

  // With every slot taken, cuts off the connection that has waited longest without any
  // request passing the gate (silent, refused, or still sending its header) and is not in
  // the middle of a request. False when every connection belongs to the pages. Caller holds mu.
  bool makeRoomLocked() {
    std::pair<tcp::socket*, Open*> victim{nullptr, nullptr};
    for (auto& [socket, o] : open) {
      if (o->evicted || o->slot.trusted || o->slot.busy) continue;
      if (!victim.first || o->slot.idleSince < victim.second->slot.idleSince) victim = {socket, o.get()};
    }
    if (!victim.first) return false;
    victim.second->evicted = true;
    ++evicting;
    cutOff(victim.first);
    return true;
  }
};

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
  // Requests in progress are cut off too: a relay waiting on a stalled publisher sees its
  // context end, not only a socket that no longer reads.
  impl_->dropped.cancelAll();
  std::lock_guard lock(impl_->mu);
  for (auto& [socket, o] : impl_->open) cutOff(socket);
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
    if (s.stopping.load() ||
        (s.threads - s.evicting >= s.limits.maxConnections && !s.makeRoomLocked())) {
      lock.unlock();
      socket.close(ec);  // every slot is the pages': refuse without touching them
      continue;
    }
    ++s.threads;
    auto* owned = new tcp::socket(std::move(socket));
    Impl::Open* state = s.open.emplace(owned, std::make_unique<Impl::Open>()).first->second.get();
    lock.unlock();
    std::thread([&s, owned, state, shared] {
      serveConnection(*owned, *shared, s.limits, s.dropped, state->slot);
      std::lock_guard done(s.mu);
      if (state->evicted) --s.evicting;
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

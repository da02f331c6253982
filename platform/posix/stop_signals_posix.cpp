#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/platform.h"

namespace kelvane::platform {
namespace {

// The write end of the pipe that wakes the waiter; a signal handler reaches only globals.
// A lock-free atomic, so the handler may read it.
std::atomic<int> stopPipe{-1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const char signalled = static_cast<char>(sig);
  if (const int fd = stopPipe.load(); fd >= 0) (void)!::write(fd, &signalled, 1);
  errno = saved;
}

const sigset_t& stopSet() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    return s;
  }();
  return set;
}

}  // namespace

// The handler only writes a byte to a pipe; one waiting thread reads it and acts. Threads
// that libraries start while loading do not block the signals, so a plain sigwait would
// miss them and a handler is needed; the constructing thread and every thread started after
// it block them, so the product's own calls are never interrupted.
struct StopSignals::Impl {
  int pipe[2] = {-1, -1};
  struct sigaction previousInt {};
  struct sigaction previousTerm {};
  std::thread waiter;
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->pipe, O_CLOEXEC) != 0) return;  // no pipe: the signals keep their default
  stopPipe.store(impl_->pipe[1]);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &impl_->previousInt);
  ::sigaction(SIGTERM, &action, &impl_->previousTerm);
  pthread_sigmask(SIG_BLOCK, &stopSet(), nullptr);
}

void StopSignals::watch(std::function<void()> onStop) {
  if (impl_->pipe[0] < 0 || impl_->waiter.joinable()) return;
  impl_->waiter = std::thread([fd = impl_->pipe[0], onStop = std::move(onStop)] {
    pthread_sigmask(SIG_UNBLOCK, &stopSet(), nullptr);
    // The first request starts the orderly end; a second one while that end is stuck ends
    // the process as the signal would have without us.
    for (bool first = true;; first = false) {
      char byte = 0;
      ssize_t n = 0;
      do {
        n = ::read(fd, &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1 || byte == 0) return;
      if (!first) {
        ::signal(byte, SIG_DFL);
        ::raise(byte);
        return;
      }
      onStop();
    }
  });
}

// Lets the waiter go when the run ended another way, and gives the signals back their
// earlier handling.
StopSignals::~StopSignals() {
  if (impl_->pipe[0] < 0) return;
  if (impl_->waiter.joinable()) {
    const char released = 0;
    (void)!::write(impl_->pipe[1], &released, 1);
    impl_->waiter.join();
  }
  ::sigaction(SIGINT, &impl_->previousInt, nullptr);
  ::sigaction(SIGTERM, &impl_->previousTerm, nullptr);
  stopPipe.store(-1);
  ::close(impl_->pipe[0]);
  ::close(impl_->pipe[1]);
}

}  // namespace kelvane::platform

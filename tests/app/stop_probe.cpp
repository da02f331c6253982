// A process whose orderly end never finishes, for the test of the second stop request:
// prints "ready", and on the first SIGINT or SIGTERM prints "stopping" and waits forever.
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"

int main() {
  kelvane::platform::prepareProcess();
  kelvane::platform::StopSignals signals;
  signals.watch([] {
    std::puts("stopping");
    std::fflush(stdout);
  });
  std::puts("ready");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

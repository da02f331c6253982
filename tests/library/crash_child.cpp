// Child of the crash test: commits crashState(n), crashState(n + 1), ... in the data folder
// given as its argument, writing each committed number (8 bytes) to stdout, until killed.
#include <unistd.h>

#include <cstdio>

#include "app/library/model.h"
#include "tests/library/crash_state.h"

int main(int argc, char** argv) {
  using namespace kelvane;
  if (argc != 2) return 2;
  SystemClock clock;
  auto store = loadStore(argv[1], clock);
  if (!store) {
    std::fprintf(stderr, "load: %s\n", store.error().message.c_str());
    return 1;
  }
  std::int64_t seq = (*store)->snapshot().seen[testing::kCrashSeqKey];
  for (;;) {
    ++seq;
    auto changed = (*store)->mutate([&](State& s) {
      s = testing::crashState(seq);
      return Status{};
    });
    if (!changed) {
      std::fprintf(stderr, "mutate: %s\n", changed.error().message.c_str());
      return 1;
    }
    if (::write(STDOUT_FILENO, &seq, sizeof seq) != sizeof seq) return 1;
  }
}

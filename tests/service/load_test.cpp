// The service under load for 20 seconds: 50 kept-alive clients poll the state while 10
// others post positions. No request may fail and no change may be lost or seen go back.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/service_client.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Ten entries are made first, then the threads share only the keys, the stop flag and the
// counters. The keys no longer change once the threads start, so they are read without a lock.
TEST(ServiceLoad, PollersAndWritersForTwentySeconds) {
  TestService service;
  constexpr int kPollers = 50;
  constexpr int kWriters = 10;
  std::vector<std::string> keys;
  for (int i = 0; i < kWriters; ++i) {
    const json body = {{"podcast", {{"title", "Carga"}, {"feed", "https://feeds.example.org/load.xml"}}},
                       {"episode", {{"title", "Episódio " + std::to_string(i)},
                                    {"url", "https://media.example.org/load-" + std::to_string(i) + ".mp3"}}},
                       {"op", "select"}};
    const HttpReply r = service.post("/api/entry", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The position in this list is the writer's number: writer w posts to keys[w] only, so each
    // entry has a single writer.
    keys.push_back(json::parse(r.body)["key"]);
  }

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0}, polls{0}, backwards{0};
  // Each slot is written by its own writer and read here only after the join, so plain doubles do.
  std::vector<double> acknowledged(kWriters, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      HttpClient client(service.host());
      // The step also runs after a failed post, so a position is never sent twice.
      for (double position = 1; !stop; position += 1) {
        const json body = {{"key", keys[w]}, {"position", position}, {"duration", 3600}, {"active", true}};
        auto r = client.send("POST", "/api/progress", service.pageHeaders("POST"), body.dump());
        if (!r || r->status != 200) {
          ++failures;
          continue;
        }
        acknowledged[w] = position;
      }
    });
  }
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&] {
      HttpClient client(service.host());
      // Each poller keeps its own memory and waits for one reply before asking again. Reading 9
      // and then 7 counts as backwards, 9 and 9 does not.
      std::vector<double> seen(kWriters, 0);
      while (!stop) {
        auto r = client.send("GET", "/api/state", service.pageHeaders("GET"));
        if (!r || r->status != 200) {
          ++failures;
          continue;
        }
        ++polls;
        // With exceptions off, bad JSON comes back as a discarded value. A throw would leave the
        // thread and end the whole process.
        const json state = json::parse(r->body, nullptr, false);
        if (state.is_discarded()) {
          ++failures;
          continue;
        }
        for (int w = 0; w < kWriters; ++w) {
          const double position = state["state"]["entries"][keys[w]]["position"];
          if (position < seen[w]) ++backwards;
          seen[w] = position;
        }
      }
    });
  }
  std::this_thread::sleep_for(20s);
  stop = true;
  // A writer finishes its request before it sees the flag, so after the join the last acknowledged
  // position is final.
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(polls.load(), 0);
  const json final = json::parse(service.get("/api/state").body);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_GT(acknowledged[w], 0) << w;
    // Whole numbers of this size are exact in a double, so plain equality holds.
    EXPECT_EQ(final["state"]["entries"][keys[w]]["position"].get<double>(), acknowledged[w]) << "writer " << w;
  }
  std::printf("state polls: %ld, positions written: ", polls.load());
  for (double a : acknowledged) std::printf("%.0f ", a);
  std::printf("\n");
}

}  // namespace
}  // namespace kelvane

/*
 * Generates media bodies from one fixed pseudo-random pattern, so a body of any size costs about a
 * megabyte of shared memory. mediaByte, mediaBytes and mediaSource all read the same block, which
 * lets a test compare received bytes with expected ones at any offset. FakeMedia::route turns a
 * MediaReply into a server route that streams from that source.
 */
#include "testing/fake_media.h"

#include <algorithm>
#include <string_view>

namespace kelvane::testing {
namespace {

// The body pattern repeats every kPeriod bytes (a prime, so ranges rarely line up with it).
constexpr std::size_t kPeriod = 65521;
constexpr std::size_t kMaxBlock = 1 << 20;

// Built once, on first use; C++ makes that initialization thread-safe. The fixed starting value
// gives the same bytes in every run.
const std::string& patternBlock() {
  // kPeriod bytes of pattern followed by enough of its start to give any block from one offset.
  static const std::string block = [] {
    // A block may start as late as offset 65520 and run for kMaxBlock bytes, and still ends inside
    // this length.
    std::string s(kPeriod + kMaxBlock, '\0');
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

}  // namespace

char mediaByte(std::uint64_t offset) { return patternBlock()[offset % kPeriod]; }

// Copies at most kMaxBlock per round. For 1,500,000 bytes from offset 0, the first round takes
// 1,048,576; the second starts at 1,048,576 % 65521 = 240 and takes the other 451,424.
std::string mediaBytes(std::uint64_t offset, std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const std::size_t at = static_cast<std::size_t>((offset + out.size()) % kPeriod);
    const std::size_t take = std::min(n - out.size(), kMaxBlock);
    out.append(patternBlock(), at, take);
  }
  return out;
}

// The views point into the static block, so they outlive the source. The reader doesn't check
// `size`; ending the body there is up to whoever reads it.
BodySource mediaSource(std::uint64_t size) {
  return {.size = size, .read = [](std::uint64_t offset, std::size_t max) {
            return std::string_view(patternBlock())
                .substr(static_cast<std::size_t>(offset % kPeriod), std::min(max, kMaxBlock));
          }};
}

void FakeMedia::route(const std::string& path, const MediaReply& reply) {
  TestReply r;
  r.status = reply.status;
  if (!reply.contentType.empty()) r.headers.emplace_back("Content-Type", reply.contentType);
  r.headers.insert(r.headers.end(), reply.headers.begin(), reply.headers.end());
  r.source = mediaSource(reply.bytes);
  r.ranges = reply.ranges;
  r.announced = reply.announced;
  r.noLength = reply.noLength;
  r.gate = reply.gate;
  // A chunk size of 0 becomes 1, and the upper bound matches the most that one read of the source
  // returns.
  r.chunkSize = std::clamp<std::size_t>(reply.chunkSize, 1, kMaxBlock);
  r.chunkDelay = reply.chunkDelay;
  server_.route(path, std::move(r));
}

int FakeMedia::hits(const std::string& path) const {
  const auto seen = server_.requests();
  return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                        [&](const TestRequest& r) { return r.path == path; }));
}

}  // namespace kelvane::testing

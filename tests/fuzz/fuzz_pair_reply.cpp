// decodePairResponse on arbitrary bytes: a reply either fails with the one text or reads,
// and the "community" text it kept verbatim is itself the JSON value the reply carried.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/account/backend_channel.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  using fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = decodePairResponse(text);
  if (!r) {
    require(r.error().message == kPairUnavailable);
    return 0;
  }
  const auto whole = nlohmann::json::parse(text);
  if (!whole.contains("community")) {
    require(r->community.empty());
    return 0;
  }
  const auto kept = nlohmann::json::parse(r->community, nullptr, false);
  require(!kept.is_discarded() && kept == whole["community"]);
  return 0;
}

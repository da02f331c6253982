// The fast reader of library.json: simdjson's DOM parser (chosen at run time for the
// processor's vector instructions) walked straight into the records, with no nlohmann DOM.
// It only accepts what the nlohmann path decodes to the same State, and gives up on
// anything else (errors, duplicate keys, odd numbers), so that the nlohmann path can make
// the decision and its error text. Pure function, safe for concurrent use.
#pragma once

#include <string_view>

#include "app/library/model.h"

namespace kelvane {

// Decodes `text` over `out` and returns true, or returns false leaving `out` untouched.
[[nodiscard]] bool readStateFast(std::string_view text, State& out);

}  // namespace kelvane

// The JSON text of the whole library for the state reply, built so that a change of one
// entry re-encodes only that entry: each entry's text is kept beside a copy of the entry
// it was made from. The output is byte for byte what encodeJSON gives for the State.
// Not safe for concurrent use: its owner serialises the calls.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "app/library/model.h"

namespace kelvane {

class StateText {
 public:
  [[nodiscard]] std::string encode(const State& state);

 private:
  std::map<std::string, std::pair<Entry, std::string>, std::less<>> entries_;  // key -> (entry, text)
};

}  // namespace kelvane

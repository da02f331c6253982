// The JSON text of the whole library for the state reply, built so that a change of one
// entry re-encodes only that entry: the texts of the entries are kept beside the library
// copy they were made from, and the next copy is compared with it. The output is byte for
// byte what encodeJSON gives for the State. Not safe for concurrent use: its owner
// serialises the calls.
#pragma once

#include <string>
#include <vector>

#include "app/library/model.h"

namespace kelvane {

class StateText {
 public:
  struct Encoded {
    std::string text;
    State previous;  // the copy this call replaced; dropping it is left to the caller
  };
  [[nodiscard]] Encoded encode(State state);

 private:
  State base_;                      // the copy the texts were made from
  std::vector<std::string> texts_;  // "key":entry, in the order of base_.entries
};

}  // namespace kelvane

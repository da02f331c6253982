// HTTP header fields as both the local service and the outbound fetcher see them.
// Plain values and pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// ASCII case-insensitive comparison, as header names are compared.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);
// The first value of `name`, or "" when absent.
[[nodiscard]] std::string_view headerValue(const Headers& headers, std::string_view name);

}  // namespace kelvane

// The application's executable, embedded into the setup program at build time as one
// constant block (see app_image.cpp.in). Static storage; safe for concurrent use.
#pragma once

#include <span>

namespace kelvane::setup {

[[nodiscard]] std::span<const unsigned char> appImage();

}  // namespace kelvane::setup

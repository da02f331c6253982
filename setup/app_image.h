// The application's executable, embedded into the setup program at build time as one
// constant block (see app_image.cpp.in). Static storage; safe for concurrent use.
#pragma once

#include <span>

namespace kelvane::setup {

[[nodiscard]] std::span<const unsigned char> appImage();
// The product's icon (the pages' logo, a square PNG) for the Linux menu entry.
[[nodiscard]] std::span<const unsigned char> appIcon();

}  // namespace kelvane::setup

// QR codes as the pages show them: a square PNG image delivered as a data URL, so the
// pages never build one themselves. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "app/base/error.h"

namespace kelvane {

// Level M, a quiet zone of four modules, `size` pixels square, as
// "data:image/png;base64," + the PNG in standard Base64.
[[nodiscard]] Result<std::string> qrDataURL(std::string_view text, int size = 280);

}  // namespace kelvane

// Per-user protection of secrets stored on disk (`dpapi`): the credentials file and the
// private vault's records. A thin layer over the platform's protection, so callers see the
// same two failure texts on every system. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "app/base/error.h"

namespace kelvane {

// Protects (`protect` true) or opens `data` for the current user. Empty input fails with
// "credencial vazia"; a failure of the protection with
// "proteção de credenciais Windows indisponível".
[[nodiscard]] Result<std::string> dpapi(std::string_view data, bool protect);
[[nodiscard]] inline Result<std::string> protectLocal(std::string_view data) {
  return dpapi(data, true);
}
[[nodiscard]] inline Result<std::string> unprotectLocal(std::string_view data) {
  return dpapi(data, false);
}

}  // namespace kelvane

// "instance.json": how a running copy of the application is reached (its address and
// session token), and the check a second start makes before handing over to it.
// Functions are safe for concurrent use; they touch only the given folder and 127.0.0.1.
#pragma once

#include <filesystem>
#include <string>

#include "app/base/error.h"

namespace kelvane {

struct Instance {
  std::string host;   // "127.0.0.1:port"
  std::string token;  // the session token of that copy
};

// "http://" + host + "/?t=" + token
[[nodiscard]] std::string entryAddress(const Instance& instance);
// Writes the record compactly, owner-only, replacing any earlier one.
[[nodiscard]] Status writeInstance(const std::filesystem::path& dataDir, const Instance& instance);
// Reads the record, refuses one that does not name 127.0.0.1 with a 64-character token
// ("instância inválida") without contacting anything, then asks that copy's /api/alive
// (1 s at most); any answer but 200 is "instância indisponível".
[[nodiscard]] Result<Instance> readInstance(const std::filesystem::path& dataDir);

}  // namespace kelvane

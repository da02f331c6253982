/*
 * Finds the user's data and configuration folders from the environment, and creates folder trees.
 * The two lookups only build a path and touch nothing on disk, so a caller that needs the folder
 * to exist passes the path to createPrivateFolder.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace kelvane::platform {
namespace {

// $VAR when it holds an absolute path, else $HOME joined with `fallback`.
Result<std::filesystem::path> xdgFolder(const char* var, const char* fallback) {
  if (const char* value = std::getenv(var); value && *value == '/')
    return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/')
    return internal(std::string("pasta do utilizador desconhecida: ") + var);
  return std::filesystem::path(home) / fallback;
}

}  // namespace

Result<std::filesystem::path> localDataFolder() {
  return xdgFolder("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> roamingConfigFolder() {
  return xdgFolder("XDG_CONFIG_HOME", ".config");
}

Status createPrivateFolder(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // A part that already exists, such as the root, is accepted and keeps its mode; 0700 applies
    // only to folders made here. EEXIST also comes back for a plain file, hence the type check
    // after the loop.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return systemError("mkdir " + partial.string(), errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return systemError("stat " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return systemError("mkdir " + dir.string(), ENOTDIR);
  return {};
}

}  // namespace kelvane::platform

// The Linux side of the menu entry and the uninstall registration: a freedesktop .desktop
// entry in $XDG_DATA_HOME/applications and, beside it, a key file holding the same values
// that Windows keeps in the registry. Both are written whole through the atomic writer.
#include <glib.h>

#include <memory>

#include "platform/platform.h"

namespace kelvane::platform {
namespace {

constexpr char kDesktopFile[] = "kelvane-podcasts.desktop";
constexpr char kUninstallFile[] = "kelvane-podcasts.uninstall";
constexpr char kUninstallGroup[] = "Uninstall";

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

Result<std::filesystem::path> applicationsFolder() {
  auto base = localDataFolder();
  if (!base) return std::unexpected(base.error());
  return *base / "applications";
}

Status saveKeyFile(GKeyFile* keys, const std::filesystem::path& path) {
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> text(g_key_file_to_data(keys, &length, nullptr),
                                                 g_free);
  if (auto st = createPrivateFolder(path.parent_path()); !st) return st;
  return writeFileAtomic(path, std::string_view(text.get(), length), path.stem().string());
}

// The Exec key's own quoting: the whole argument in double quotes, with `"`, `` ` ``, `$`
// and `\` escaped, and `%` doubled so it is not read as a field code. The key file's string
// escaping is applied on top by GKeyFile.
std::string execArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

Status removeIfPresent(const std::filesystem::path& path) {
  auto st = removeFile(path);
  if (!st && st.error().kind == ErrorKind::notFound) return {};
  return st;
}

}  // namespace

Status shortcut(const std::filesystem::path& appPath, bool remove) {
  auto folder = applicationsFolder();
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / kDesktopFile;
  if (remove) return removeIfPresent(path);

  KeyFile keys(g_key_file_new());
  constexpr char kGroup[] = "Desktop Entry";
  g_key_file_set_string(keys.get(), kGroup, "Type", "Application");
  g_key_file_set_string(keys.get(), kGroup, "Name", "Kelvane Podcasts");
  g_key_file_set_string(keys.get(), kGroup, "Exec", execArgument(appPath.string()).c_str());
  g_key_file_set_string(keys.get(), kGroup, "Path", appPath.parent_path().c_str());
  g_key_file_set_string(keys.get(), kGroup, "Categories", "AudioVideo;Audio;Player;");
  g_key_file_set_boolean(keys.get(), kGroup, "Terminal", FALSE);
  return saveKeyFile(keys.get(), path);
}

Status writeUninstallValue(std::string_view name, std::string_view data) {
  auto folder = applicationsFolder();
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / kUninstallFile;
  KeyFile keys(g_key_file_new());
  // The file is ours and rewritten value by value; an unreadable one starts afresh.
  g_key_file_load_from_file(keys.get(), path.c_str(), G_KEY_FILE_NONE, nullptr);
  g_key_file_set_string(keys.get(), kUninstallGroup, std::string(name).c_str(),
                        std::string(data).c_str());
  return saveKeyFile(keys.get(), path);
}

Status deleteUninstallEntry() {
  auto folder = applicationsFolder();
  if (!folder) return std::unexpected(folder.error());
  return removeIfPresent(*folder / kUninstallFile);
}

}  // namespace kelvane::platform

// The Linux side of the menu entry and the uninstall registration: a freedesktop .desktop
// entry in $XDG_DATA_HOME/applications with its icon in the user's icon theme and, beside
// the entry, a key file holding the same values that Windows keeps in the registry. All are
// written whole through the atomic writer.
#include <glib.h>

#include <algorithm>
#include <memory>
#include <span>

#include "platform/platform.h"

namespace kelvane::platform {
namespace {

constexpr char kDesktopFile[] = "kelvane-podcasts.desktop";
constexpr char kUninstallFile[] = "kelvane-podcasts.uninstall";
constexpr char kUninstallGroup[] = "Uninstall";
constexpr char kIconName[] = "kelvane-podcasts";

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

// The Exec value for `appPath`. A "%" must be written "%%" there, but GLib (2.74) checks that
// the program exists before undoubling it, so such a path is handed, as a plain argument,
// to a fixed one-line shell script instead, which cannot read anything in it as code.
std::string execLine(const std::filesystem::path& appPath) {
  const std::string path = appPath.string();
  if (path.find('%') == std::string::npos) return execArgument(path);
  return execArgument("/bin/sh") + " " + execArgument("-c") + " " +
         execArgument("exec \"$0\"") + " " + execArgument(path);
}

Status removeIfPresent(const std::filesystem::path& path) {
  auto st = removeFile(path);
  if (!st && st.error().kind == ErrorKind::notFound) return {};
  return st;
}

// The side of a square PNG, from its header; 0 when it is not one.
unsigned pngSide(std::span<const unsigned char> png) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()))
    return 0;
  const auto word = [&](std::size_t at) {
    return (unsigned{png[at]} << 24) | (unsigned{png[at + 1]} << 16) | (unsigned{png[at + 2]} << 8) |
           unsigned{png[at + 3]};
  };
  return word(16) == word(20) && word(16) <= 1024 ? word(16) : 0;
}

// Where the icon goes in the user's icon theme: the hicolor fallback theme, which every
// desktop searches, in the folder of its size.
Result<std::filesystem::path> iconFolder() {
  auto base = localDataFolder();
  if (!base) return std::unexpected(base.error());
  return *base / "icons" / "hicolor";
}
std::filesystem::path iconPath(const std::filesystem::path& theme, unsigned side) {
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  return theme / size / "apps" / (std::string(kIconName) + ".png");
}

// Every size folder of ours in the theme: the icon may have been installed at another size
// by an earlier version.
Status removeIcons(const std::filesystem::path& theme) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(theme, ec), end; !ec && it != end; it.increment(ec)) {
    const auto icon = it->path() / "apps" / (std::string(kIconName) + ".png");
    if (auto st = removeIfPresent(icon); !st) return st;
  }
  return {};
}

}  // namespace

Status shortcut(const std::filesystem::path& appPath, bool remove,
                std::span<const unsigned char> iconPNG) {
  auto folder = applicationsFolder();
  auto theme = iconFolder();
  if (!folder) return std::unexpected(folder.error());
  if (!theme) return std::unexpected(theme.error());
  const auto path = *folder / kDesktopFile;
  if (remove) {
    if (auto st = removeIfPresent(path); !st) return st;
    return removeIcons(*theme);
  }

  bool withIcon = false;
  if (const unsigned side = pngSide(iconPNG); side != 0) {
    const auto icon = iconPath(*theme, side);
    if (auto st = createPrivateFolder(icon.parent_path()); !st) return st;
    const std::string_view bytes(reinterpret_cast<const char*>(iconPNG.data()), iconPNG.size());
    if (auto st = writeFileAtomic(icon, bytes, kIconName); !st) return st;
    withIcon = true;
  }

  KeyFile keys(g_key_file_new());
  constexpr char kGroup[] = "Desktop Entry";
  g_key_file_set_string(keys.get(), kGroup, "Type", "Application");
  g_key_file_set_string(keys.get(), kGroup, "Name", "Kelvane Podcasts");
  g_key_file_set_string(keys.get(), kGroup, "Exec", execLine(appPath).c_str());
  g_key_file_set_string(keys.get(), kGroup, "Path", appPath.parent_path().c_str());
  g_key_file_set_string(keys.get(), kGroup, "Categories", "AudioVideo;Audio;Player;");
  g_key_file_set_boolean(keys.get(), kGroup, "Terminal", FALSE);
  if (withIcon) g_key_file_set_string(keys.get(), kGroup, "Icon", kIconName);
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

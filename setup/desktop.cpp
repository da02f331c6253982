/*
 * Passes each request of the setup flow straight to the function of the same purpose in platform/,
 * handing its result back unchanged. Only two calls add something: message supplies the setup
 * title, and shortcut supplies the icon given at construction. No state changes between calls, so
 * any order the steps need is kept by the flow.
 */
#include "setup/desktop.h"

#include "setup/setup_flow.h"

namespace kelvane::setup {

namespace fs = std::filesystem;

Result<fs::path> SystemDesktop::localBase() { return platform::localDataFolder(); }
Result<fs::path> SystemDesktop::configBase() { return platform::roamingConfigFolder(); }
// The title is built by messageTitle in setup_flow, which is why this file includes that header.
int SystemDesktop::message(std::string_view text, int flags) {
  return platform::message(messageTitle(), text, flags);
}
Status SystemDesktop::createFolder(const fs::path& dir) {
  return platform::createPrivateFolder(dir);
}
Result<std::unique_ptr<platform::LockHandle>> SystemDesktop::lockApp(const fs::path& path) {
  return platform::lockApp(path);
}
Result<platform::TempFile> SystemDesktop::createTempFile(const fs::path& dir,
                                                         std::string_view prefix,
                                                         std::string_view suffix) {
  return platform::createTempFile(dir, prefix, suffix);
}
Status SystemDesktop::removeFile(const fs::path& path) { return platform::removeFile(path); }
Status SystemDesktop::renameFile(const fs::path& from, const fs::path& to) {
  return platform::renameFile(from, to);
}
bool SystemDesktop::fileExists(const fs::path& path) { return platform::fileExists(path); }
Result<fs::path> SystemDesktop::executablePath() { return platform::executablePath(); }
Result<std::string> SystemDesktop::readFile(const fs::path& path) {
  return platform::readFile(path);
}
Status SystemDesktop::writeProgramFile(const fs::path& path, std::string_view data) {
  return platform::writeProgramFile(path, data);
}
// icon_ is a view, not a copy, so the bytes given to the constructor must outlive this object.
// Without an icon the empty default span is passed on.
Status SystemDesktop::shortcut(const fs::path& appPath, bool remove) {
  return platform::shortcut(appPath, remove, icon_);
}
Status SystemDesktop::writeUninstallValue(std::string_view name, std::string_view data) {
  return platform::writeUninstallValue(name, data);
}
Status SystemDesktop::deleteUninstallEntry() { return platform::deleteUninstallEntry(); }
Status SystemDesktop::startProcess(const fs::path& program, const fs::path& workDir) {
  return platform::startProcess(program, workDir);
}

}  // namespace kelvane::setup

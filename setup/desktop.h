// Desktop: everything the setup flow asks of the system, as one interface, so the flow
// can be driven by a fake in tests. SystemDesktop forwards each call to platform/ and
// shows messages under the setup program's title. Not thread-safe: the flow is a single
// straight run. Objects returned (lock handles, open files) belong to the caller.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/base/error.h"
#include "platform/platform.h"

namespace kelvane::setup {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The per-user local application-data folder (%LOCALAPPDATA%); empty when unknown.
  [[nodiscard]] virtual Result<std::filesystem::path> localBase() = 0;
  // The per-user roaming configuration folder (%AppData%).
  [[nodiscard]] virtual Result<std::filesystem::path> configBase() = 0;
  // A message box with the setup program's title; returns the button code.
  virtual int message(std::string_view text, int flags) = 0;

  [[nodiscard]] virtual Status createFolder(const std::filesystem::path& dir) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<platform::LockHandle>> lockApp(
      const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Result<platform::TempFile> createTempFile(const std::filesystem::path& dir,
                                                                  std::string_view prefix,
                                                                  std::string_view suffix) = 0;
  [[nodiscard]] virtual Status removeFile(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Status renameFile(const std::filesystem::path& from,
                                          const std::filesystem::path& to) = 0;
  [[nodiscard]] virtual bool fileExists(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Result<std::filesystem::path> executablePath() = 0;
  [[nodiscard]] virtual Result<std::string> readFile(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Status writeProgramFile(const std::filesystem::path& path,
                                                std::string_view data) = 0;

  [[nodiscard]] virtual Status shortcut(const std::filesystem::path& appPath, bool remove) = 0;
  [[nodiscard]] virtual Status writeUninstallValue(std::string_view name,
                                                   std::string_view data) = 0;
  [[nodiscard]] virtual Status deleteUninstallEntry() = 0;
  [[nodiscard]] virtual Status startProcess(const std::filesystem::path& program,
                                            const std::filesystem::path& workDir) = 0;
};

// The real system, through platform/. `icon` (a PNG, kept by the caller) becomes the menu
// entry's icon on Linux.
class SystemDesktop : public Desktop {
 public:
  explicit SystemDesktop(std::span<const unsigned char> icon = {}) : icon_(icon) {}
  Result<std::filesystem::path> localBase() override;
  Result<std::filesystem::path> configBase() override;
  int message(std::string_view text, int flags) override;
  Status createFolder(const std::filesystem::path& dir) override;
  Result<std::unique_ptr<platform::LockHandle>> lockApp(const std::filesystem::path& path) override;
  Result<platform::TempFile> createTempFile(const std::filesystem::path& dir,
                                            std::string_view prefix,
                                            std::string_view suffix) override;
  Status removeFile(const std::filesystem::path& path) override;
  Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool fileExists(const std::filesystem::path& path) override;
  Result<std::filesystem::path> executablePath() override;
  Result<std::string> readFile(const std::filesystem::path& path) override;
  Status writeProgramFile(const std::filesystem::path& path, std::string_view data) override;
  Status shortcut(const std::filesystem::path& appPath, bool remove) override;
  Status writeUninstallValue(std::string_view name, std::string_view data) override;
  Status deleteUninstallEntry() override;
  Status startProcess(const std::filesystem::path& program,
                      const std::filesystem::path& workDir) override;

 private:
  std::span<const unsigned char> icon_;
};

}  // namespace kelvane::setup

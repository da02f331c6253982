/*
 * Carries out one install or removal run against a Desktop. The run function works out the paths,
 * asks the user, takes the instance lock and then hands over to installApp or removeApp. An
 * install writes the image to a temporary file, swaps it in by renaming, stores a copy of the
 * setup program, and then adds the shortcut and registration. Errors up to that copy end the run,
 * while a failed shortcut or registration only changes the closing question.
 */
#include "setup/setup_flow.h"

#include <system_error>
#include <utility>

#include "build_config.h"

namespace kelvane::setup {
namespace {

namespace fs = std::filesystem;
using platform::pathText;

// Deletes the temporary image's name when the run ends, however it ends; after the
// rename into place this finds nothing.
class TempRemoval {
 public:
  // Keeps its own copy of the path but only a reference to the Desktop, which must outlive this
  // object.
  TempRemoval(Desktop& desktop, fs::path path) : desktop_(desktop), path_(std::move(path)) {}
  ~TempRemoval() { (void)desktop_.removeFile(path_); }
  TempRemoval(const TempRemoval&) = delete;
  TempRemoval& operator=(const TempRemoval&) = delete;

 private:
  Desktop& desktop_;
  fs::path path_;
};

// Closes the file on success and on failure, because on Windows an open file can block the rename
// or deletion that follows. A failing close counts as a failed write, since the data may not have
// reached the disk.
Status writeImage(platform::WriteFile& file, std::span<const unsigned char> image) {
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  Status st = file.write(bytes);
  if (st) st = file.flush();
  if (!st) {
    (void)file.close();
    return st;
  }
  return file.close();
}

// A program that is already gone is no error, so a removal can be repeated. Any other failure
// returns before the shortcut and the registration are touched, leaving the uninstall entry
// available for another try.
Status removeApp(Desktop& desktop, const SetupPaths& paths) {
  if (auto st = desktop.removeFile(paths.appPath); !st && st.error().kind != ErrorKind::notFound)
    return st;
  (void)desktop.shortcut(paths.appPath, true);
  (void)desktop.deleteUninstallEntry();
  desktop.message(kRemovalNotice, platform::kMessageInformation);
  return {};
}

// Takes the lock by reference because it has to let go of it before the application starts,
// earlier than run returns.
Status installApp(Desktop& desktop, const SetupPaths& paths, std::span<const unsigned char> image,
                  std::unique_ptr<platform::LockHandle>& lock) {
  if (auto st = desktop.createFolder(paths.installFolder); !st) return st;
  // Created in the install folder itself so that the later rename stays on one volume.
  auto temp = desktop.createTempFile(paths.installFolder, ".install-", kProgramSuffix);
  if (!temp) return std::unexpected(temp.error());
  const TempRemoval removal(desktop, temp->path);
  if (auto st = writeImage(*temp->file, image); !st) return st;

  // Swap: the earlier program moves aside, the new one takes its name, the earlier one
  // comes back if that fails.
  bool swapped = false;
  if (desktop.fileExists(paths.appPath)) {
    (void)desktop.removeFile(paths.previousPath);
    if (auto st = desktop.renameFile(paths.appPath, paths.previousPath); !st) return st;
    swapped = true;
  }
  if (auto st = desktop.renameFile(temp->path, paths.appPath); !st) {
    // Only a program this run moved aside goes back; a stale ".previous" never does.
    if (swapped) (void)desktop.renameFile(paths.previousPath, paths.appPath);
    return st;
  }
  (void)desktop.removeFile(paths.previousPath);

  // Keep a copy of this program for removal, unless this is that copy.
  auto self = desktop.executablePath();
  // From here on an error no longer undoes the swap: the new program stays installed.
  if (!self) return std::unexpected(self.error());
  if (!samePath(*self, paths.setupCopyPath)) {
    auto bytes = desktop.readFile(*self);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto st = desktop.writeProgramFile(paths.setupCopyPath, *bytes); !st) return st;
  }

  const bool shortcutFailed = !desktop.shortcut(paths.appPath, false);
  bool registrationFailed = false;
  // Continues after a failed value so that the others are still written.
  for (const auto& value : registrationValues(paths)) {
    if (!desktop.writeUninstallValue(value.name, value.data)) registrationFailed = true;
  }

  // The application about to start takes this same lock.
  lock.reset();
  const bool partial = shortcutFailed || registrationFailed;
  if (desktop.message(partial ? kPartialCompletionQuestion : kCompletionQuestion,
                      platform::kMessageYesNoQuestion) != platform::kMessageYes) {
    return {};
  }
  // A failed start becomes the result of the run, although the installation itself is complete.
  return desktop.startProcess(paths.appPath, paths.installFolder);
}

}  // namespace

std::string messageTitle() {
  return std::string("Kelvane Podcasts ") + build::kRelease + " — Teste";
}

std::string installQuestion() {
  return std::string("Instalar a versão de teste ") + build::kRelease +
         "?\n\nOs dados, biblioteca e emparelhamento existentes serão mantidos. Fecha primeiro a "
         "aplicação anterior.";
}

// Only computes paths and touches no file. The += adds to the file name where / would add a
// folder, so kelvane-podcasts becomes kelvane-podcasts.previous beside it. The lock path must stay
// the one the application locks, or a running copy goes unnoticed.
SetupPaths setupPaths(const fs::path& localBase, const fs::path& configBase) {
  SetupPaths p;
  p.installFolder = localBase / "Programs" / "Kelvane Podcasts";
  p.appPath = p.installFolder / kAppFileName;
  p.setupCopyPath = p.installFolder / kSetupFileName;
  p.previousPath = p.appPath;
  p.previousPath += ".previous";
  p.dataFolder = configBase / "Kelvane Podcasts";
  p.lockPath = p.dataFolder / "instance.lock";
  return p;
}

// The uninstall command quotes the path because the folder name contains a space, and passes the
// argument that run looks for in first place.
std::vector<RegistrationValue> registrationValues(const SetupPaths& paths) {
  return {
      {"DisplayName", "Kelvane Podcasts"},
      {"DisplayVersion", build::kRelease},
      {"Publisher", "Kelvane"},
      {"InstallLocation", pathText(paths.installFolder)},
      {"DisplayIcon", pathText(paths.appPath)},
      {"UninstallString", "\"" + pathText(paths.setupCopyPath) + "\" --uninstall"},
  };
}

bool samePath(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path absA = fs::absolute(a, ea);
  const fs::path absB = fs::absolute(b, eb);
  if (ea || eb) return false;
  return absA.native() == absB.native();
}

Status run(Desktop& desktop, const std::vector<std::string>& args,
           std::span<const unsigned char> image) {
  auto local = desktop.localBase();
  // An empty base is refused too, as it would make the install folder relative to the working
  // folder.
  if (!local || local->empty()) return internal(kNoLocalBase);
  auto config = desktop.configBase();
  if (!config) return std::unexpected(config.error());
  const SetupPaths paths = setupPaths(*local, *config);
  // Exactly "--uninstall" in first place removes; anything else installs.
  const bool removing = !args.empty() && args.front() == "--uninstall";

  const std::string question = removing ? kRemovalQuestion : installQuestion();
  if (desktop.message(question, platform::kMessageYesNoQuestion) != platform::kMessageYes)
    return {};

  // The lock file lies in the data folder, so the folder has to exist first, even for a removal.
  if (auto st = desktop.createFolder(paths.dataFolder); !st) return st;
  auto lock = desktop.lockApp(paths.lockPath);
  if (!lock) return makeError(ErrorKind::internal, kAppRunning, lock.error().message);
  // Released once: by installApp just before the closing question, else when this returns.
  std::unique_ptr<platform::LockHandle> held = std::move(*lock);
  return removing ? removeApp(desktop, paths) : installApp(desktop, paths, image, held);
}

}  // namespace kelvane::setup

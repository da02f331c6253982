// The setup program's single run: install the embedded application for the current user,
// replace an earlier copy in place, or remove it (first argument "--uninstall"), asking
// first and refusing while the application holds its instance lock. Single-threaded; all
// system access goes through the given Desktop.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"
#include "setup/desktop.h"

namespace kelvane::setup {

#ifdef _WIN32
inline constexpr char kAppFileName[] = "KelvanePodcasts.exe";
inline constexpr char kSetupFileName[] = "KelvanePodcasts_Setup.exe";
inline constexpr char kProgramSuffix[] = ".exe";
#else
inline constexpr char kAppFileName[] = "kelvane-podcasts";
inline constexpr char kSetupFileName[] = "kelvane-podcasts-setup";
inline constexpr char kProgramSuffix[] = "";
#endif

inline constexpr char kNoLocalBase[] = "LOCALAPPDATA indisponível";
inline constexpr char kAppRunning[] = "Fecha a Kelvane Podcasts antes de continuar.";
inline constexpr char kRemovalQuestion[] =
    "Desinstalar o programa? A biblioteca e o emparelhamento serão preservados.";
inline constexpr char kRemovalNotice[] =
    "Programa removido. Os dados da aplicação foram mantidos. O ficheiro de manutenção pode "
    "permanecer na pasta de instalação.";
inline constexpr char kCompletionQuestion[] = "Instalação concluída. Abrir Kelvane Podcasts?";
inline constexpr char kPartialCompletionQuestion[] =
    "O executável foi instalado. Não foi possível criar todos os atalhos ou o registo de "
    "desinstalação. Abrir Kelvane Podcasts?";

// "Kelvane Podcasts 1.0.2 — Teste", for every box the setup program shows.
[[nodiscard]] std::string messageTitle();
[[nodiscard]] std::string installQuestion();

struct SetupPaths {
  std::filesystem::path installFolder;  // <local base>/Programs/Kelvane Podcasts
  std::filesystem::path appPath;
  std::filesystem::path setupCopyPath;
  std::filesystem::path previousPath;  // appPath + ".previous", only during the swap
  std::filesystem::path dataFolder;    // <config base>/Kelvane Podcasts, shared with the app
  std::filesystem::path lockPath;
};
[[nodiscard]] SetupPaths setupPaths(const std::filesystem::path& localBase,
                                    const std::filesystem::path& configBase);

struct RegistrationValue {
  std::string name;
  std::string data;
};
// The six values of the uninstall registration.
[[nodiscard]] std::vector<RegistrationValue> registrationValues(const SetupPaths& paths);

// True when both paths can be made absolute and the absolute forms are byte for byte equal
// (no case folding, no link resolution).
[[nodiscard]] bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

// `args` are the command-line arguments after the program name; `image` is the
// application's executable. Declining the question is no error.
[[nodiscard]] Status run(Desktop& desktop, const std::vector<std::string>& args,
                         std::span<const unsigned char> image);

}  // namespace kelvane::setup

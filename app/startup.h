// The application's process: its command line, the start-up sequence with the single
// instance per data folder and the hand-over to a running copy, the window or the
// service alone, and the orderly end. Called once, from main, on the main thread.
#pragma once

#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "app/base/error.h"

namespace kelvane {

class Service;

struct Options {
  std::filesystem::path dataDir;  // empty: the default folder
  bool serveOnly = false;
  bool help = false;
};

// "-data-dir X", "--data-dir=X", "-serve-only", "--serve-only[=true|false]", "-h".
// Parsing stops at the first argument that is not an option or after "--".
[[nodiscard]] Result<Options> parseOptions(std::span<char* const> args);
[[nodiscard]] std::string usage();

// Runs the application until its window closes or its service is told to end. The entry
// address (serve-only, or a running copy's) is printed on `out`.
[[nodiscard]] Status run(const Options& options, std::ostream& out);

// The service in the background and the window in front, until either ends (closing the
// window ends the service; an ended service closes the window). Once the window is gone a
// session-only pairing is revoked, within 3 seconds.
[[nodiscard]] Status runWindowed(Service& service, const std::filesystem::path& dir,
                                 const std::string& entry);

// A message box with the error icon and the caption "Kelvane Podcasts". Without a display it
// shows nothing: the caller's line on standard error is then the only message.
void showError(std::string_view text);

}  // namespace kelvane

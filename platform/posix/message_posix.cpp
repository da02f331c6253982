#include <cstdio>
#include <iostream>
#include <string>

#include "platform/platform.h"

namespace kelvane::platform {

// Terminal form of the message box; the graphical dialog replaces it where a display exists.
int message(std::string_view title, std::string_view text, int flags) {
  std::cerr << title << ": " << text << '\n';
  if (flags != kMessageYesNoQuestion) return kMessageOk;
  std::cerr << "[s/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return kMessageNo;
  return (answer == "s" || answer == "S" || answer == "y" || answer == "Y") ? kMessageYes : kMessageNo;
}

}  // namespace kelvane::platform

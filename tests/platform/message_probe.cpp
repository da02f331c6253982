// Shows one message box (flags and text from the command line) and exits with the button
// code, so tests can drive the terminal form with their own environment and stdin.
#include <cstdlib>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) return 100;
  return kelvane::platform::message("Título", argv[2], std::atoi(argv[1]));
}

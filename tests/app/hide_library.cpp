// Preloaded into the application by start-up tests: loading a library whose name contains
// $KELVANE_HIDDEN_LIBRARY fails, as on a machine without it.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

extern "C" void* dlopen(const char* name, int flags) noexcept {
  using Open = void* (*)(const char*, int);
  static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
  const char* hidden = std::getenv("KELVANE_HIDDEN_LIBRARY");
  if (name != nullptr && hidden != nullptr && *hidden != '\0' && std::strstr(name, hidden) != nullptr) {
    return nullptr;
  }
  return next(name, flags);
}

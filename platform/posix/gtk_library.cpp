#include "platform/posix/gtk_library.h"

#include <dlfcn.h>

#include <optional>

namespace kelvane::platform::gtk_library {
namespace {

// Global, as a linked library would be: the modules GTK and WebKitGTK load themselves
// (input methods, GIO and GStreamer plug-ins) expect their symbols in the global scope.
void* open(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_GLOBAL); }

template <class Function>
bool find(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  return out != nullptr;
}

}  // namespace

#define KELVANE_LIBRARY_FIND(name) found = find(library, #name, table.name) && found;

const Gtk* gtk() {
  static const std::optional<Gtk> loaded = []() -> std::optional<Gtk> {
    void* library = open("libgtk-3.so.0");
    if (library == nullptr) return std::nullopt;
    Gtk table;
    bool found = true;
    KELVANE_GTK_FUNCTIONS(KELVANE_LIBRARY_FIND)
    if (!found) return std::nullopt;
    return table;
  }();
  return loaded ? &*loaded : nullptr;
}

const WebKit* webKit() {
  static const std::optional<WebKit> loaded = []() -> std::optional<WebKit> {
    void* library = open("libwebkit2gtk-4.1.so.0");
    if (library == nullptr) return std::nullopt;
    WebKit table;
    bool found = true;
    KELVANE_WEBKIT_FUNCTIONS(KELVANE_LIBRARY_FIND)
    if (!found) return std::nullopt;
    return table;
  }();
  return loaded ? &*loaded : nullptr;
}

#undef KELVANE_LIBRARY_FIND

}  // namespace kelvane::platform::gtk_library

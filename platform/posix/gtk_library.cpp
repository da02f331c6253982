#include "platform/posix/gtk_library.h"

#include <dlfcn.h>

#include <optional>

namespace kelvane::platform::gtk_library {
namespace {

template <class Function>
bool find(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  return out != nullptr;
}

#define KELVANE_LIBRARY_FIND(name) found = find(library, #name, table.name) && found;
bool fill(void* library, Gtk& table) {
  bool found = true;
  KELVANE_GTK_FUNCTIONS(KELVANE_LIBRARY_FIND)
  return found;
}
bool fill(void* library, WebKit& table) {
  bool found = true;
  KELVANE_WEBKIT_FUNCTIONS(KELVANE_LIBRARY_FIND)
  return found;
}
#undef KELVANE_LIBRARY_FIND

// The table of `soname`, or nullopt when it cannot be loaded or lacks a function. Global, as
// a linked library would be: the modules GTK and WebKitGTK load themselves (input methods,
// GIO and GStreamer plug-ins) expect their symbols in the global scope.
template <class Table>
std::optional<Table> load(const char* soname) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) return std::nullopt;
  Table table;
  if (!fill(library, table)) return std::nullopt;
  return table;
}

}  // namespace

const Gtk* gtk() {
  static const std::optional<Gtk> loaded = load<Gtk>("libgtk-3.so.0");
  return loaded ? &*loaded : nullptr;
}

const WebKit* webKit() {
  static const std::optional<WebKit> loaded = load<WebKit>("libwebkit2gtk-4.1.so.0");
  return loaded ? &*loaded : nullptr;
}

}  // namespace kelvane::platform::gtk_library

// The window on Linux: GTK 3 with a WebKitGTK 4.1 web view. Everything here runs on the
// thread that called openWindow; `done` is polled from the GTK main loop, which is how a
// request from another thread reaches it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/window.h"

namespace kelvane::platform {
namespace {

constexpr char kNoDisplay[] =
    "Não foi encontrado nenhum ecrã para abrir a janela. Inicia a Kelvane Podcasts numa sessão "
    "gráfica.";
constexpr char kWebViewMissing[] =
    "O WebKitGTK é necessário. Instala o pacote WebKitGTK (libwebkit2gtk-4.1) da tua "
    "distribuição; não é preciso abrir outro navegador.";

struct Watch {
  const DoneSignal* done;
  bool fired = false;
};

gboolean checkDone(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (!watch->done->isSet()) return G_SOURCE_CONTINUE;
  watch->fired = true;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void setIcon(GtkWindow* window, std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

Status openWindow(const WindowOptions& options, const DoneSignal& done) {
  // GTK's start fails only when no display can be opened; WebKitGTK itself is linked in.
  if (!gtk_init_check(nullptr, nullptr)) return internal(kNoDisplay);

  const std::string data = (options.webDataFolder / "data").string();
  const std::string cache = (options.webDataFolder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The player starts audio on the user's click; the default policy would refuse it.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "website-policies", policies, nullptr));
  if (!view) {
    g_object_unref(policies);
    g_object_unref(context);
    g_object_unref(manager);
    return internal(kWebViewMissing);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  setIcon(GTK_WINDOW(window), options.iconPNG);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());

  Watch watch{&done};
  const guint watcher = g_timeout_add(50, checkDone, &watch);
  gtk_main();

  if (!watch.fired) g_source_remove(watcher);
  if (window) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
    gtk_widget_destroy(window);
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_object_unref(policies);
  g_object_unref(context);
  g_object_unref(manager);
  return {};
}

}  // namespace kelvane::platform

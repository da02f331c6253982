// The window on Linux: GTK 3 with a WebKitGTK 4.1 web view. Everything here runs on the
// thread that called openWindow; `done` is polled from the GTK main loop, which is how a
// request from another thread reaches it. The window stays on the service's own pages: a
// link to an https address that the user clicks opens in the user's browser through the
// desktop, and every other navigation elsewhere, every new window and every download from
// elsewhere is refused.
#include "platform/posix/gtk_library.h"

#include <string>

#include "platform/window.h"

namespace kelvane::platform {
namespace {

using gtk_library::Gtk;
using gtk_library::WebKit;

constexpr char kNoDisplay[] =
    "Não foi encontrado nenhum ecrã para abrir a janela. Inicia a Kelvane Podcasts numa sessão "
    "gráfica.";
constexpr char kWebViewMissing[] =
    "O WebKitGTK é necessário. Instala o pacote WebKitGTK (libwebkit2gtk-4.1) da tua "
    "distribuição; não é preciso abrir outro navegador.";

// The scheme, host and port of an address ("http://127.0.0.1:5000"); empty when it has none.
std::string originOf(const char* uri) {
  if (!uri) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    origin = std::string(scheme) + "://" + host;
    if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

bool isHTTPS(const char* uri) {
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  const bool ok = g_ascii_strcasecmp(g_uri_get_scheme(parsed), "https") == 0 && host && *host &&
                  !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return ok;
}

struct Policy {
  std::string origin;  // the service's pages: the only ones shown in the window
  GtkWindow* window = nullptr;
};

// Opens an https address in the user's browser through the desktop (the portal where the
// application runs sandboxed).
void openOutside(GtkWindow* window, const char* uri) {
  const Gtk& gtk = *gtk_library::gtk();
  GError* error = nullptr;
  if (!gtk.gtk_show_uri_on_window(window, uri, GDK_CURRENT_TIME, &error)) g_clear_error(&error);
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer data) {
  const WebKit& webkit = *gtk_library::webKit();
  const auto* policy = static_cast<const Policy*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // What the web view cannot show becomes a download: only the service's own (the OPML
    // export) may.
    if (!webkit.webkit_response_policy_decision_is_mime_type_supported(response)) {
      WebKitURIRequest* request = webkit.webkit_response_policy_decision_get_request(response);
      if (originOf(webkit.webkit_uri_request_get_uri(request)) != policy->origin) {
        webkit.webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit.webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit.webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri =
      webkit.webkit_uri_request_get_uri(webkit.webkit_navigation_action_get_request(action));
  const bool ownPage = originOf(uri) == policy->origin;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ownPage)
    return FALSE;  // the default: go
  // Elsewhere: a link the user clicked to an https address opens outside; nothing else goes.
  if (!ownPage && isHTTPS(uri) && webkit.webkit_navigation_action_is_user_gesture(action) &&
      webkit.webkit_navigation_action_get_navigation_type(action) ==
          WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    openOutside(policy->window, uri);
  }
  webkit.webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open and links to new windows: the window never opens another.
GtkWidget* refuseNewWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void refuseForeignDownload(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const WebKit& webkit = *gtk_library::webKit();
  const auto* policy = static_cast<const Policy*>(data);
  WebKitURIRequest* request = webkit.webkit_download_get_request(download);
  if (originOf(webkit.webkit_uri_request_get_uri(request)) != policy->origin) {
    webkit.webkit_download_cancel(download);
  }
}

struct Watch {
  const DoneSignal* done;
  bool fired = false;
};

gboolean checkDone(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (!watch->done->isSet()) return G_SOURCE_CONTINUE;
  watch->fired = true;
  const Gtk& gtk = *gtk_library::gtk();
  gtk.gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void setIcon(GtkWindow* window, std::string_view png) {
  const Gtk& gtk = *gtk_library::gtk();
  if (png.empty()) return;
  GdkPixbufLoader* loader = gtk.gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gtk.gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                  nullptr) &&
      gtk.gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gtk.gdk_pixbuf_loader_get_pixbuf(loader))
      gtk.gtk_window_set_icon(window, icon);
  } else {
    gtk.gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

Status openWindow(const WindowOptions& options, const DoneSignal& done) {
  // The package that brings WebKitGTK brings GTK too: either missing gets the same sentence.
  if (gtk_library::gtk() == nullptr || gtk_library::webKit() == nullptr) {
    return internal(kWebViewMissing);
  }
  const Gtk& gtk = *gtk_library::gtk();
  const WebKit& webkit = *gtk_library::webKit();
  if (!gtk.gtk_init_check(nullptr, nullptr)) return internal(kNoDisplay);

  const std::string data = (options.webDataFolder / "data").string();
  const std::string cache = (options.webDataFolder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit.webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit.webkit_web_context_new_with_website_data_manager(manager);
  // The player starts audio on the user's click; the default policy would refuse it.
  WebKitWebsitePolicies* policies =
      webkit.webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(webkit.webkit_web_view_get_type(), "web-context",
                                            context, "website-policies", policies, nullptr));
  if (!view) {
    g_object_unref(policies);
    g_object_unref(context);
    g_object_unref(manager);
    return internal(kWebViewMissing);
  }
  WebKitSettings* settings = webkit.webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit.webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit.webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  Policy policy{originOf(options.url.c_str())};
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), &policy);
  g_signal_connect(view, "create", G_CALLBACK(refuseNewWindow), nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(refuseForeignDownload), &policy);

  GtkWidget* window = gtk.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  gtk.gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk.gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk.gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  setIcon(GTK_WINDOW(window), options.iconPNG);
  policy.window = GTK_WINDOW(window);
  gtk.gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk.gtk_main_quit), nullptr);
  gtk.gtk_widget_show_all(window);
  gtk.gtk_widget_grab_focus(view);
  webkit.webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());

  Watch watch{&done};
  const guint watcher = g_timeout_add(50, checkDone, &watch);
  gtk.gtk_main();

  if (!watch.fired) g_source_remove(watcher);
  g_signal_handlers_disconnect_by_data(context, &policy);
  if (window) {
    g_signal_handlers_disconnect_by_data(view, &policy);
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(gtk.gtk_main_quit),
                                         nullptr);
    gtk.gtk_widget_destroy(window);
  }
  while (gtk.gtk_events_pending()) gtk.gtk_main_iteration_do(FALSE);
  g_object_unref(policies);
  g_object_unref(context);
  g_object_unref(manager);
  return {};
}

}  // namespace kelvane::platform

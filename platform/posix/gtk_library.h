// GTK 3 and WebKitGTK 4.1, loaded from the system when first needed rather than linked:
// the service alone (and the setup program without a display) never maps their ~150
// libraries, and a machine without them still runs the service and gets a sentence
// instead of a failed start, as the Windows window does with the WebView2 runtime. Each
// table lists the functions this program calls; a library that lacks one counts as absent.
// Loaded once and never unloaded; the tables are safe to read from any thread, the
// functions keep GTK's own rule (the thread that initialised it). Internal to
// platform/posix/.
#pragma once

// The casts (GTK_WINDOW(w) and the like) become plain casts: checked ones would call each
// class's type function, which is in the loaded library, not in this program.
#ifdef __G_TYPE_H__
#error "platform/posix/gtk_library.h goes before any GLib header"
#endif
#define G_DISABLE_CAST_CHECKS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kelvane::platform::gtk_library {

#define KELVANE_GTK_FUNCTIONS(X)                                                              \
  X(gtk_init_check) X(gtk_main) X(gtk_main_quit) X(gtk_events_pending) X(gtk_main_iteration)  \
  X(gtk_main_iteration_do) X(gtk_show_uri_on_window) X(gtk_widget_show_all)                    \
  X(gtk_widget_grab_focus) X(gtk_widget_destroy) X(gtk_widget_set_valign) X(gtk_window_new)    \
  X(gtk_window_set_title) X(gtk_window_set_default_size) X(gtk_window_set_position)            \
  X(gtk_window_set_icon) X(gtk_window_set_modal) X(gtk_window_set_resizable)                   \
  X(gtk_window_set_keep_above) X(gtk_container_add) X(gtk_container_set_border_width)          \
  X(gtk_box_new) X(gtk_box_pack_start) X(gtk_image_new_from_icon_name) X(gtk_label_new)        \
  X(gtk_label_set_line_wrap) X(gtk_label_set_max_width_chars) X(gtk_label_set_xalign)          \
  X(gtk_dialog_new) X(gtk_dialog_get_content_area) X(gtk_dialog_add_button)                    \
  X(gtk_dialog_add_buttons) X(gtk_dialog_set_default_response) X(gtk_dialog_run)               \
  X(gdk_pixbuf_loader_new_with_type) X(gdk_pixbuf_loader_write) X(gdk_pixbuf_loader_close)     \
  X(gdk_pixbuf_loader_get_pixbuf)

#define KELVANE_WEBKIT_FUNCTIONS(X)                                                           \
  X(webkit_web_view_get_type) X(webkit_web_view_get_settings) X(webkit_web_view_load_uri)      \
  X(webkit_website_data_manager_new) X(webkit_web_context_new_with_website_data_manager)       \
  X(webkit_website_policies_new_with_policies) X(webkit_settings_set_enable_developer_extras)  \
  X(webkit_settings_set_javascript_can_open_windows_automatically)                             \
  X(webkit_response_policy_decision_is_mime_type_supported)                                    \
  X(webkit_response_policy_decision_get_request) X(webkit_uri_request_get_uri)                 \
  X(webkit_policy_decision_ignore) X(webkit_policy_decision_download)                          \
  X(webkit_navigation_policy_decision_get_navigation_action)                                   \
  X(webkit_navigation_action_get_request) X(webkit_navigation_action_is_user_gesture)          \
  X(webkit_navigation_action_get_navigation_type) X(webkit_download_get_request)               \
  X(webkit_download_cancel)

#define KELVANE_LIBRARY_FIELD(name) decltype(&::name) name = nullptr;
struct Gtk {
  KELVANE_GTK_FUNCTIONS(KELVANE_LIBRARY_FIELD)
};
struct WebKit {
  KELVANE_WEBKIT_FUNCTIONS(KELVANE_LIBRARY_FIELD)
};
#undef KELVANE_LIBRARY_FIELD

// GTK (libgtk-3.so.0 with GDK and GdkPixbuf), or null when it cannot be loaded.
[[nodiscard]] const Gtk* gtk();
// WebKitGTK (libwebkit2gtk-4.1.so.0), or null when it cannot be loaded.
[[nodiscard]] const WebKit* webKit();

}  // namespace kelvane::platform::gtk_library

// The Linux message box: a GTK dialog with the buttons and icon that the Win32 flags name,
// or, without a display or without GTK, the text on the terminal with the question read
// from stdin.
#include "platform/posix/gtk_library.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/platform.h"

namespace kelvane::platform {
namespace {

constexpr int kButtonMask = 0x0f;
constexpr int kIconMask = 0xf0;
constexpr int kYesNo = 4;
constexpr int kIconError = 16;
constexpr int kIconQuestion = 32;
constexpr int kIconWarning = 48;
constexpr int kIconInformation = 64;

bool yesNo(int flags) { return (flags & kButtonMask) == kYesNo; }

const char* iconName(int flags) {
  switch (flags & kIconMask) {
    case kIconError:
      return "dialog-error";
    case kIconQuestion:
      return "dialog-question";
    case kIconWarning:
      return "dialog-warning";
    case kIconInformation:
      return "dialog-information";
    default:
      return nullptr;
  }
}

bool displayAvailable() {
  // gtk_init_check opens the display once; later calls return the same answer. Without GTK
  // on the machine the messages go to the terminal.
  static const bool available = [] {
    const gtk_library::Gtk* gtk = gtk_library::gtk();
    return gtk != nullptr && gtk->gtk_init_check(nullptr, nullptr);
  }();
  return available;
}

int dialogMessage(std::string_view title, std::string_view text, int flags) {
  const gtk_library::Gtk& gtk = *gtk_library::gtk();
  GtkWidget* dialog = gtk.gtk_dialog_new();
  gtk.gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk.gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk.gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk.gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk.gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

  GtkWidget* row = gtk.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk.gtk_container_set_border_width(GTK_CONTAINER(row), 12);
  // GTK 3 dialogs draw no icon by themselves.
  if (const char* icon = iconName(flags)) {
    GtkWidget* image = gtk.gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk.gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk.gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
  }
  GtkWidget* label = gtk.gtk_label_new(std::string(text).c_str());
  gtk.gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk.gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk.gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk.gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  gtk.gtk_box_pack_start(GTK_BOX(gtk.gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE,
                         TRUE, 0);

  // As with MessageBoxW, the first button (Yes, or the only OK) is the default.
  if (yesNo(flags)) {
    gtk.gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Sim", GTK_RESPONSE_YES, "_Não",
                               GTK_RESPONSE_NO, nullptr);
    gtk.gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  } else {
    gtk.gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk.gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  gtk.gtk_widget_show_all(dialog);
  const int response = gtk.gtk_dialog_run(GTK_DIALOG(dialog));
  gtk.gtk_widget_destroy(dialog);
  // Let the dialog vanish from the screen before the caller carries on.
  while (gtk.gtk_events_pending()) gtk.gtk_main_iteration();

  if (response == GTK_RESPONSE_YES) return kMessageYes;
  // A Yes/No box closed another way counts as No; an OK box can only say OK.
  return yesNo(flags) ? kMessageNo : kMessageOk;
}

int terminalMessage(std::string_view title, std::string_view text, int flags) {
  std::cerr << title << ": " << text << '\n';
  if (!yesNo(flags)) return kMessageOk;
  std::cerr << "[S/n] " << std::flush;
  std::string answer;
  // No answer at all (end of input) is never taken as consent.
  if (!std::getline(std::cin, answer)) return kMessageNo;
  if (answer.empty() || answer == "s" || answer == "S" || answer == "sim" || answer == "Sim" ||
      answer == "y" || answer == "Y") {
    return kMessageYes;
  }
  return kMessageNo;
}

}  // namespace

bool messageOnTerminal() { return !displayAvailable(); }

int message(std::string_view title, std::string_view text, int flags) {
  if (displayAvailable()) return dialogMessage(title, text, flags);
  return terminalMessage(title, text, flags);
}

}  // namespace kelvane::platform

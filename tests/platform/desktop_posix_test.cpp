// The Linux side of the desktop operations, against real files, processes and (when a
// display exists) real GTK dialogs.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/test_files.h"
#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Pango's font thread leaves fontconfig's process-lifetime caches behind.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace kelvane::platform {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Keeps only the permission bits. A failed stat gives 0, so a missing file fails the mode checks
// instead of stopping the test.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// XDG_DATA_HOME pointed at a fresh folder for the test's lifetime.
class DataHome {
 public:
  // The folder member is built before this body runs, so its path is ready. The variable belongs
  // to the whole process, so two of these must not overlap.
  DataHome() { ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }
  // Runs before dir_ is destroyed, so the variable does not outlive the folder it names.
  ~DataHome() { ::unsetenv("XDG_DATA_HOME"); }
  fs::path applications() const { return dir_.path() / "applications"; }
  const fs::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST(Hidden, ArgumentVectorExitCodesAndMissingPrograms) {
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> args;
    std::string error;  // a part of the expected error; empty means success
  };
  // In the last case the second "sh" becomes $0 and the text after it $1. The inner script
  // compares it in single quotes, where $HOME stays literal, and $# = 1 shows that the blanks did
  // not split it.
  const Case cases[] = {
      {"success", "true", {}, ""},
      {"non-zero exit is an error", "sh", {"-c", "exit 3"}, "exit status 3"},
      {"missing program", "kelvane-no-such-program", {}, "No such file"},
      {"arguments arrive unchanged, never through a shell",
       "sh",
       {"-c", "test \"$1\" = 'a \"b\" $HOME ç;' && test $# = 1", "sh", "a \"b\" $HOME ç;"},
       ""},
  };
  for (const auto& c : cases) {
    const auto st = hidden(c.program, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().message;
    } else {
      // Must be an ASSERT: the next line reads error(), which is there only after a failure.
      ASSERT_FALSE(st) << c.label;
      EXPECT_NE(st.error().message.find(c.error), std::string::npos)
          << c.label << ": " << st.error().message;
    }
  }
}

TEST(StartProcess, RunsInTheWorkingFolderWithoutWaiting) {
  TempDir dir;
  // The blank in the name would break a start that split the path into words.
  const fs::path script = dir.path() / "prog ram";
  // The output name is relative, so where the file turns up depends on the working folder, and pwd
  // records that folder as well.
  ASSERT_TRUE(writeProgramFile(script, "#!/bin/sh\npwd > started.txt\n"));
  ASSERT_TRUE(startProcess(script, dir.path()));
  const fs::path out = dir.path() / "started.txt";
  // The start does not wait for the script, so the test polls: 200 rounds of 25 ms, about 5
  // seconds at most.
  for (int i = 0; i < 200 && testing::readFile(out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(testing::readFile(out), dir.path().string() + "\n");
  // A program that cannot be started must be reported to the caller, even though nobody waits for
  // the process.
  EXPECT_FALSE(startProcess(dir.path() / "absent", dir.path()));
}

TEST(Files, TempFileRemoveRenameAndProgramCopies) {
  TempDir dir;
  auto temp = createTempFile(dir.path(), ".install-", "");
  ASSERT_TRUE(temp);
  EXPECT_TRUE(temp->path.filename().string().starts_with(".install-"));
  EXPECT_EQ(temp->path.parent_path(), dir.path());
  // The explicit length 3 carries the NUL in the middle; a plain C string would end after "a".
  ASSERT_TRUE(temp->file->write(std::string("a\0b", 3)));
  ASSERT_TRUE(temp->file->flush());
  ASSERT_TRUE(temp->file->close());
  EXPECT_FALSE(temp->file->close()) << "a second close is an error, not a double close";
  EXPECT_EQ(testing::readFile(temp->path), std::string("a\0b", 3));
  EXPECT_EQ(modeOf(temp->path), 0755u) << "the installed program must be runnable";

  const fs::path app = dir.path() / "app";
  ASSERT_TRUE(renameFile(temp->path, app));
  EXPECT_TRUE(fileExists(app));
  EXPECT_FALSE(fileExists(temp->path));
  EXPECT_EQ(*readFile(app), std::string("a\0b", 3));

  ASSERT_TRUE(removeFile(app));
  // Removing a missing file is an error here, with a kind of its own so that callers can tell it
  // from other failures.
  const auto again = removeFile(app);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::notFound);
  EXPECT_FALSE(readFile(app));

  // A copy over an existing owner-only file becomes runnable too.
  const fs::path copy = dir.path() / "setup";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the next
  // step. It is longer than "new", so a leftover tail would show.
  std::ofstream(copy) << "old longer content";
  ::chmod(copy.c_str(), 0600);
  ASSERT_TRUE(writeProgramFile(copy, "new"));
  EXPECT_EQ(testing::readFile(copy), "new");
  // 0600 becomes 0700: the owner gains execution, but group and others still get nothing, unlike
  // the 0755 of a fresh temporary file.
  EXPECT_EQ(modeOf(copy), 0700u);

  // A program that is running can be replaced (Linux refuses to open it for writing).
  const fs::path running = dir.path() / "running";
  // A copy of a real binary, because for a script the running image would be the interpreter and
  // not this file.
  ASSERT_TRUE(writeProgramFile(running, testing::readFile("/bin/sleep")));
  // The child only replaces itself with the copy. If that fails, _exit leaves at once without
  // running the test program's exit handlers a second time.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(running.c_str(), "sleep", "5", nullptr);
    ::_exit(127);
  }
  // After fork the child still carries the test's process name; it changes to "running" once exec
  // has succeeded. Replacing the file before that would not exercise the busy case. The wait ends
  // after about 1 second, well within the 5 seconds of sleep.
  for (int i = 0; i < 200 && testing::readFile("/proc/" + std::to_string(pid) + "/comm") != "running\n";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An EXPECT, so that a failure still reaches the lines that kill and reap the child.
  EXPECT_TRUE(writeProgramFile(running, "replacement"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(testing::readFile(running), "replacement");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.insert(e.path().filename().string());
  // The first temporary file was renamed to "app" and then removed, so only the two program copies
  // may remain.
  EXPECT_EQ(left, (std::set<std::string>{"running", "setup"})) << "no temporaries left";

  EXPECT_EQ(*executablePath(), fs::read_symlink("/proc/self/exe"));
}

TEST(Shortcut, DesktopEntryStartsTheApplicationWhateverItsPath) {
  DataHome home;
  // Quotes, dollar signs, backticks and backslashes are special inside a quoted Exec value, so
  // each needs escaping there; the blanks and the accent check the rest of the path handling.
  const fs::path folder = home.root() / "Programs" / "Kelvane \"Podcasts\" $HOME `x` \\ Zé";
  const fs::path app = folder / "kelvane-podcasts";
  fs::create_directories(folder);
  // The marker lies outside the oddly named folder, so its path can stand in plain single quotes
  // in the script.
  const fs::path marker = home.root() / "ran.txt";
  ASSERT_TRUE(writeProgramFile(app, "#!/bin/sh\npwd > '" + marker.string() + "'\n"));

  ASSERT_TRUE(shortcut(app, false));
  const fs::path entry = home.applications() / "kelvane-podcasts.desktop";
  ASSERT_TRUE(fs::exists(entry));
  // Start it the way a desktop does: GLib reads the entry, unquotes Exec and runs it in Path.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << testing::readFile(entry);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Kelvane Podcasts");
  GError* error = nullptr;
  // Success means only that the process was started, so the marker has to be polled for
  // afterwards.
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
      << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(info);
  for (int i = 0; i < 200 && testing::readFile(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The script prints its working folder, so this checks the entry's Path as well as its Exec.
  EXPECT_EQ(testing::readFile(marker), folder.string() + "\n") << testing::readFile(entry);

  // A percent sign would be read as a field code unless doubled.
  ASSERT_TRUE(shortcut(home.root() / "100%", false));
  // Only the text of the entry is checked; no program called "100%" is created. The search
  // includes the closing quote and the line end, so nothing may follow the path.
  EXPECT_NE(testing::readFile(entry).find("\"" + home.root().string() + "/100%%\"\n"), std::string::npos)
      << testing::readFile(entry);

  ASSERT_TRUE(shortcut(app, true));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(shortcut(app, true)) << "removing an absent entry succeeds";
}

// Starts the entry as a desktop does and waits for the program to write its folder.
std::string launchAndWait(const fs::path& entry, const fs::path& marker) {
  // Failures come back as text in parentheses. That cannot equal an expected folder path, so the
  // caller's comparison fails and prints the reason.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "(entry not read)";
  GError* error = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  // Copies the message before the error that owns it is freed.
  std::string failure = error ? error->message : "";
  if (error) g_error_free(error);
  g_object_unref(info);
  if (!launched) return "(not launched: " + failure + ")";
  for (int i = 0; i < 200 && testing::readFile(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return testing::readFile(marker);
}

// Install folders with percent signs, alone or next to what looks like field codes.
TEST(Shortcut, PercentSignsInThePathStillLaunch) {
  DataHome home;
  // Covers a lone percent at the end, a pair that is already doubled, and percent signs mixed with
  // the characters that need escaping.
  for (const char* name : {"100%", "a%f b%%U", "%u% \"$x\" `y` \\ =z"}) {
    const fs::path folder = home.root() / name;
    fs::create_directories(folder);
    // The name is hashed because its quotes and backticks would be awkward in the script. Each
    // round gets a marker of its own, so output from an earlier round cannot pass for this one.
    const fs::path marker = home.root() / (std::string("ran-") + std::to_string(std::hash<std::string>{}(name)));
    const fs::path app = folder / "kelvane-podcasts";
    ASSERT_TRUE(writeProgramFile(app, "#!/bin/sh\npwd > '" + marker.string() + "'\n"));
    ASSERT_TRUE(shortcut(app, false));
    // Each round writes the same entry file, so this also checks that a new shortcut replaces the
    // old one.
    EXPECT_EQ(launchAndWait(home.applications() / "kelvane-podcasts.desktop", marker),
              folder.string() + "\n")
        << name << "\n" << testing::readFile(home.applications() / "kelvane-podcasts.desktop");
  }
}

// The entry names the icon it installs, and GTK's icon theme finds it there (the way a
// desktop's menu looks it up); removal takes the icon too.
TEST(Shortcut, MenuEntryIconFoundByTheIconTheme) {
  DataHome home;
  const std::string png = testing::readFile(KELVANE_LOGO_PNG);
  ASSERT_FALSE(png.empty());
  // A view into png's bytes, not a copy, so png must stay alive and unchanged while icon is used.
  const std::span<const unsigned char> icon(reinterpret_cast<const unsigned char*>(png.data()),
                                            png.size());
  const fs::path app = home.root() / "Programs" / "kelvane-podcasts";
  fs::create_directories(app.parent_path());
  ASSERT_TRUE(writeProgramFile(app, "#!/bin/sh\n"));
  ASSERT_TRUE(shortcut(app, false, icon));
  const fs::path entry = home.applications() / "kelvane-podcasts.desktop";
  const fs::path installed = home.root() / "icons/hicolor/256x256/apps/kelvane-podcasts.png";
  EXPECT_EQ(testing::readFile(installed), png);

  // Loads the entry afresh and returns the file the theme picks, or a text in parentheses naming
  // the step that failed.
  const auto lookup = [&]() -> std::string {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return "(no entry)";
    // The icon belongs to info and is not released separately, so info must stay alive until the
    // lookup is done.
    GIcon* gicon = g_app_info_get_icon(G_APP_INFO(info));
    std::string found = "(no icon in the entry)";
    if (gicon != nullptr) {
      // A separate theme object, so changing the search path leaves GTK's default theme alone.
      GtkIconTheme* theme = gtk_icon_theme_new();
      // The user's folder first, then the system's, where hicolor describes its folders.
      const std::string user = (home.root() / "icons").string();
      const gchar* path[] = {user.c_str(), "/usr/share/icons", nullptr};
      gtk_icon_theme_set_search_path(theme, path, 2);
      // Asks for 48 pixels although the installed file is in the 256x256 folder: the theme falls
      // back to another size when the exact one is absent.
      GtkIconInfo* hit = gtk_icon_theme_lookup_by_gicon(theme, gicon, 48, GtkIconLookupFlags{});
      // The file name belongs to hit, so it is copied into found before hit is released.
      found = hit != nullptr ? gtk_icon_info_get_filename(hit) : "(not found by the theme)";
      if (hit != nullptr) g_object_unref(hit);
      g_object_unref(theme);
    }
    g_object_unref(info);
    return found;
  };
  EXPECT_EQ(lookup(), installed.string()) << testing::readFile(entry);

  // Without an icon given, the entry names none.
  ASSERT_TRUE(shortcut(app, false));
  EXPECT_EQ(testing::readFile(entry).find("Icon="), std::string::npos);
  // Installs the icon again so that the removal has both files to delete.
  ASSERT_TRUE(shortcut(app, false, icon));
  ASSERT_TRUE(shortcut(app, true));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(entry));
}

TEST(Registration, SixValuesInAKeyFileBesideTheEntry) {
  DataHome home;
  const std::string uninstall = "\"/home/zé/Kelvane Podcasts/kelvane-podcasts-setup\" --uninstall";
  ASSERT_TRUE(writeUninstallValue("DisplayName", "Kelvane Podcasts"));
  ASSERT_TRUE(writeUninstallValue("UninstallString", "first"));
  ASSERT_TRUE(writeUninstallValue("UninstallString", uninstall));
  const fs::path file = home.applications() / "kelvane-podcasts.uninstall";
  GKeyFile* keys = g_key_file_new();
  // GLib parses the file independently of the code under test, so the escaping must be valid for a
  // standard key file reader.
  ASSERT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr));
  gsize count = 0;
  g_strfreev(g_key_file_get_keys(keys, "Uninstall", &count, nullptr));
  // Three writes but two names: the second UninstallString must replace "first" and leave
  // DisplayName in place.
  EXPECT_EQ(count, 2u) << "rewriting a value replaces it";
  gchar* value = g_key_file_get_string(keys, "Uninstall", "UninstallString", nullptr);
  EXPECT_EQ(std::string(value), uninstall) << "double quotes kept intact";
  g_free(value);
  g_key_file_free(keys);
  EXPECT_EQ(fs::directory_iterator(home.applications())->path(), file) << "no temporaries left";

  ASSERT_TRUE(deleteUninstallEntry());
  EXPECT_FALSE(fs::exists(file));
  // The file is already gone, and deleting it again still succeeds.
  EXPECT_TRUE(deleteUninstallEntry());
}

// Runs the probe without a display, `input` on its stdin; returns its exit code and stderr.
std::pair<int, std::string> terminalMessage(int flags, const std::string& input) {
  // One pipe feeds the child's stdin and the other carries its stderr back. The display variables
  // are cleared after the fork, so the test's own environment keeps them.
  int in[2];
  int err[2];
  if (::pipe(in) != 0 || ::pipe(err) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(err[1], 2);
    ::close(in[1]);
    ::close(err[0]);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const std::string flagText = std::to_string(flags);
    ::execl(KELVANE_MESSAGE_PROBE, KELVANE_MESSAGE_PROBE, flagText.c_str(), "Continuar?\nSim.",
            nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  // With empty input nothing is written, and closing the pipe gives the child end of file at once.
  // The inputs are a few bytes, so the write fits in the pipe before anyone reads it.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string text;
  char buffer[512];
  // Ends when the last write end closes, which is why the parent closed its own copy of err[1].
  // Reading before waitpid keeps a child with much output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1; a probe that could not be started gives 127.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(Message, TerminalWithoutDisplay) {
  struct Case {
    const char* label;
    int flags;
    std::string input;
    int code;
  };
  // An empty line and no line at all differ: "\n" accepts the default Yes, while end of file
  // counts as No, so an unattended run does not agree by accident.
  const Case cases[] = {
      {"yes", kMessageYesNoQuestion, "s\n", kMessageYes},
      {"Enter takes the default button, Yes", kMessageYesNoQuestion, "\n", kMessageYes},
      {"no", kMessageYesNoQuestion, "n\n", kMessageNo},
      {"anything else is no", kMessageYesNoQuestion, "talvez\n", kMessageNo},
      {"end of input is no", kMessageYesNoQuestion, "", kMessageNo},
      {"information needs no answer", kMessageInformation, "", kMessageOk},
      {"error needs no answer", kMessageError, "", kMessageOk},
  };
  for (const auto& c : cases) {
    const auto [code, text] = terminalMessage(c.flags, c.input);
    EXPECT_EQ(code, c.code) << c.label;
    // Only the beginning is compared, so a prompt may follow the message.
    EXPECT_TRUE(text.starts_with("Título: Continuar?\nSim.\n")) << c.label << ": " << text;
  }
}

// What the test saw of the dialog, and how it answers it.
struct DialogProbe {
  // Set by the test before the dialog opens; the remaining members are filled in by answerDialog.
  int answer = GTK_RESPONSE_NONE;
  bool seen = false;
  std::string title, text, icon, yes, no, ok;
  int defaultResponse = GTK_RESPONSE_NONE;
};

// Walks the widget tree depth first. The first label with text wins, so later labels are ignored,
// while a later named icon would replace an earlier one.
void collect(GtkWidget* widget, DialogProbe& probe) {
  if (GTK_IS_IMAGE(widget)) {
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(widget), &name, nullptr);
    if (name) probe.icon = name;
  } else if (GTK_IS_LABEL(widget) && probe.text.empty()) {
    probe.text = gtk_label_get_text(GTK_LABEL(widget));
  } else if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), probe);
    // Frees only the list; the widgets still belong to their container.
    g_list_free(children);
  }
}

std::string buttonLabel(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  // An absent button gives an empty string, which lets the test check that a dialog does not offer
  // it.
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// Timer callback, run by the main loop while message() is blocked showing the dialog.
gboolean answerDialog(gpointer data) {
  auto& probe = *static_cast<DialogProbe*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    // Passes over toplevels that are not dialogs or are not visible.
    if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    GtkDialog* dialog = GTK_DIALOG(w->data);
    probe.seen = true;
    probe.title = gtk_window_get_title(GTK_WINDOW(dialog));
    collect(gtk_dialog_get_content_area(dialog), probe);
    probe.yes = buttonLabel(dialog, GTK_RESPONSE_YES);
    probe.no = buttonLabel(dialog, GTK_RESPONSE_NO);
    probe.ok = buttonLabel(dialog, GTK_RESPONSE_OK);
    if (GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(dialog))) {
      probe.defaultResponse = gtk_dialog_get_response_for_widget(dialog, def);
    }
    // Comes after all the readings, because the response lets message() go on and close the
    // dialog.
    gtk_dialog_response(dialog, probe.answer);
    g_list_free(windows);
    return G_SOURCE_REMOVE;
  }
  g_list_free(windows);
  // No dialog yet: the timer fires again after another interval.
  return G_SOURCE_CONTINUE;
}

TEST(Message, GtkDialogWithButtonsAndIcons) {
#if defined(__SANITIZE_ADDRESS__)
  // Fontconfig, D-Bus and GTK keep process-lifetime caches that the leak checker reports.
  __lsan::ScopedDisabler libraryCaches;
#endif
  // Unlike gtk_init, this returns false without a display instead of ending the program, so the
  // test can be skipped.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  struct Case {
    const char* label;
    int flags;
    int answer;
    int code;
    std::string icon;
  };
  // Closing the window sends GTK_RESPONSE_DELETE_EVENT, which must mean No for a question but
  // plain OK for an error.
  const Case cases[] = {
      {"question answered Yes", kMessageYesNoQuestion, GTK_RESPONSE_YES, kMessageYes,
       "dialog-question"},
      {"question answered No", kMessageYesNoQuestion, GTK_RESPONSE_NO, kMessageNo,
       "dialog-question"},
      {"question closed counts as No", kMessageYesNoQuestion, GTK_RESPONSE_DELETE_EVENT, kMessageNo,
       "dialog-question"},
      {"information", kMessageInformation, GTK_RESPONSE_OK, kMessageOk, "dialog-information"},
      {"error", kMessageError, GTK_RESPONSE_DELETE_EVENT, kMessageOk, "dialog-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DialogProbe probe;
    probe.answer = c.answer;
    // Must be set up first, since message() returns only once the dialog is answered. The callback
    // removes itself when it answers, so it no longer points at this round's probe afterwards.
    g_timeout_add(20, answerDialog, &probe);
    EXPECT_EQ(message("Kelvane Podcasts 1.0.2 \u2014 Teste", "Instalar?\n\nSim.", c.flags), c.code);
    ASSERT_TRUE(probe.seen);
    EXPECT_EQ(probe.title, "Kelvane Podcasts 1.0.2 \u2014 Teste");
    EXPECT_EQ(probe.text, "Instalar?\n\nSim.");
    EXPECT_EQ(probe.icon, c.icon);
    if (c.flags == kMessageYesNoQuestion) {
      // The underscore marks the keyboard mnemonic and is part of the label GTK returns.
      EXPECT_EQ(probe.yes, "_Sim");
      EXPECT_EQ(probe.no, "_Não");
      EXPECT_EQ(probe.ok, "");
      // Yes is the default button here too, matching what Enter does in the terminal.
      EXPECT_EQ(probe.defaultResponse, GTK_RESPONSE_YES);
    } else {
      EXPECT_EQ(probe.ok, "_OK");
      EXPECT_EQ(probe.yes, "");
      EXPECT_EQ(probe.defaultResponse, GTK_RESPONSE_OK);
    }
  }
}

}  // namespace
}  // namespace kelvane::platform

// Desktop services on a Linux desktop: GTK message dialogs and a plain text window, the
// freedesktop trash (GIO), the default application for a URI (then xdg-open), and application
// instances found through /proc.
#include "Desktop.h"

#include "TDCore/AppBundle.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace td {

namespace {

namespace fs = std::filesystem;

// The program a bundle runs: Contents/MacOS/ + CFBundleExecutable, or the bundle's name without ".app".
fs::path bundleExecutable(const AppBundle& bundle) {
  // For /opt/Foo.app without the key, the stem "Foo" gives the executable folder plus "Foo".
  std::string name = bundle.infoString("CFBundleExecutable").value_or(bundle.path().stem().string());
  return bundle.executableFolder() / name;
}

// The one state kept between calls is the text window, which showText makes once and reuses; the
// other methods work from their arguments alone.
class GtkDesktop final : public Desktop {
 public:
  // Blocks until the user answers and returns the index of the chosen button, or -1 when the
  // dialog was closed without one.
  int alert(const std::string& message, const std::string& informative,
            const std::vector<std::string>& buttons) override {
    // The text goes in through "%s" so that a percent sign in it is not read as a format
    // directive.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                               "%s", message.c_str());
    if (!informative.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tarn Desktop Agent");
    std::vector<std::string> labels = buttons.empty() ? std::vector<std::string>{"OK"} : buttons;
    // Each button's response id is its index. GTK's own responses, such as closing the window, are
    // negative, so the range check at the end turns them into -1.
    for (size_t i = 0; i < labels.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), labels[i].c_str(), int(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(dialog));
    // This spins a nested main loop: timers, idle handlers and other sources keep running, and may
    // call back into the program, while the alert is open.
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // Handling the pending events after the destroy lets the dialog leave the screen even if the
    // caller goes on to block the main loop.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return response >= 0 && response < int(labels.size()) ? response : -1;
  }

  void trash(const fs::path& item) override {
    GFile* file = g_file_new_for_path(item.c_str());
    GError* error = nullptr;
    bool ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (!ok) {
      // The message is copied before the GError that holds it is freed.
      std::string message = error ? error->message : "can't move to the trash";
      if (error) g_error_free(error);
      throw std::runtime_error(message);
    }
  }

  // Finds instances by their executable's place in a bundle, /X.app/Contents/MacOS/name, and then
  // by the bundle's identifier. This process is left out.
  std::vector<int> runningApplications(const std::string& bundleID) override {
    std::vector<int> pids;
    std::error_code ec;
    // With ec, a /proc that cannot be opened gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Process folders are all digits; this passes over entries such as "self" and "meminfo" and
      // keeps stoi from seeing them.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      int pid = std::stoi(name);
      if (pid == getpid()) continue;
      std::error_code linkError;
      // The link cannot be read for a process that has just ended or, as a rule, for another
      // user's; such processes are skipped.
      fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
      if (linkError) continue;
      // /opt/Foo.app/Contents/MacOS/Foo gives macos = /opt/Foo.app/Contents/MacOS and contents =
      // /opt/Foo.app/Contents, whose parent is the bundle.
      fs::path macos = exe.parent_path(), contents = macos.parent_path();
      if (macos.filename() != "MacOS" || contents.filename() != "Contents") continue;
      AppBundle bundle(contents.parent_path());
      if (bundle.identifier().value_or("") != bundleID) continue;
      if (bundleExecutable(bundle).filename() != exe.filename()) continue;  // a helper such as tdhost
      pids.push_back(pid);
    }
    return pids;
  }

  // SIGTERM is a request: the call returns at once, and the process may take a while to exit.
  void terminate(int pid) override { ::kill(pid, SIGTERM); }

  void openApplication(const fs::path& bundle, std::function<void(std::optional<std::string>)> done) override {
    fs::path exe = bundleExecutable(AppBundle(bundle));
    gchar* argv[] = {const_cast<gchar*>(exe.c_str()), nullptr};
    GError* error = nullptr;
    // Without DO_NOT_REAP_CHILD GLib detaches the new instance: it outlives this process.
    bool ok = g_spawn_async(bundle.parent_path().c_str(), argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                            nullptr, &error);
    std::optional<std::string> failure;
    if (!ok) {
      failure = error ? error->message : "can't start";
      if (error) g_error_free(error);
    }
    // done runs before this method returns. No value means that the program was started, not that
    // it is ready.
    done(failure);
  }

  bool open(const std::string& uri) override {
    GError* error = nullptr;
    bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
  }

  // Tries the default application first and xdg-open second. done runs once on each path: at once
  // when the first attempt works or nothing can be started, otherwise later from the main loop.
  void openFile(const fs::path& file, std::function<void(bool)> done) override {
    // Gives null for a path that is not absolute; open() is then skipped and xdg-open gets the
    // path as it is.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    bool opened = uri && open(uri);
    g_free(uri);
    if (opened) return done(true);
    // xdg-open picks whatever the desktop offers; it reports by its exit status, which the child
    // watch delivers on the main loop.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(file.c_str()), nullptr};
    GPid pid = 0;
    // DO_NOT_REAP_CHILD leaves the exit status for the child watch below; if GLib reaped the child
    // itself, the watch would have nothing to collect.
    if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid, nullptr))
      return done(false);
    // The callback has to outlive this call, so it moves to the heap; the watch's destroy function
    // deletes it after the child's exit was reported.
    auto* pending = new std::function<void(bool)>(std::move(done));
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid child, gint status, gpointer data) {
          g_spawn_close_pid(child);
          (*static_cast<std::function<void(bool)>*>(data))(g_spawn_check_wait_status(status, nullptr));
        },
        pending, [](gpointer data) { delete static_cast<std::function<void(bool)>*>(data); });
  }

  bool showText(const std::string& title, const std::string& text) override {
    // Creating a GTK window needs a display; without one the caller gets false and nothing is
    // made.
    if (!gdk_display_get_default()) return false;
    if (!textWindow_) {
      textWindow_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(textWindow_), 760, 420);
      gtk_window_set_position(GTK_WINDOW(textWindow_), GTK_WIN_POS_CENTER);
      // Closing the window hides it; the next call shows it again with fresh text.
      g_signal_connect(textWindow_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
      GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
      textView_ = gtk_text_view_new();
      gtk_text_view_set_editable(GTK_TEXT_VIEW(textView_), FALSE);
      gtk_text_view_set_monospace(GTK_TEXT_VIEW(textView_), TRUE);
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(textView_), GTK_WRAP_WORD_CHAR);
      gtk_container_add(GTK_CONTAINER(scroller), textView_);
      gtk_container_add(GTK_CONTAINER(textWindow_), scroller);
    }
    gtk_window_set_title(GTK_WINDOW(textWindow_), title.c_str());
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView_));
    // GtkTextBuffer takes UTF-8 only. Invalid bytes are replaced with U+FFFD, which can change the
    // length, so the size passed below is taken from the repaired text.
    std::string valid = text;
    if (!g_utf8_validate(valid.data(), gssize(valid.size()), nullptr)) {
      gchar* fixed = g_utf8_make_valid(valid.data(), gssize(valid.size()));
      valid = fixed;
      g_free(fixed);
    }
    gtk_text_buffer_set_text(buffer, valid.c_str(), gint(valid.size()));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // Scrolling goes by a mark, not by the iterator, because GTK can carry it out later, once the
    // line heights of the new text are known. The view thus opens at the end of the text.
    GtkTextMark* mark = gtk_text_buffer_create_mark(buffer, nullptr, &end, FALSE);
    gtk_widget_show_all(textWindow_);
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(textView_), mark, 0, FALSE, 0, 0);
    gtk_window_present(GTK_WINDOW(textWindow_));
    return true;
  }

  // Destroying the window takes the scroller and textView_ with it, so neither is destroyed
  // separately.
  ~GtkDesktop() override {
    if (textWindow_) gtk_widget_destroy(textWindow_);
  }

 private:
  GtkWidget* textWindow_ = nullptr;  // the text window, made on first use; owned by GTK's toplevel list
  GtkWidget* textView_ = nullptr;
};

}  // namespace

// No GTK call happens here; widgets are first made by the methods that show them.
std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<GtkDesktop>(); }

}  // namespace td

// Desktop services on a Linux desktop: GTK message dialogs, the freedesktop trash (GIO), the
// default application for a URI, and application instances found through /proc.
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
  std::string name = bundle.infoString("CFBundleExecutable").value_or(bundle.path().stem().string());
  return bundle.executableFolder() / name;
}

class GtkDesktop final : public Desktop {
 public:
  int alert(const std::string& message, const std::string& informative,
            const std::vector<std::string>& buttons) override {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                               "%s", message.c_str());
    if (!informative.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tarn Desktop Agent");
    std::vector<std::string> labels = buttons.empty() ? std::vector<std::string>{"OK"} : buttons;
    for (size_t i = 0; i < labels.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), labels[i].c_str(), int(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(dialog));
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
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
      std::string message = error ? error->message : "can't move to the trash";
      if (error) g_error_free(error);
      throw std::runtime_error(message);
    }
  }

  std::vector<int> runningApplications(const std::string& bundleID) override {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      int pid = std::stoi(name);
      if (pid == getpid()) continue;
      std::error_code linkError;
      fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
      if (linkError) continue;
      fs::path macos = exe.parent_path(), contents = macos.parent_path();
      if (macos.filename() != "MacOS" || contents.filename() != "Contents") continue;
      AppBundle bundle(contents.parent_path());
      if (bundle.identifier().value_or("") != bundleID) continue;
      if (bundleExecutable(bundle).filename() != exe.filename()) continue;  // a helper such as tdhost
      pids.push_back(pid);
    }
    return pids;
  }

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
    done(failure);
  }

  bool open(const std::string& uri) override {
    GError* error = nullptr;
    bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
  }
};

}  // namespace

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<GtkDesktop>(); }

}  // namespace td

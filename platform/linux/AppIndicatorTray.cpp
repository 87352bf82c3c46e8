// The agent's status-area icon: an Ayatana AppIndicator (StatusNotifierItem) with a GTK menu. Where
// the desktop has no StatusNotifier host, the indicator falls back to an XEmbed tray icon on its own.
#include "TrayMenu.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace td {

namespace {

// Each entry, separators included, lives in items_ in menu order, and its position there is the
// index callers pass to setTitle and setHidden. Entries are appended and not removed, so an index
// stays good for the life of the tray.
class AppIndicatorTray final : public TrayMenu {
 public:
  AppIndicatorTray(const std::string& id, const std::filesystem::path& iconFile, const std::string& fallbackIcon,
                   const std::string& accessibleName) {
    std::string icon = pick(iconFile, fallbackIcon);
    indicator_ = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, accessibleName.c_str());
    // icon_ is still empty here, so this call gets past the "same picture" check, records the name
    // for icon() and gives the indicator its description.
    setIcon(iconFile, fallbackIcon, accessibleName);
    menu_ = GTK_MENU(gtk_menu_new());
    // A new GTK menu comes with a floating reference; sinking it makes this object an owner, which
    // the unref in the destructor pairs with.
    g_object_ref_sink(menu_);
    // Shown as a GTK menu (XEmbed fallback): "map"; exported over D-Bus: the root's "about-to-show".
    g_signal_connect(menu_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<AppIndicatorTray*>(self)->opened();
                     }),
                     this);
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Runs after app_indicator_set_menu, because the exported menu it looks for is set up from the
    // menu given there.
    watchExportedMenu();
  }

  ~AppIndicatorTray() override {
    // The handlers hold a raw pointer to this object, and others may keep the menu or the root
    // alive longer, so they are cut before the references are given up.
    g_signal_handlers_disconnect_by_data(menu_, this);
    if (root_) g_signal_handlers_disconnect_by_data(root_, this);
    g_clear_object(&root_);
    g_object_unref(indicator_);
    g_object_unref(menu_);
  }

  int addItem(const std::string& title, std::function<void()> action) override {
    GtkWidget* widget = gtk_menu_item_new_with_label(title.c_str());
    items_.push_back(Item{widget, title, false, false, std::move(action)});
    // Separators use up an index too: item, separator, item get 0, 1 and 2, although addSeparator
    // returns nothing.
    int index = int(items_.size()) - 1;
    if (items_.back().action) {
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                         auto* tray = static_cast<AppIndicatorTray*>(self);
                         // The entry is looked up by its widget at click time; a pointer to the
                         // Item itself would go stale when items_ grows and moves its elements.
                         for (auto& item : tray->items_)
                           if (item.widget == GTK_WIDGET(w) && item.action) {
                             // Running a copy keeps the function alive if the action appends items
                             // and items_ reallocates. The return straight after it matters for
                             // the same reason: the loop's iterators may no longer be valid.
                             auto action = item.action;  // the action may rebuild the menu
                             action();
                             return;
                           }
                       }),
                       this);
    } else {
      gtk_widget_set_sensitive(widget, FALSE);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    return index;
  }

  void addSeparator() override {
    GtkWidget* widget = gtk_separator_menu_item_new();
    items_.push_back(Item{widget, "-", true, false, nullptr});
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }

  void setTitle(int item, const std::string& title) override {
    // An index out of range is ignored, and so is a separator, whose widget has no label to set.
    if (item < 0 || item >= int(items_.size()) || items_[item].separator) return;
    if (items_[item].title == title) return;
    items_[item].title = title;
    gtk_menu_item_set_label(GTK_MENU_ITEM(items_[item].widget), title.c_str());
  }

  void setHidden(int item, bool hidden) override {
    if (item < 0 || item >= int(items_.size())) return;
    items_[item].hidden = hidden;
    gtk_widget_set_visible(items_[item].widget, !hidden);
  }

  void setIcon(const std::filesystem::path& iconFile, const std::string& fallbackIcon,
               const std::string& description) override {
    std::string icon = pick(iconFile, fallbackIcon);
    // Compares what pick() chose, so a file that has appeared or vanished since the last call
    // counts as a new picture even when the arguments are the same.
    if (icon == icon_) return;
    icon_ = icon;
    app_indicator_set_icon_full(indicator_, icon.c_str(), description.c_str());
  }

  std::string icon() const override { return icon_; }

  std::vector<std::string> visibleTitles() const override {
    std::vector<std::string> titles;
    for (const auto& item : items_)
      if (!item.hidden) titles.push_back(item.title);
    return titles;
  }

 private:
  struct Item {
    GtkWidget* widget;
    std::string title;
    bool separator;
    bool hidden;
    std::function<void()> action;
  };

  // The error_code overload keeps exists() from throwing: a path that cannot be checked counts as
  // missing and gives the themed icon.
  static std::string pick(const std::filesystem::path& iconFile, const std::string& fallbackIcon) {
    std::error_code ec;
    return std::filesystem::exists(iconFile, ec) ? iconFile.string() : fallbackIcon;
  }

  void opened() {
    // Looked up at each opening, so onOpen may be set or replaced after the tray is built.
    if (onOpen) onOpen();
  }

  void watchExportedMenu() {
    // The indicator exports the menu through a dbusmenu server whose root item announces each
    // opening of the menu by a StatusNotifier host.
    GObjectClass* cls = G_OBJECT_GET_CLASS(indicator_);
    // The property is probed first because g_object_get logs a warning for an unknown one. Without
    // it, "map" remains the one source of onOpen.
    if (!g_object_class_find_property(cls, "dbus-menu-server")) return;
    GObject* server = nullptr;
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    if (!server) return;
    // g_object_get hands over a reference: root_ keeps its own until the destructor, while the one
    // on the server is dropped right below.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(server), "root-node"))
      g_object_get(server, "root-node", &root_, nullptr);
    g_object_unref(server);
    // Connecting to a signal the type doesn't have would log a warning, so its presence is checked
    // first.
    if (root_ && g_signal_lookup("about-to-show", G_OBJECT_TYPE(root_)))
      g_signal_connect(root_, "about-to-show", G_CALLBACK(+[](GObject*, gpointer self) -> gboolean {
                         static_cast<AppIndicatorTray*>(self)->opened();
                         return TRUE;
                       }),
                       this);
  }

  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  GObject* root_ = nullptr;
  std::vector<Item> items_;
  std::string icon_;
};

}  // namespace

std::unique_ptr<TrayMenu> makeTrayMenu(const std::string& id, const std::filesystem::path& iconFile,
                                       const std::string& fallbackIcon, const std::string& accessibleName) {
  return std::make_unique<AppIndicatorTray>(id, iconFile, fallbackIcon, accessibleName);
}

}  // namespace td

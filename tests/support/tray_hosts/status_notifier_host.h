#pragma once

// A desktop session's D-Bus side for the tray tests: a real
// StatusNotifierItem host (lxqt-panel with only its statusnotifier plugin, or
// xfce4-panel with only its status tray), a real notification server with a
// monitor as witness, and the reads a host makes of an item and its exported
// menu (gdbus). Everything runs on the current DISPLAY and the private session
// bus (bus/private_session_bus.h), and is ended by whoever started it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantiro::test {

class Subprocess;

// The panels that serve as hosts.
enum class Panel {
  // lxqt-panel, a StatusNotifierItem host only.
  lxqt,
  // xfce4-panel's status tray, a StatusNotifierItem host and an XEmbed tray
  // at once, with its own settings daemon (xfconfd) on the private bus.
  xfce,
};

// A panel showing only its tray area. It is the bus's
// org.kde.StatusNotifierWatcher and its host; HOME and config are private.
class StatusNotifierPanel {
 public:
  explicit StatusNotifierPanel(const std::filesystem::path& home, Panel kind = Panel::lxqt);
  ~StatusNotifierPanel();
  StatusNotifierPanel(const StatusNotifierPanel&) = delete;
  StatusNotifierPanel& operator=(const StatusNotifierPanel&) = delete;
  // The watcher reports a registered host.
  bool host_registered() const;
  // Ends the panel the hard way, as a crash does.
  void kill();

 private:
  std::unique_ptr<Subprocess> _settings;
  std::unique_ptr<Subprocess> _panel;
};

// The panel's name and version, for the test log.
std::string panel_version(Panel kind);

// One Notify call seen on the bus.
struct NotifyCall {
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
};

// dunst as the notification server and dbus-monitor recording every Notify
// call and every StatusNotifierItem signal.
class NotificationWitness {
 public:
  explicit NotificationWitness(const std::filesystem::path& home);
  ~NotificationWitness();
  NotificationWitness(const NotificationWitness&) = delete;
  NotificationWitness& operator=(const NotificationWitness&) = delete;
  std::vector<NotifyCall> notify_calls() const;
  // The values of every NewStatus signal an item sent.
  std::vector<std::string> new_status_signals() const;

 private:
  std::filesystem::path _log;
  std::unique_ptr<Subprocess> _server;
  std::unique_ptr<Subprocess> _monitor;
};

// An item as the watcher lists it: bus name and object path.
struct ItemAddress {
  std::string service;
  std::string path;
};
std::vector<ItemAddress> registered_items();
// A property of the item (org.kde.StatusNotifierItem), as gdbus prints its
// value; strings without their quotes.
std::optional<std::string> item_property(const ItemAddress& item, const std::string& name);

struct MenuItem {
  int id = 0;
  std::string label;  // empty for a separator
  bool enabled = true;
  bool separator = false;
};
// The top level of the item's exported menu (com.canonical.dbusmenu
// GetLayout at its Menu path), read as a host does before showing it.
std::vector<MenuItem> menu_layout(const ItemAddress& item);
// The item's picture as a host receives it: the theme name, and the size and
// whether it shows anything of each pixmap (ARGB32).
struct ItemPixmap {
  int width = 0;
  int height = 0;
  // The data holds width * height pixels, a good part of them opaque, in
  // more than one colour.
  bool drawn = false;
};
struct ItemIcon {
  std::string name;
  std::vector<ItemPixmap> pixmaps;
};
std::optional<ItemIcon> item_icon(const ItemAddress& item);

// The item's tool tip (title and subtitle, with "\n" for a line break).
struct ItemToolTip {
  std::string title;
  std::string subtitle;
};
std::optional<ItemToolTip> item_tooltip(const ItemAddress& item);

// Sends the "clicked" event for the entry with this id.
bool menu_click(const ItemAddress& item, int id);
// A left click on the item's icon, as the host passes it on (Activate).
bool item_activate(const ItemAddress& item, int x, int y);

}  // namespace vantiro::test

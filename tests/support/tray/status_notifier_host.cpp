/*
 * Starts a private D-Bus session bus, tray panels, a notification server and a headless Wayland
 * session, and questions them through the gdbus program, whose printed replies are taken apart as
 * text. PrivateSessionBus has to exist first: it puts its address into the environment, where
 * programs started later find it. Constructors that wait for a helper poll for a sign of readiness
 * and throw if none comes. The query functions report failure as an empty or false value, so
 * callers can poll them while an item is still coming up.
 */
#include "tray/status_notifier_host.h"

#include "process/own_home.h"
#include "process/subprocess.h"
#include "process/wait_until.h"
#include "tray/child_process.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vantiro::test {

namespace fs = std::filesystem;

namespace {

constexpr auto START_GUARD = std::chrono::seconds(30);

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
}

// gdbus call on the session bus; the reply as gdbus prints it, or nothing.
std::optional<std::string> gdbus_call(const std::string& dest, const std::string& path,
                                      const std::string& method,
                                      const std::vector<std::string>& args) {
  // The closing "--" keeps gdbus from reading an argument such as menu_layout's "-1" as an option.
  std::vector<std::string> argv = {"gdbus",         "call", "--session", "--dest", dest,
                                   "--object-path", path,   "--method",  method,   "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_command(argv, {}, std::chrono::seconds(5));
  if (!result.succeeded()) return std::nullopt;
  return result.output;
}

bool name_has_owner(const std::string& name) {
  const auto reply = gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", {name});
  // gdbus prints "(true,)" or "(false,)"; a failed call counts as no owner.
  return reply && reply->find("true") != std::string::npos;
}

// "(<'Active'>,)" -> Active; "(<objectpath '/MenuBar'>,)" -> /MenuBar.
std::string variant_value(std::string text) {
  static const std::regex wrapped(R"(^\s*\(<(?:objectpath )?(.*)>,\)\s*$)");
  std::smatch m;
  if (std::regex_match(text, m, wrapped)) text = m[1];
  // gdbus switches to double quotes when a string holds a single one, so both kinds are stripped,
  // but only as a matching pair. The size check keeps a lone quote from serving as both ends.
  // "(<true>,)" has no quotes and gives true.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// A home of its own under /tmp for each helper program, removed with it.
fs::path private_dir(const fs::path& home, const std::string& name) {
  const fs::path dir = home / name;
  // Called for the directories it makes, which callers write into at once; the list it returns is
  // not needed here.
  own_home_env(dir);
  return dir;
}

std::vector<std::string> private_env(const fs::path& dir) { return own_home_env(dir); }

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  // An unset variable leaves _saved empty, which tells the destructor to unset it again.
  if (const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS")) _saved = saved;
  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char dir_template[] = "/tmp/vantiro-bus-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("cannot make the bus directory");
  _dir = dir_template;
  const fs::path& dir = _dir;
  // No service directories: nothing is started on demand behind the test's
  // back, and every name on the bus belongs to a process the test started.
  write_file(dir / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 dir.string() +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow user=\"*\"/>"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // Open to a Wayland session's unprivileged user as well.
  ::chmod(dir.c_str(), 0755);
  SpawnOptions options;
  options.set_env = own_home_env(dir);
  // --print-address=1 writes to standard output, so the bus address lands in this file.
  options.stdout_file = dir / "address";
  _daemon = std::make_unique<Subprocess>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address=1",
                               "--config-file=" + (dir / "bus.conf").string()},
      options);
  const bool started = wait_until(
      [&] {
        // The newline shows that the whole address is written. Watching the daemon too ends the
        // wait early if it dies, so started alone does not prove there is an address, and the text
        // is checked again below.
        return read_text(dir / "address").find('\n') != std::string::npos || !_daemon->alive();
      },
      START_GUARD);
  const std::string text = read_text(dir / "address");
  if (!started || text.find('\n') == std::string::npos) {
    throw std::runtime_error("dbus-daemon did not start (is the dbus package installed?)");
  }
  // The environment is changed last, so a throw above leaves it as it was.
  _address = text.substr(0, text.find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", _address.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  _daemon.reset();
  if (_saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", _saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::error_code ignored;
  fs::remove_all(_dir, ignored);
}

namespace {

// One panel at the bottom of the screen, 32 px high, holding only the tray.
constexpr const char* XFCE_PANEL_SETTINGS = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

// A full path, because this directory is not normally on PATH; it fits the x86-64 multiarch layout
// only.
constexpr const char* XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

}  // namespace

// Returns once the panel process is launched, not once its tray is ready; host_registered tells
// that. The xfce panel gets its settings from xfconfd, the lxqt one from a file named on its
// command line, so only the first fills _settings.
StatusNotifierPanel::StatusNotifierPanel(const fs::path& home, Panel kind) {
  if (kind == Panel::xfce) {
    const fs::path dir = private_dir(home, "xfce4-panel");
    // xfconfd looks for the channel file under the XDG config directory, so this path has to agree
    // with the one own_home_env sets, and the file has to exist before the daemon starts.
    const fs::path channels = dir / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    fs::create_directories(channels);
    write_file(channels / "xfce4-panel.xml", XFCE_PANEL_SETTINGS);
    SpawnOptions options;
    options.set_env = private_env(dir);
    // Keeps both programs from registering with whatever session manager the environment names.
    options.drop_env = {"SESSION_MANAGER="};
    options.stderr_file = dir / "xfconfd.err";
    // The private bus starts nothing on demand: the panel's settings daemon
    // is started here, and has its name before the panel asks.
    _settings = std::make_unique<Subprocess>(std::vector<std::string>{XFCONFD}, options);
    if (!wait_until([] { return name_has_owner("org.xfce.Xfconf"); }, START_GUARD)) {
      throw std::runtime_error("xfconfd did not start: " + read_text(dir / "xfconfd.err"));
    }
    options.stderr_file = dir / "panel.err";
    _panel = std::make_unique<Subprocess>(
        std::vector<std::string>{"xfce4-panel", "--disable-wm-check"}, options);
    return;
  }
  const fs::path dir = private_dir(home, "lxqt-panel");
  write_file(dir / "panel.conf",
             "[General]\n__userfile__=true\n\n[panel1]\nplugins=statusnotifier\n"
             "position=Bottom\npanelSize=32\niconSize=22\n\n"
             "[statusnotifier]\ntype=statusnotifier\n");
  SpawnOptions options;
  options.set_env = private_env(dir);
  options.stderr_file = dir / "panel.err";
  _panel = std::make_unique<Subprocess>(
      std::vector<std::string>{"lxqt-panel", "-c", (dir / "panel.conf").string()}, options);
}

StatusNotifierPanel::~StatusNotifierPanel() = default;

bool StatusNotifierPanel::host_registered() const {
  const auto reply =
      gdbus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                 "org.freedesktop.DBus.Properties.Get",
                 {"org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"});
  // False also when no watcher answers yet, so this can be polled from the start.
  return reply && variant_value(*reply) == "true";
}

void StatusNotifierPanel::kill() {
  _panel->kill();
  // A new panel brings its own.
  if (_settings) _settings->kill();
}

std::string panel_version(Panel kind) {
  const std::string program = kind == Panel::xfce ? "xfce4-panel" : "lxqt-panel";
  const auto out = run_command({program, "--version"}).output;
  // Needs a digit, a dot and a digit, so the 4 in the name xfce4-panel is passed over.
  static const std::regex version(R"(([0-9]+\.[0-9][0-9.]*))");
  std::smatch m;
  return program + " " + (std::regex_search(out, m, version) ? m[1].str() : "unknown");
}

// The bus address must already be in the environment: dbus-monitor is given no settings of its own
// except the log file.
NotificationWitness::NotificationWitness(const fs::path& home) {
  const fs::path dir = private_dir(home, "notifications");
  _log = dir / "monitor.log";
  SpawnOptions monitor;
  monitor.stdout_file = _log;
  _monitor = std::make_unique<Subprocess>(
      std::vector<std::string>{"dbus-monitor", "--session",
                               "type='method_call',interface='org.freedesktop.Notifications',"
                               "member='Notify'",
                               "type='signal',interface='org.kde.StatusNotifierItem'"},
      monitor);
  SpawnOptions server;
  server.set_env = private_env(dir);
  server.stderr_file = dir / "dunst.err";
  _server = std::make_unique<Subprocess>(std::vector<std::string>{"dunst"}, server);
  const bool ready = wait_until(
      [&] {
        // NameAcquired in the log shows that dbus-monitor is connected and its output reaches the
        // file; the second test shows that dunst can be called. Without both, an early
        // notification could be missed.
        return read_text(_log).find("NameAcquired") != std::string::npos &&
               name_has_owner("org.freedesktop.Notifications");
      },
      START_GUARD);
  if (!ready) throw std::runtime_error("dunst or dbus-monitor did not start on the private bus");
}

NotificationWitness::~NotificationWitness() = default;

std::vector<NotifyCall> NotificationWitness::notify_calls() const {
  std::vector<NotifyCall> calls;
  std::istringstream lines(read_text(_log));
  std::string line;
  std::vector<std::string>* strings = nullptr;
  std::vector<std::vector<std::string>> args;
  while (std::getline(lines, line)) {
    if (line.rfind("method call", 0) == 0 && line.find("member=Notify") != std::string::npos) {
      args.emplace_back();
      // emplace_back may move the earlier vectors, so the pointer is aimed anew for each call.
      strings = &args.back();
      continue;
    }
    // Arguments are indented; an unindented line starts another message, whose strings must not be
    // added to this call.
    if (line.empty() || line[0] != ' ') {
      strings = nullptr;
      continue;
    }
    // Exactly three spaces mark a top-level argument. Strings inside the actions and hints are
    // indented further and do not match, and the id is a number, so the first four kept are
    // application name, icon, summary and body. A line of 14 characters holding "ab" has an
    // 11-character prefix, so substr(11, 2) takes ab.
    const std::string prefix = "   string \"";
    if (strings != nullptr && line.rfind(prefix, 0) == 0 && line.back() == '"') {
      strings->push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
  }
  for (auto& a : args) {
    // Pads a call with fewer strings with empty ones, so the indexes below are valid.
    a.resize(4);
    calls.push_back({a[0], a[1], a[2], a[3]});
  }
  return calls;
}

std::vector<std::string> NotificationWitness::new_status_signals() const {
  std::vector<std::string> values;
  // Needs a variable of its own, since the regex iterator points into it throughout the loop.
  const std::string log = read_text(_log);
  static const std::regex signal(R"re(member=NewStatus\n\s+string "([^"]*)")re");
  for (std::sregex_iterator it(log.begin(), log.end(), signal), end; it != end; ++it) {
    values.push_back((*it)[1]);
  }
  return values;
}

std::vector<ItemAddress> registered_items() {
  const auto reply = gdbus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.freedesktop.DBus.Properties.Get",
                                {"org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
  std::vector<ItemAddress> items;
  if (!reply) return items;
  static const std::regex entry(R"('([^']+)')");
  for (std::sregex_iterator it(reply->begin(), reply->end(), entry), end; it != end; ++it) {
    const std::string text = (*it)[1];
    // An entry may hold service and path, or a service alone: ":1.7/org/item" splits into ":1.7"
    // and "/org/item", while ":1.7" gets the standard path.
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
      items.push_back({text, "/StatusNotifierItem"});
    } else {
      items.push_back({text.substr(0, slash), text.substr(slash)});
    }
  }
  return items;
}

// The value is gdbus's text for it without outer quotes, so a boolean comes back as the word true
// or false. Nullopt means the call failed, not that the property is empty.
std::optional<std::string> item_property(const ItemAddress& item, const std::string& name) {
  const auto reply = gdbus_call(item.service, item.path, "org.freedesktop.DBus.Properties.Get",
                                {"org.kde.StatusNotifierItem", name});
  if (!reply) return std::nullopt;
  return variant_value(*reply);
}

std::vector<MenuItem> menu_layout(const ItemAddress& item) {
  std::vector<MenuItem> menu;
  const auto menu_path = item_property(item, "Menu");
  if (!menu_path) return menu;
  // Parent 0 is the root, depth -1 asks for the whole tree, and the list limits the properties
  // returned.
  const auto reply = gdbus_call(item.service, *menu_path, "com.canonical.dbusmenu.GetLayout",
                                {"0", "-1", "['label', 'enabled', 'type']"});
  if (!reply) return menu;
  // The root's children: <(id, {properties}, @av [])>.
  static const std::regex child(R"(<\((\d+), \{([^}]*)\}, @av \[\]\)>)");
  // Two groups, because the quote gdbus uses depends on the label's content; one of them matches,
  // not both.
  static const std::regex label(R"re('label': <(?:'([^']*)'|"([^"]*)")>)re");
  // Only entries with no children of their own match. "<(3, {'label': <'Quit'>}, @av [])>" gives
  // id 3 and label Quit, enabled and no separator.
  for (std::sregex_iterator it(reply->begin(), reply->end(), child), end; it != end; ++it) {
    MenuItem entry;
    entry.id = std::stoi((*it)[1]);
    const std::string properties = (*it)[2];
    std::smatch m;
    if (std::regex_search(properties, m, label)) entry.label = m[1].matched ? m[1] : m[2];
    // dbusmenu may leave out a property at its default, and the default is enabled, so only an
    // explicit false counts.
    entry.enabled = properties.find("'enabled': <false>") == std::string::npos;
    entry.separator = properties.find("'type': <'separator'>") != std::string::npos;
    if (entry.separator) entry.enabled = false;
    menu.push_back(entry);
  }
  return menu;
}

namespace {

// The quoted strings gdbus prints in `text`, in order, with their escapes
// as gdbus writes them ('\n' stays two characters).
std::vector<std::string> quoted_strings(const std::string& text) {
  std::vector<std::string> strings;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char quote = text[at];
    if (quote != '\'' && quote != '"') continue;
    std::string value;
    std::size_t end = at + 1;
    for (; end < text.size() && text[end] != quote; ++end) {
      // Copies the backslash and steps on, so the next line takes the escaped character without
      // the loop testing it: 'a\'b' is one string and does not end at its middle quote.
      if (text[end] == '\\' && end + 1 < text.size()) value += text[end++];
      value += text[end];
    }
    strings.push_back(value);
    // Now on the closing quote; the loop's ++at steps past it, so it is not taken for an opening
    // one.
    at = end;
  }
  return strings;
}

// Every "(width, height, [byte 0x.., ...])" in gdbus's print of an a(iiay); gdbus names
// the type at the first only.
std::vector<ItemPixmap> pixmaps_in(const std::string& text) {
  std::vector<ItemPixmap> pixmaps;
  static const std::regex head(R"(\((\d+), (\d+), \[(?:byte )?)");
  std::smatch m;
  auto from = text.cbegin();
  while (std::regex_search(from, text.cend(), m, head)) {
    ItemPixmap pixmap{std::stoi(m[1]), std::stoi(m[2]), false};
    const auto data_start = static_cast<std::size_t>(m[0].second - text.cbegin());
    const auto data_end = text.find(']', data_start);
    if (data_end == std::string::npos) break;
    std::vector<unsigned> bytes;
    // Words look like "0x1f,"; stoul in base 16 accepts the 0x and stops at the comma.
    std::istringstream data(text.substr(data_start, data_end - data_start));
    std::string word;
    while (data >> word) bytes.push_back(static_cast<unsigned>(std::stoul(word, nullptr, 16)));
    const std::size_t pixels =
        static_cast<std::size_t>(pixmap.width) * static_cast<std::size_t>(pixmap.height);
    // Four bytes a pixel, alpha first. A pixmap whose data does not fit its size stays in the list
    // with drawn false.
    if (pixels > 0 && bytes.size() == pixels * 4) {
      std::size_t opaque = 0;
      bool colours = false;
      for (std::size_t i = 0; i < pixels; ++i) {
        if (bytes[i * 4] > 0x80) ++opaque;
        // Compares red, green and blue with the first pixel's, so one flat colour leaves colours
        // false.
        for (std::size_t c = 1; c < 4; ++c) colours = colours || bytes[i * 4 + c] != bytes[c];
      }
      // At least a fifth of the pixels must be opaque: a 22x22 icon has 484, so 97 are enough (485
      // >= 484) and 96 are not (480).
      pixmap.drawn = opaque * 5 >= pixels && colours;
    }
    pixmaps.push_back(pixmap);
    from = text.cbegin() + static_cast<std::ptrdiff_t>(data_end);
  }
  return pixmaps;
}

}  // namespace

std::optional<ItemIcon> item_icon(const ItemAddress& item) {
  const auto name = item_property(item, "IconName");
  const auto pixmaps = gdbus_call(item.service, item.path, "org.freedesktop.DBus.Properties.Get",
                                  {"org.kde.StatusNotifierItem", "IconPixmap"});
  // An empty icon name is still an answer; only a failed call gives nullopt.
  if (!name || !pixmaps) return std::nullopt;
  return ItemIcon{*name, pixmaps_in(*pixmaps)};
}

std::optional<ItemToolTip> item_tooltip(const ItemAddress& item) {
  const auto reply = gdbus_call(item.service, item.path, "org.freedesktop.DBus.Properties.Get",
                                {"org.kde.StatusNotifierItem", "ToolTip"});
  if (!reply) return std::nullopt;
  // (icon name, pixmaps, title, subtitle): the texts follow the pixmaps.
  const auto pixmaps_end = reply->rfind(']');
  // Starting at the pixmaps' closing bracket leaves out the icon name, so the last two strings are
  // title and subtitle.
  const auto strings =
      quoted_strings(reply->substr(pixmaps_end == std::string::npos ? 0 : pixmaps_end));
  if (strings.size() < 2) return std::nullopt;
  return ItemToolTip{strings[strings.size() - 2], strings.back()};
}

// True means the item answered the call, not that the entry's action has run. The event carries an
// integer 0 as data and 0 as timestamp.
bool menu_click(const ItemAddress& item, int id) {
  const auto menu_path = item_property(item, "Menu");
  return menu_path && gdbus_call(item.service, *menu_path, "com.canonical.dbusmenu.Event",
                                 {std::to_string(id), "clicked", "<0>", "0"});
}

namespace {

struct SessionUser {
  uid_t uid;
  gid_t gid;
};

// Ourselves, or "nobody" when we are root.
SessionUser session_user() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no user \"nobody\" to run the Wayland session");
  return {nobody->pw_uid, nobody->pw_gid};
}

void give_to(const fs::path& dir, const SessionUser& user) {
  if (::chown(dir.c_str(), user.uid, user.gid) != 0) {
    throw std::runtime_error("cannot hand " + dir.string() + " to the session's user");
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // lchown changes a symbolic link itself, so the file a link points to keeps its owner.
    if (::lchown(entry.path().c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("cannot hand " + entry.path().string() + " to the session's user");
    }
  }
}

}  // namespace

WaylandSession::WaylandSession(const fs::path& home) : _dir(private_dir(home, "wayland")) {
  write_file(_dir / "sway.conf", "output HEADLESS-1 resolution 1280x800\nxwayland disable\n");
  write_file(_dir / "waybar.json",
             R"({"layer": "top", "position": "top", "height": 30, "modules-right": ["tray"]})");
  ::chmod(_dir.parent_path().c_str(), 0755);
  // Done after the config files are written, so they change hands too, and before sway starts,
  // since it has to create its sockets in here as that user.
  give_to(_dir, session_user());
  SpawnOptions options;
  options.set_env = private_env(_dir);
  // No screen, input device or GPU is needed: wlroots makes a virtual output and draws in
  // software.
  options.set_env.insert(
      options.set_env.end(),
      {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
  options.drop_env = {"DISPLAY=", "WAYLAND_DISPLAY="};
  options.stderr_file = _dir / "sway.err";
  _compositor = std::make_unique<Subprocess>(
      as_session_user({"sway", "-c", (_dir / "sway.conf").string()}), options);
  const bool up = wait_until(
      [&] {
        for (const auto& entry : fs::directory_iterator(_dir / "runtime")) {
          const auto name = entry.path().filename().string();
          // The compositor's socket is named like wayland-1; wayland-1.lock beside it has a dot
          // and is passed over.
          if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) {
            _socket = name;
            return true;
          }
        }
        return !_compositor->alive();
      },
      START_GUARD);
  // The wait also ends when sway dies, so an empty _socket has to be checked as well.
  if (!up || _socket.empty()) {
    throw std::runtime_error("headless sway did not start: " + read_text(_dir / "sway.err"));
  }
}

WaylandSession::~WaylandSession() {
  // The bar is a client of the compositor, so it goes first.
  _bar.reset();
  _compositor.reset();
}

std::vector<std::string> WaylandSession::client_env() const {
  auto env = private_env(_dir);
  env.push_back("WAYLAND_DISPLAY=" + _socket);
  return env;
}

std::vector<std::string> WaylandSession::as_session_user(
    const std::vector<std::string>& argv) const {
  if (::geteuid() != 0) return argv;
  // These names have to mean the user and group that session_user returns, or the program may be
  // unable to use the files give_to handed over.
  std::vector<std::string> wrapped = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                      "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void WaylandSession::start_bar() {
  SpawnOptions options;
  options.set_env = client_env();
  options.drop_env = {"DISPLAY="};
  options.stderr_file = _dir / "waybar.err";
  // The new bar is created before the assignment drops an old one, so the two can overlap unless
  // kill_bar was called first.
  _bar = std::make_unique<Subprocess>(
      as_session_user({"waybar", "-c", (_dir / "waybar.json").string()}), options);
}

void WaylandSession::kill_bar() {
  if (_bar) _bar->kill();
}

void WaylandSession::kill_compositor() {
  if (_compositor) _compositor->kill();
}

std::string WaylandSession::window_tree() const {
  // sway's IPC socket, sway-ipc.<uid>.<pid>.sock, in the session's runtime
  // directory.
  std::string socket;
  // With an error code, a missing directory ends the loop instead of throwing, and the result is
  // an empty string.
  std::error_code error;
  for (fs::directory_iterator it(_dir / "runtime", error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.rfind("sway-ipc.", 0) == 0) socket = it->path().string();
  }
  if (socket.empty()) return {};
  SpawnOptions options;
  options.set_env = client_env();
  // swaymsg finds the compositor through SWAYSOCK.
  options.set_env.push_back("SWAYSOCK=" + socket);
  const auto result =
      run_command(as_session_user({"swaymsg", "-t", "get_tree"}), options, std::chrono::seconds(5));
  return result.succeeded() ? result.output : std::string();
}

std::string wayland_versions() {
  std::string text =
      run_command({"sway", "--version"}).output + run_command({"waybar", "--version"}).output;
  // Puts both versions on one line; the last newline becomes a space too.
  for (auto& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

bool item_activate(const ItemAddress& item, int x, int y) {
  // Negative coordinates get through because gdbus_call puts "--" before the arguments. True means
  // the item replied.
  return gdbus_call(item.service, item.path, "org.kde.StatusNotifierItem.Activate",
                    {std::to_string(x), std::to_string(y)})
      .has_value();
}

}  // namespace vantiro::test

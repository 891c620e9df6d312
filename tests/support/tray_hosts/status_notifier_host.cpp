/*
 * Puts a real tray panel and a real notification server on the private session bus and reads back
 * what they and a tray item expose. The panel's constructor returns without waiting for
 * registration, so host_registered is there to be polled; the witness's constructor waits until
 * both its programs are up. Reads of the bus run gdbus as a child process and pick values out of
 * its printed text. registered_items yields the addresses the item functions take, and the menu
 * functions first ask the item for its Menu path. The witness reads its answers from the log
 * dbus-monitor writes, afresh at every call.
 */
#include "tray_hosts/status_notifier_host.h"

#include "bus/private_session_bus.h"
#include "process/own_home.h"
#include "process/subprocess.h"
#include "process/text_file.h"
#include "process/wait_until.h"

#include <regex>
#include <sstream>
#include <stdexcept>

namespace vantiro::test {

namespace fs = std::filesystem;

namespace {

constexpr auto START_GUARD = std::chrono::seconds(30);

// gdbus call on the session bus; the reply as gdbus prints it, or nothing.
std::optional<std::string> gdbus_call(const std::string& dest, const std::string& path,
                                      const std::string& method,
                                      const std::vector<std::string>& args) {
  // The closing "--" ends gdbus's own options. Without it an argument such as the "-1" of
  // GetLayout, or a negative coordinate of Activate, would be parsed as an option.
  std::vector<std::string> argv = {"gdbus",         "call", "--session", "--dest", dest,
                                   "--object-path", path,   "--method",  method,   "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_command(argv, {}, std::chrono::seconds(5));
  // A failed call and an absent service look the same to the callers: no reply.
  if (!result.succeeded()) return std::nullopt;
  return result.output;
}

// "(<'Active'>,)" -> Active; "(<objectpath '/MenuBar'>,)" -> /MenuBar.
std::string variant_value(std::string text) {
  // Text without this shape goes on unchanged to the quote step. The trailing \s* takes the
  // newline that ends gdbus's output, and "(<true>,)" gives true, which has no quotes to lose.
  static const std::regex wrapped(R"(^\s*\(<(?:objectpath )?(.*)>,\)\s*$)");
  std::smatch m;
  if (std::regex_match(text, m, wrapped)) text = m[1];
  // The size test keeps a lone quote character from serving as both the opening and the closing
  // one. An empty string prints as two quotes and becomes an empty text.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace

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

constexpr const char* XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

}  // namespace

StatusNotifierPanel::StatusNotifierPanel(const fs::path& home, Panel kind) {
  if (kind == Panel::xfce) {
    const fs::path dir = own_home(home / "xfce4-panel");
    const fs::path channels = dir / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    fs::create_directories(channels);
    // The settings have to be on disk before xfconfd starts, since the panel learns from that
    // daemon which plugins to show.
    write_text(channels / "xfce4-panel.xml", XFCE_PANEL_SETTINGS);
    SpawnOptions options;
    options.set_env = own_home_env(dir);
    options.drop_env = {"SESSION_MANAGER="};
    options.stderr_file = dir / "xfconfd.err";
    // The private bus starts nothing on demand: the panel's settings daemon
    // is started here, and has its name before the panel asks.
    _settings = std::make_unique<Subprocess>(std::vector<std::string>{XFCONFD}, options);
    if (!wait_until([] { return name_has_owner("org.xfce.Xfconf"); }, START_GUARD)) {
      throw std::runtime_error("xfconfd did not start: " + read_text(dir / "xfconfd.err"));
    }
    // The panel gets the same environment as its settings daemon, so both work in one home; only
    // the error file differs. This is changed after xfconfd is spawned, so that its errors stay in
    // their own file for the message above.
    options.stderr_file = dir / "panel.err";
    _panel = std::make_unique<Subprocess>(
        std::vector<std::string>{"xfce4-panel", "--disable-wm-check"}, options);
    return;
  }
  // The lxqt panel reads its settings straight from the file named on its command line, so no
  // daemon is started and _settings stays null.
  const fs::path dir = own_home(home / "lxqt-panel");
  write_text(dir / "panel.conf",
             "[General]\n__userfile__=true\n\n[panel1]\nplugins=statusnotifier\n"
             "position=Bottom\npanelSize=32\niconSize=22\n\n"
             "[statusnotifier]\ntype=statusnotifier\n");
  SpawnOptions options;
  options.set_env = own_home_env(dir);
  options.stderr_file = dir / "panel.err";
  _panel = std::make_unique<Subprocess>(
      std::vector<std::string>{"lxqt-panel", "-c", (dir / "panel.conf").string()}, options);
}

// Defined here, where Subprocess is a complete type, because the header only declares it and
// unique_ptr needs the full type to delete it. _panel is declared after _settings and so is
// destroyed before it.
StatusNotifierPanel::~StatusNotifierPanel() = default;

// False covers both a watcher that says no and one that is not on the bus yet, so this can be
// polled from the moment the panel is spawned. The reply "(<true>,)" is reduced to true before it
// is compared.
bool StatusNotifierPanel::host_registered() const {
  const auto reply =
      gdbus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                 "org.freedesktop.DBus.Properties.Get",
                 {"org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"});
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
  // Needs at least one dot, so a bare number is not taken for a version: "4.18.4" matches whole,
  // "4" does not. The first match in the output wins, and output without one gives "unknown".
  static const std::regex version(R"(([0-9]+\.[0-9][0-9.]*))");
  std::smatch m;
  return program + " " + (std::regex_search(out, m, version) ? m[1].str() : "unknown");
}

NotificationWitness::NotificationWitness(const fs::path& home) {
  const fs::path dir = own_home(home / "notifications");
  _log = dir / "monitor.log";
  SpawnOptions monitor;
  monitor.stdout_file = _log;
  // The monitor is started ahead of the notification server and listens to two things: calls of
  // Notify, which notify_calls reads, and signals of tray items, which new_status_signals reads.
  _monitor = std::make_unique<Subprocess>(
      std::vector<std::string>{"dbus-monitor", "--session",
                               "type='method_call',interface='org.freedesktop.Notifications',"
                               "member='Notify'",
                               "type='signal',interface='org.kde.StatusNotifierItem'"},
      monitor);
  SpawnOptions server;
  server.set_env = own_home_env(dir);
  server.stderr_file = dir / "dunst.err";
  _server = std::make_unique<Subprocess>(std::vector<std::string>{"dunst"}, server);
  // Both flags live outside the lambda so that after a timeout they still tell which program was
  // late. With monitoring false and served true the message names dbus-monitor alone; with both
  // false the two parts are joined by "and".
  bool monitoring = false;
  bool served = false;
  const bool ready = wait_until(
      [&] {
        // The bus sends NameAcquired to a client that has connected, so its appearance in the log
        // shows that dbus-monitor is connected and that its output reaches the file.
        monitoring = read_text(_log).find("NameAcquired") != std::string::npos;
        served = name_has_owner("org.freedesktop.Notifications");
        return monitoring && served;
      },
      START_GUARD);
  if (!ready) {
    throw std::runtime_error(std::string(monitoring ? "" : "dbus-monitor did not start ") +
                             (monitoring || served ? "" : "and ") +
                             (served ? "" : "dunst did not take its name ") +
                             "on the private bus; dunst wrote: " + read_text(dir / "dunst.err"));
  }
}

NotificationWitness::~NotificationWitness() = default;

std::vector<NotifyCall> NotificationWitness::notify_calls() const {
  std::vector<NotifyCall> calls;
  std::istringstream lines(read_text(_log));
  std::string line;
  // Points at the argument list of the Notify call being read, or is null between such calls. It
  // points into args, which may move its elements when it grows, so it is taken again after every
  // emplace_back.
  std::vector<std::string>* strings = nullptr;
  std::vector<std::vector<std::string>> args;
  while (std::getline(lines, line)) {
    if (line.rfind("method call", 0) == 0 && line.find("member=Notify") != std::string::npos) {
      args.emplace_back();
      strings = &args.back();
      continue;
    }
    // dbus-monitor indents a message's arguments, so a line starting in the first column belongs
    // to another message and ends the current one.
    if (line.empty() || line[0] != ' ') {
      strings = nullptr;
      continue;
    }
    // Exactly three spaces mark a direct argument. Strings inside the actions and hints are
    // indented further and do not match, which leaves application name, icon, summary and body in
    // that order; the numeric arguments are not strings and are passed over.
    const std::string prefix = "   string \"";
    if (strings != nullptr && line.rfind(prefix, 0) == 0 && line.back() == '"') {
      // Cuts the prefix and the closing quote: for the value Hello the line has 17 characters and
      // the prefix 11, so 17 - 11 - 1 = 5 are kept.
      strings->push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
  }
  for (auto& a : args) {
    // A call whose arguments are not all in the log yet has fewer than four strings. Padding with
    // empty ones keeps the indexing below in bounds.
    a.resize(4);
    calls.push_back({a[0], a[1], a[2], a[3]});
  }
  return calls;
}

std::vector<std::string> NotificationWitness::new_status_signals() const {
  std::vector<std::string> values;
  const std::string log = read_text(_log);
  // Searches the log as one text because the value stands on the line after the header. Values
  // come out in the order they were sent, repeats included.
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
    // An entry may be a bus name alone or a name with the object path attached. ":1.42/Item"
    // splits at the first slash into ":1.42" and "/Item"; "org.example.App" has no slash and gets
    // the conventional path.
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
      items.push_back({text, "/StatusNotifierItem"});
    } else {
      items.push_back({text.substr(0, slash), text.substr(slash)});
    }
  }
  return items;
}

// No value means that the call failed; a property that is set but empty comes back as an empty
// string.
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
  // Asks for the layout from the root entry 0 at unlimited depth (-1), limited to the three
  // properties read below.
  const auto reply = gdbus_call(item.service, *menu_path, "com.canonical.dbusmenu.GetLayout",
                                {"0", "-1", "['label', 'enabled', 'type']"});
  if (!reply) return menu;
  // The root's children: <(id, {properties}, @av [])>.
  static const std::regex child(R"(<\((\d+), \{([^}]*)\}, @av \[\]\)>)");
  static const std::regex label(R"re('label': <(?:'([^']*)'|"([^"]*)")>)re");
  for (std::sregex_iterator it(reply->begin(), reply->end(), child), end; it != end; ++it) {
    MenuItem entry;
    entry.id = std::stoi((*it)[1]);
    const std::string properties = (*it)[2];
    std::smatch m;
    // gdbus prints a string in double quotes when it contains a single quote, hence two
    // alternatives, of which one group is matched. An entry without a label keeps the empty
    // default.
    if (std::regex_search(properties, m, label)) entry.label = m[1].matched ? m[1] : m[2];
    // A property that the menu leaves out counts as its default, so an entry is enabled unless the
    // reply says false. A separator is then set to disabled, as it cannot be clicked.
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
      // A backslash is copied together with the character after it, so that an escaped quote does
      // not end the string.
      if (text[end] == '\\' && end + 1 < text.size()) value += text[end++];
      value += text[end];
    }
    strings.push_back(value);
    // Leaves the index on the closing quote, and the loop's own step moves past it; otherwise that
    // quote would open a new string.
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
    std::istringstream data(text.substr(data_start, data_end - data_start));
    // Words are split at blanks and keep their comma, as in "0xff,". stoul stops at the comma and
    // returns 255.
    std::string word;
    while (data >> word) bytes.push_back(static_cast<unsigned>(std::stoul(word, nullptr, 16)));
    const std::size_t pixels =
        static_cast<std::size_t>(pixmap.width) * static_cast<std::size_t>(pixmap.height);
    // ARGB32 takes four bytes a pixel, so 22 x 22 needs 22 * 22 * 4 = 1936. A pixmap with no
    // pixels or another byte count is still listed, with drawn left false.
    if (pixels > 0 && bytes.size() == pixels * 4) {
      std::size_t opaque = 0;
      bool colours = false;
      for (std::size_t i = 0; i < pixels; ++i) {
        // The first byte of a pixel is its alpha. The other three are compared with those of the
        // first pixel, so one differing pixel is enough to count as more than one colour.
        if (bytes[i * 4] > 0x80) ++opaque;
        for (std::size_t c = 1; c < 4; ++c) colours = colours || bytes[i * 4 + c] != bytes[c];
      }
      // At least a fifth of the pixels must be opaque: of 484, 97 pass (485 >= 484) and 96 do not
      // (480).
      pixmap.drawn = opaque * 5 >= pixels && colours;
    }
    pixmaps.push_back(pixmap);
    // Resumes at the bracket closing this pixmap's data, so the next search cannot match inside
    // it.
    from = text.cbegin() + static_cast<std::ptrdiff_t>(data_end);
  }
  return pixmaps;
}

}  // namespace

std::optional<ItemIcon> item_icon(const ItemAddress& item) {
  const auto name = item_property(item, "IconName");
  const auto pixmaps = gdbus_call(item.service, item.path, "org.freedesktop.DBus.Properties.Get",
                                  {"org.kde.StatusNotifierItem", "IconPixmap"});
  // An item that answers with no pixmaps still gives an icon with an empty list; only a failed
  // call gives nothing.
  if (!name || !pixmaps) return std::nullopt;
  return ItemIcon{*name, pixmaps_in(*pixmaps)};
}

std::optional<ItemToolTip> item_tooltip(const ItemAddress& item) {
  const auto reply = gdbus_call(item.service, item.path, "org.freedesktop.DBus.Properties.Get",
                                {"org.kde.StatusNotifierItem", "ToolTip"});
  if (!reply) return std::nullopt;
  // (icon name, pixmaps, title, subtitle): the texts follow the pixmaps.
  const auto pixmaps_end = reply->rfind(']');
  // Starting at the pixmaps' closing bracket leaves the icon name out. Without a bracket the whole
  // reply is scanned, and the title and subtitle are still its last two strings.
  const auto strings =
      quoted_strings(reply->substr(pixmaps_end == std::string::npos ? 0 : pixmaps_end));
  if (strings.size() < 2) return std::nullopt;
  return ItemToolTip{strings[strings.size() - 2], strings.back()};
}

bool menu_click(const ItemAddress& item, int id) {
  const auto menu_path = item_property(item, "Menu");
  // The arguments are the entry's id, the event's name, its data as a variant and a timestamp.
  // True says that the item accepted the call, not that the click had an effect.
  return menu_path && gdbus_call(item.service, *menu_path, "com.canonical.dbusmenu.Event",
                                 {std::to_string(id), "clicked", "<0>", "0"});
}

bool item_activate(const ItemAddress& item, int x, int y) {
  return gdbus_call(item.service, item.path, "org.kde.StatusNotifierItem.Activate",
                    {std::to_string(x), std::to_string(y)})
      .has_value();
}

}  // namespace vantiro::test

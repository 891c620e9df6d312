// Start-up and idle of the real executable, as a user's desktop sees them:
//   vantiro_bench_startup APP RUNS IDLE_SECONDS
// On a private display and sound server this program is the tray host (the
// X system tray protocol: it owns the tray selection and embeds the icons
// that ask to dock). Each run starts APP and times it from the process start
// to the moment its icon is embedded and mapped in the tray; the first run
// then leaves the program alone for IDLE_SECONDS and reads, from /proc, the
// CPU time and the wake-ups of all its threads. Prints `key: value` lines.

#include "display/private_display.h"
#include "process/subprocess.h"
#include "pulse/private_pulse.h"
#include "task_totals.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_EMBEDDED_NOTIFY = 0;
constexpr auto ICON_TIMEOUT = std::chrono::seconds(30);

class TrayHost {
 public:
  TrayHost() {
    _dpy = XOpenDisplay(nullptr);
    if (_dpy == nullptr) {
      throw std::runtime_error("cannot open the private display");
    }
    const int screen = DefaultScreen(_dpy);
    const Window root = RootWindow(_dpy, screen);
    _tray = XCreateSimpleWindow(_dpy, root, 0, 0, 240, 48, 0, 0, 0);
    XSelectInput(_dpy, _tray, SubstructureNotifyMask);
    XMapWindow(_dpy, _tray);
    const std::string selection_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(_dpy, selection_name.c_str(), False);
    _opcode = XInternAtom(_dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    _xembed = XInternAtom(_dpy, "_XEMBED", False);
    XSetSelectionOwner(_dpy, selection, _tray, CurrentTime);
    if (XGetSelectionOwner(_dpy, selection) != _tray) {
      throw std::runtime_error("another tray host owns the private display's tray");
    }
    // Tells clients already waiting for a tray that one is here.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(_dpy, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(_tray);
    XSendEvent(_dpy, root, False, StructureNotifyMask, &manager);
    XSync(_dpy, False);
  }
  ~TrayHost() { XCloseDisplay(_dpy); }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Serves the tray until an icon has been docked and mapped; the moment of
  // its MapNotify, or nothing by the deadline.
  std::optional<Clock::time_point> wait_for_icon(Clock::time_point deadline) {
    std::optional<Window> docked;
    while (Clock::now() < deadline) {
      while (XPending(_dpy) > 0) {
        XEvent event;
        XNextEvent(_dpy, &event);
        if (event.type == ClientMessage && event.xclient.message_type == _opcode &&
            event.xclient.data.l[1] == SYSTEM_TRAY_REQUEST_DOCK) {
          const auto icon = static_cast<Window>(event.xclient.data.l[2]);
          embed(icon);
          docked = icon;
        } else if (event.type == MapNotify && docked && event.xmap.window == *docked) {
          return Clock::now();
        }
      }
      pollfd fd{ConnectionNumber(_dpy), POLLIN, 0};
      poll(&fd, 1, 5);
    }
    return std::nullopt;
  }

  // Drops whatever a finished run left behind.
  void drain() {
    XSync(_dpy, False);
    while (XPending(_dpy) > 0) {
      XEvent event;
      XNextEvent(_dpy, &event);
    }
  }

 private:
  void embed(Window icon) {
    XSelectInput(_dpy, icon, StructureNotifyMask);
    XReparentWindow(_dpy, icon, _tray, 0, 0);
    XResizeWindow(_dpy, icon, 24, 24);
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = _xembed;
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
    notify.xclient.data.l[3] = static_cast<long>(_tray);
    XSendEvent(_dpy, icon, False, NoEventMask, &notify);
    XMapRaised(_dpy, icon);
    XSync(_dpy, False);
  }

  Display* _dpy = nullptr;
  Window _tray = 0;
  Atom _opcode = 0;
  Atom _xembed = 0;
};

// The program's output goes to this program's stderr.
vantiro::test::Subprocess start(const std::string& app) {
  return vantiro::test::Subprocess({app}, {.stdout_fd = STDERR_FILENO, .stderr_fd = STDERR_FILENO});
}

// The program's own quit path (it turns SIGTERM into Quit).
void end(vantiro::test::Subprocess& program) { program.terminate(std::chrono::seconds(10)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vantiro_bench_startup APP RUNS IDLE_SECONDS\n");
    return 2;
  }
  const std::string app = argv[1];
  const int runs = std::atoi(argv[2]);
  const int idle_seconds = std::atoi(argv[3]);
  try {
    vantiro::test::PrivateDisplay display;
    // The program touches no sound at start-up, but if it did, it must find
    // this server and never the user's.
    vantiro::test::PrivatePulse sound;
    TrayHost host;
    for (int run = 0; run < runs; ++run) {
      host.drain();
      const auto t0 = Clock::now();
      auto program = start(app);
      const pid_t pid = program.pid();
      const auto shown = host.wait_for_icon(t0 + ICON_TIMEOUT);
      if (!shown) {
        end(program);
        throw std::runtime_error("the tray icon did not appear");
      }
      std::printf("startup_ms: %.1f\n",
                  std::chrono::duration<double, std::milli>(*shown - t0).count());
      if (run == 0 && idle_seconds > 0) {
        // Let the first paint and the menu's set-up finish first.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto before = vantiro::bench::task_totals(pid);
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const auto after = vantiro::bench::task_totals(pid);
        std::printf("idle_cpu_ms: %.2f\n", after.cpu_ms - before.cpu_ms);
        std::printf("idle_wakeups: %ld\n", after.switches - before.switches);
      }
      std::fflush(stdout);
      end(program);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantiro_bench_startup: %s\n", error.what());
    return 1;
  }
  return 0;
}

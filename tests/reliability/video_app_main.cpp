// The tray program as the real entry point puts it together (run_program), with a looping
// video file standing in for camera 0 and monitoring switched on through
// the menu's own action as soon as the tray loop runs. Lets the signal tests
// end a monitoring program on a machine without a camera. SIGUSR1 chooses
// the menu's Start/Stop Monitoring and SIGUSR2 its Quit, as a
// click would, for tests that have no tray host to click in.
//   vantiro-video-app VIDEO [FINISH_SECONDS]
// FINISH_SECONDS shortens how long a quit goes on putting the volume back
// once its icon is gone (the program's own minute), for tests of a stall
// that outlasts it.

#include "camera/video_camera.h"
#include "program/program.h"
#include "tray/tray_qt.h"

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

int menu_pipe[2] = {-1, -1};

extern "C" void on_menu_signal(int signal_number) {
  const auto byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const auto written = ::write(menu_pipe[1], &byte, 1);
}

// By its label, as a user finds it, so that a new entry cannot make a signal
// choose another one.
void choose(vantiro::app::VantiroApp& app, bool (*is_entry)(const QString& label)) {
  for (QAction* action : vantiro::tray::qt_menu(*app.icon).actions()) {
    if (is_entry(action->text())) {
      action->trigger();
      return;
    }
  }
}

bool monitoring_entry(const QString& label) { return label.endsWith(QLatin1String(" Monitoring")); }
bool quit_entry(const QString& label) { return label == QLatin1String("Quit"); }

}  // namespace

int main(int argc, char* argv[]) {
  std::chrono::seconds finish_restore_for = vantiro::app::RESTORE_RETRY_FOR;
  if (argc == 3) {
    char* end = nullptr;
    const long seconds = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || seconds < 0 || seconds > 3600) argc = 0;
    finish_restore_for = std::chrono::seconds(seconds);
  }
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: vantiro-video-app VIDEO [FINISH_SECONDS]\n";
    return 2;
  }
  const std::string video = argv[1];
  std::unique_ptr<QSocketNotifier> menu_signals;
  return vantiro::program::run_program(
      argc, argv,
      [&video] {
        return std::make_unique<vantiro::app::VantiroApp>(
            vantiro::test::looping_video_opener(video));
      },
      [&menu_signals](vantiro::app::VantiroApp& app) {
        QTimer::singleShot(0, [&app] { choose(app, monitoring_entry); });
        if (::pipe(menu_pipe) != 0) return;
        menu_signals = std::make_unique<QSocketNotifier>(menu_pipe[0], QSocketNotifier::Read);
        QObject::connect(menu_signals.get(), &QSocketNotifier::activated, menu_signals.get(),
                         [&app] {
                           unsigned char byte = 0;
                           if (::read(menu_pipe[0], &byte, 1) != 1) return;
                           choose(app, byte == SIGUSR1 ? monitoring_entry : quit_entry);
                         });
        struct sigaction action {};
        action.sa_handler = on_menu_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &action, nullptr);
        ::sigaction(SIGUSR2, &action, nullptr);
      },
      finish_restore_for);
}

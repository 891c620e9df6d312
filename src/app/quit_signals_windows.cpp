#include "app/quit_signals.h"

// A tray program on Windows has no console and gets no console control
// events; the end of the session reaches it as Qt's commit-data request,
// which the application handles itself. Nothing to install here.

namespace vantiro::app {

struct QuitOnSignals::State {};

QuitOnSignals::QuitOnSignals(std::function<void()> on_quit) : _state(std::make_unique<State>()) {
  static_cast<void>(on_quit);
}

QuitOnSignals::~QuitOnSignals() = default;

}  // namespace vantiro::app

#include "program/quit_signals.h"

// A tray program on Windows has no console and gets no console control
// events; the end of the session and a polite close request reach the tray's
// own window (tray_win32.cpp), which stops monitoring first. Nothing to
// install here.

namespace vantiro::program {

struct QuitOnSignals::State {};

QuitOnSignals::QuitOnSignals(std::function<void()> on_quit) : _state(std::make_unique<State>()) {
  static_cast<void>(on_quit);
}

QuitOnSignals::~QuitOnSignals() = default;

}  // namespace vantiro::program

#include "preview/preview_state.h"

namespace vantiro::preview {

namespace {

bool busy(Window window) {
  return window == Window::opening || window == Window::painting || window == Window::pumping;
}

constexpr PreviewState HIDDEN{false, Window::none};

// A busy call has returned: the window stays if it is still wanted, and
// otherwise its own thread destroys it now, for a hide that came meanwhile.
Step call_returned(PreviewState state) {
  if (state.visible) return {{true, Window::open}, WindowCall::none};
  return {HIDDEN, WindowCall::destroy};
}

}  // namespace

Step next_step(PreviewState state, const Input& input) {
  switch (input.event) {
    case Event::show:
      state.visible = true;
      return {state, WindowCall::none};

    case Event::hide:
      state.visible = false;
      if (state.window == Window::open && input.own_thread) return {HIDDEN, WindowCall::destroy};
      // Busy: the end of the call under way destroys the window. Open on a
      // thread that may not destroy it: the window's own thread does, at its
      // next call (service, a frame, pump_events or its last hide).
      return {state, WindowCall::none};

    case Event::frame:
      // Only another thread can be inside a call now: a worker of an earlier
      // run that has not returned. Its window is not this thread's to paint.
      if (busy(state.window)) return {state, WindowCall::none};
      if (state.window == Window::open && !input.own_thread) {
        // The window belongs to a thread that has moved on (its windows end
        // with it); a wanted preview gets a window of this thread's own.
        if (!state.visible) return {state, WindowCall::none};
        return {{true, Window::opening}, WindowCall::create};
      }
      if (!state.visible) {
        if (state.window == Window::open) return {HIDDEN, WindowCall::destroy};
        return {state, WindowCall::none};
      }
      if (state.window == Window::none) return {{true, Window::opening}, WindowCall::create};
      // The user closed the window and pump_events has not noticed yet:
      // painting now would bring it back.
      if (input.user_closed) return {state, WindowCall::none};
      return {{true, Window::painting}, WindowCall::paint};

    case Event::shown:
      if (state.window != Window::opening && state.window != Window::painting) {
        return {state, WindowCall::none};
      }
      return call_returned(state);

    case Event::pump:
      if (state.window != Window::open || !input.own_thread) return {state, WindowCall::none};
      if (!state.visible) return {HIDDEN, WindowCall::destroy};
      return {{true, Window::pumping}, WindowCall::pump};

    case Event::pumped:
      if (state.window != Window::pumping) return {state, WindowCall::none};
      // The user closed it: the window is gone, nothing to destroy.
      if (!input.probe_open) return {HIDDEN, WindowCall::none};
      // The close raced with a frame that showed the window again (Qt only
      // hides a closed window); it must still leave the screen.
      if (input.user_closed) return {HIDDEN, WindowCall::destroy};
      return call_returned(state);

    case Event::failed:
      // A failed first frame keeps no record of a window, so the one created
      // for it must not stay behind. The wish stays: the next frame tries
      // again.
      if (state.window == Window::opening) {
        return {{state.visible, Window::none}, WindowCall::destroy};
      }
      if (state.window == Window::painting || state.window == Window::pumping) {
        return call_returned(state);
      }
      return {state, WindowCall::none};

    case Event::service:
      if (state.window == Window::open && !state.visible && input.own_thread) {
        return {HIDDEN, WindowCall::destroy};
      }
      return {state, WindowCall::none};

    case Event::destroy_failed:
      // The window may still be there: keep its record, so that the next
      // hide tries again. Anything that happened since wins.
      if (state.window == Window::none) state.window = Window::open;
      return {state, WindowCall::none};
  }
  return {state, WindowCall::none};
}

}  // namespace vantiro::preview

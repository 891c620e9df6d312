// The preview's protocol as a table, with no window facility at all: every
// (state, event) the two threads can produce, the state it leads to and the
// window call the class then makes outside its lock.

#include "preview/preview_state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace vantiro::preview {

const char* name_of(Window window) {
  switch (window) {
    case Window::none:
      return "none";
    case Window::opening:
      return "opening";
    case Window::open:
      return "open";
    case Window::painting:
      return "painting";
    case Window::pumping:
      return "pumping";
  }
  return "?";
}

const char* name_of(WindowCall call) {
  switch (call) {
    case WindowCall::none:
      return "no call";
    case WindowCall::create:
      return "create";
    case WindowCall::paint:
      return "paint";
    case WindowCall::pump:
      return "pump";
    case WindowCall::destroy:
      return "destroy";
  }
  return "?";
}

void PrintTo(const PreviewState& state, std::ostream* out) {
  *out << (state.visible ? "wanted/" : "unwanted/") << name_of(state.window);
}

void PrintTo(const Step& step, std::ostream* out) {
  PrintTo(step.next, out);
  *out << " + " << name_of(step.call);
}

namespace {

// The states by what the user sees; the busy ones carry the wish separately.
constexpr PreviewState HIDDEN{false, Window::none};
constexpr PreviewState REQUESTED{true, Window::none};
constexpr PreviewState OPEN{true, Window::open};
// Hidden by a thread that may not destroy the window: still on screen until
// the window's own thread takes it down.
constexpr PreviewState LEFT_OPEN{false, Window::open};
constexpr PreviewState OPENING{true, Window::opening};
constexpr PreviewState OPENING_UNWANTED{false, Window::opening};
constexpr PreviewState PAINTING{true, Window::painting};
constexpr PreviewState PAINTING_UNWANTED{false, Window::painting};
constexpr PreviewState PUMPING{true, Window::pumping};
constexpr PreviewState PUMPING_UNWANTED{false, Window::pumping};

constexpr Input on_own(Event event) { return {event, true, false, false}; }
// From a thread that may not touch the window: the tray on Win32, or a
// later run's worker there.
constexpr Input on_other(Event event) { return {event, false, false, false}; }
constexpr Input frame_after_user_close() { return {Event::frame, true, true, false}; }
constexpr Input pumped(bool probe_open, bool user_closed) {
  return {Event::pumped, true, user_closed, probe_open};
}

struct Row {
  const char* name;
  PreviewState from;
  Input input;
  PreviewState to;
  WindowCall call;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class PreviewTransition : public testing::TestWithParam<Row> {};

TEST_P(PreviewTransition, LeadsToTheStateAndTheCall) {
  const Row& row = GetParam();
  EXPECT_EQ(next_step(row.from, row.input), (Step{row.to, row.call})) << row.name;
}

using WC = WindowCall;

std::string test_name(const testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char c : std::string(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

// Each operation in each state a user can meet, as the preview's contract
// lists them.
const Row EVERY_OPERATION[] = {
    {"hidden: show records the wish", HIDDEN, on_own(Event::show), REQUESTED, WC::none},
    {"hidden: hide", HIDDEN, on_own(Event::hide), HIDDEN, WC::none},
    {"hidden: a frame is dropped", HIDDEN, on_own(Event::frame), HIDDEN, WC::none},
    {"hidden: pump", HIDDEN, on_own(Event::pump), HIDDEN, WC::none},
    {"requested: show again", REQUESTED, on_own(Event::show), REQUESTED, WC::none},
    {"requested: hide before any frame", REQUESTED, on_own(Event::hide), HIDDEN, WC::none},
    {"requested: pump before any frame", REQUESTED, on_own(Event::pump), REQUESTED, WC::none},
    {"requested: the first frame creates", REQUESTED, on_own(Event::frame), OPENING, WC::create},
    {"opening: created", OPENING, on_own(Event::shown), OPEN, WC::none},
    {"open: show", OPEN, on_own(Event::show), OPEN, WC::none},
    {"open: a later frame paints", OPEN, on_own(Event::frame), PAINTING, WC::paint},
    {"painting: painted", PAINTING, on_own(Event::shown), OPEN, WC::none},
    {"open: hide destroys", OPEN, on_own(Event::hide), HIDDEN, WC::destroy},
    {"open: pump", OPEN, on_own(Event::pump), PUMPING, WC::pump},
    {"pumping: still open", PUMPING, pumped(true, false), OPEN, WC::none},
    {"pumping: the user closed it", PUMPING, pumped(false, false), HIDDEN, WC::none},
    {"pumping: closed, then shown again by a frame", PUMPING, pumped(true, true), HIDDEN,
     WC::destroy},
    {"open: a frame after the user's close", OPEN, frame_after_user_close(), OPEN, WC::none},
};
INSTANTIATE_TEST_SUITE_P(Operations, PreviewTransition, testing::ValuesIn(EVERY_OPERATION),
                         test_name);

// A hide or show from the tray while the worker is inside a window call:
// the call's end settles it, and a hide always ends with no window.
const Row DURING_A_CALL[] = {
    {"opening: hide", OPENING, on_own(Event::hide), OPENING_UNWANTED, WC::none},
    {"opening, hidden meanwhile: created", OPENING_UNWANTED, on_own(Event::shown), HIDDEN,
     WC::destroy},
    {"opening, hidden meanwhile: shown again", OPENING_UNWANTED, on_own(Event::show), OPENING,
     WC::none},
    {"painting: hide", PAINTING, on_own(Event::hide), PAINTING_UNWANTED, WC::none},
    {"painting: hide from a thread that may not destroy", PAINTING, on_other(Event::hide),
     PAINTING_UNWANTED, WC::none},
    {"painting, hidden meanwhile: painted", PAINTING_UNWANTED, on_own(Event::shown), HIDDEN,
     WC::destroy},
    {"painting, hidden meanwhile: shown again", PAINTING_UNWANTED, on_own(Event::show), PAINTING,
     WC::none},
    {"pumping: hide", PUMPING, on_own(Event::hide), PUMPING_UNWANTED, WC::none},
    {"pumping, hidden meanwhile: still open", PUMPING_UNWANTED, pumped(true, false), HIDDEN,
     WC::destroy},
    {"pumping, hidden meanwhile: the user closed it", PUMPING_UNWANTED, pumped(false, false),
     HIDDEN, WC::none},
    {"opening: a frame from another thread", OPENING, on_other(Event::frame), OPENING, WC::none},
    {"painting: a frame from another thread", PAINTING, on_other(Event::frame), PAINTING, WC::none},
    {"pumping: a frame from another thread", PUMPING, on_other(Event::frame), PUMPING, WC::none},
    {"painting: the worker's tick", PAINTING, on_own(Event::service), PAINTING, WC::none},
};
INSTANTIATE_TEST_SUITE_P(DuringACall, PreviewTransition, testing::ValuesIn(DURING_A_CALL),
                         test_name);

// Where only the window's own thread may destroy it (Win32). A hide from the
// tray leaves the window to the worker, whose every tick takes it down,
// whether or not the camera brought a frame.
const Row OWNER_THREAD_ONLY[] = {
    {"open: hide from the tray", OPEN, on_other(Event::hide), LEFT_OPEN, WC::none},
    {"left open: the worker's tick without a frame", LEFT_OPEN, on_own(Event::service), HIDDEN,
     WC::destroy},
    {"left open: a frame on the worker", LEFT_OPEN, on_own(Event::frame), HIDDEN, WC::destroy},
    {"left open: pump on the worker", LEFT_OPEN, on_own(Event::pump), HIDDEN, WC::destroy},
    {"left open: the worker's last hide", LEFT_OPEN, on_own(Event::hide), HIDDEN, WC::destroy},
    {"left open: the tray's tick cannot destroy", LEFT_OPEN, on_other(Event::service), LEFT_OPEN,
     WC::none},
    {"left open: hide from the tray again", LEFT_OPEN, on_other(Event::hide), LEFT_OPEN, WC::none},
    {"left open: shown again before the worker came", LEFT_OPEN, on_own(Event::show), OPEN,
     WC::none},
    {"open: pump from another thread", OPEN, on_other(Event::pump), OPEN, WC::none},
    {"open: a later run's worker makes its own window", OPEN, on_other(Event::frame), OPENING,
     WC::create},
    {"left open: a later run's worker, preview unwanted", LEFT_OPEN, on_other(Event::frame),
     LEFT_OPEN, WC::none},
    {"open: the worker's tick leaves a wanted window", OPEN, on_own(Event::service), OPEN,
     WC::none},
    {"hidden: the worker's tick", HIDDEN, on_own(Event::service), HIDDEN, WC::none},
    {"requested: the worker's tick", REQUESTED, on_own(Event::service), REQUESTED, WC::none},
};
INSTANTIATE_TEST_SUITE_P(OwnerThreadOnly, PreviewTransition, testing::ValuesIn(OWNER_THREAD_ONLY),
                         test_name);

const Row FAILURES[] = {
    {"opening: the first frame failed", OPENING, on_own(Event::failed), REQUESTED, WC::destroy},
    {"opening, hidden meanwhile: failed", OPENING_UNWANTED, on_own(Event::failed), HIDDEN,
     WC::destroy},
    {"painting: failed keeps the window", PAINTING, on_own(Event::failed), OPEN, WC::none},
    {"painting, hidden meanwhile: failed", PAINTING_UNWANTED, on_own(Event::failed), HIDDEN,
     WC::destroy},
    {"pumping: failed keeps the window", PUMPING, on_own(Event::failed), OPEN, WC::none},
    {"hidden: destruction failed keeps the record", HIDDEN, on_own(Event::destroy_failed),
     LEFT_OPEN, WC::none},
    {"after a failed destruction the next hide tries again", LEFT_OPEN, on_own(Event::hide), HIDDEN,
     WC::destroy},
    {"opening: a failed destruction does not undo a new window", OPENING,
     on_own(Event::destroy_failed), OPENING, WC::none},
};
INSTANTIATE_TEST_SUITE_P(Failures, PreviewTransition, testing::ValuesIn(FAILURES), test_name);

// ---------------------------------------------------------------------------
// What holds for every state and input, whatever the rows above say.

std::vector<PreviewState> every_state() {
  std::vector<PreviewState> states;
  for (const bool visible : {false, true}) {
    for (const Window window :
         {Window::none, Window::opening, Window::open, Window::painting, Window::pumping}) {
      states.push_back({visible, window});
    }
  }
  return states;
}

std::vector<Input> every_input() {
  std::vector<Input> inputs;
  for (const Event event : {Event::show, Event::hide, Event::frame, Event::shown, Event::pump,
                            Event::pumped, Event::failed, Event::service, Event::destroy_failed}) {
    for (const bool own_thread : {false, true}) {
      for (const bool user_closed : {false, true}) {
        for (const bool probe_open : {false, true}) {
          inputs.push_back({event, own_thread, user_closed, probe_open});
        }
      }
    }
  }
  return inputs;
}

std::string describe(PreviewState state, const Input& input) {
  std::ostringstream out;
  PrintTo(state, &out);
  out << " event " << static_cast<int>(input.event) << (input.own_thread ? " own" : " other")
      << (input.user_closed ? " closed" : "") << (input.probe_open ? " probe-open" : "");
  return out.str();
}

TEST(PreviewProtocol, HoldsInEveryState) {
  for (const PreviewState state : every_state()) {
    for (const Input& input : every_input()) {
      const Step step = next_step(state, input);
      const std::string where = describe(state, input);
      if (input.event == Event::hide) {
        EXPECT_FALSE(step.next.visible) << where;
      }
      if (input.event == Event::show) {
        EXPECT_EQ(step, (Step{{true, state.window}, WindowCall::none})) << where;
      }
      // A window call happens only where the thread may make it; the one
      // call a foreign thread may make is a window of its own.
      if (!input.own_thread && (input.event == Event::hide || input.event == Event::frame ||
                                input.event == Event::pump || input.event == Event::service)) {
        EXPECT_TRUE(step.call == WindowCall::none || step.call == WindowCall::create) << where;
      }
      if (step.call == WindowCall::destroy) {
        EXPECT_EQ(step.next.window, Window::none) << where;
      }
      // Only the window's own thread's events end a busy state.
      const bool ends_a_call = input.event == Event::shown || input.event == Event::pumped ||
                               input.event == Event::failed;
      if (!ends_a_call && state.window != Window::none && state.window != Window::open) {
        EXPECT_EQ(step.next.window, state.window) << where;
      }
    }
  }
}

// The window's own thread's next step after a hide, as the worker makes it
// on its next tick: the end of the call it is inside, or else service().
Input next_worker_step(Window window) {
  switch (window) {
    case Window::opening:
    case Window::painting:
      return on_own(Event::shown);
    case Window::pumping:
      return pumped(true, false);
    case Window::none:
    case Window::open:
      break;
  }
  return on_own(Event::service);
}

TEST(PreviewProtocol, AHideFromEitherThreadLeavesNoWindowAfterTheWorkersNextStep) {
  for (const PreviewState state : every_state()) {
    for (const bool own_thread : {false, true}) {
      const Step hidden = next_step(state, {Event::hide, own_thread, false, false});
      const Step after = next_step(hidden.next, next_worker_step(hidden.next.window));
      const std::string where = describe(state, {Event::hide, own_thread, false, false});
      EXPECT_EQ(after.next, HIDDEN) << where;
      EXPECT_TRUE(hidden.call == WindowCall::destroy || after.call == WindowCall::destroy ||
                  state.window == Window::none)
          << "a window was left without a destruction: " << where;
    }
  }
}

}  // namespace
}  // namespace vantiro::preview

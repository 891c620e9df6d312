// The volume calls against a private sound server, next to what a user would
// script instead: one `pactl set-sink-volume` process per change. Wall time
// per call is what the worker's tick pays.

#include "process/subprocess.h"
#include "pulse/private_pulse.h"
#include "volume/volume.h"

#include <benchmark/benchmark.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/volume.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<vantiro::test::PrivatePulse> server;

// Alternates between two levels so that every call really changes the sink.
double level_for(std::int64_t i) { return (i % 2 == 0) ? 55.0 : 45.0; }

void set_volume(benchmark::State& state) {
  std::int64_t i = 0;
  vantiro::volume::set_system_volume(50.0);  // connects outside the timing
  for (auto _ : state) {
    vantiro::volume::set_system_volume(level_for(i++));
  }
}

void get_volume(benchmark::State& state) {
  vantiro::volume::get_system_volume();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vantiro::volume::get_system_volume());
  }
}

void pactl_set(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto result =
        vantiro::test::run_command({"pactl", "set-sink-volume", "@DEFAULT_SINK@",
                                    std::to_string(static_cast<int>(level_for(i++))) + "%"});
    if (!result.succeeded()) {
      state.SkipWithError(("pactl failed: " + result.errors).c_str());
      return;
    }
  }
}

// The floor of a set: one bare libpulse set over a kept connection, the sink
// looked up once beforehand, no error handling and no time bound. What
// set_system_volume costs beyond this is its per-call lookup of the default
// sink and its checks.
void pulse_set_floor(benchmark::State& state) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "vantiro-bench");
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  while (pa_context_get_state(context) != PA_CONTEXT_READY &&
         PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    pa_mainloop_iterate(loop, 1, nullptr);
  }
  const auto wait = [loop](pa_operation* operation) {
    while (operation != nullptr && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      pa_mainloop_iterate(loop, 1, nullptr);
    }
    if (operation != nullptr) {
      pa_operation_unref(operation);
    }
  };
  struct Sink {
    std::uint32_t index = PA_INVALID_INDEX;
    pa_cvolume volume{};
  } sink;
  wait(pa_context_get_sink_info_by_name(
      context, "@DEFAULT_SINK@",
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        if (eol == 0 && info != nullptr) {
          static_cast<Sink*>(data)->index = info->index;
          static_cast<Sink*>(data)->volume = info->volume;
        }
      },
      &sink));
  if (sink.index == PA_INVALID_INDEX) {
    state.SkipWithError("no default sink");
  } else {
    std::int64_t i = 0;
    for (auto _ : state) {
      pa_cvolume volume = sink.volume;
      pa_cvolume_set(&volume, volume.channels,
                     static_cast<pa_volume_t>(level_for(i++) / 100.0 * PA_VOLUME_NORM));
      wait(pa_context_set_sink_volume_by_index(context, sink.index, &volume, nullptr, nullptr));
    }
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  try {
    // Sets PULSE_SERVER for this process and every pactl it starts: nothing
    // here can reach the user's own sound server.
    server = std::make_unique<vantiro::test::PrivatePulse>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "volume bench: %s\n", error.what());
    return 1;
  }
  for (const auto& [name, fn] :
       {std::pair{"set_volume", &set_volume}, std::pair{"get_volume", &get_volume},
        std::pair{"pactl_set", &pactl_set}, std::pair{"pulse_set_floor", &pulse_set_floor}}) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

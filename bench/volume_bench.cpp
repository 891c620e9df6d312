// The volume calls against a private sound server, next to what a user would
// script instead: one `pactl set-sink-volume` process per change. Wall time
// per call is what the worker's tick pays.

#include "pulse/private_pulse.h"
#include "volume/volume.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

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
    std::string pct = std::to_string(static_cast<int>(level_for(i++))) + "%";
    std::vector<char*> argv{const_cast<char*>("pactl"), const_cast<char*>("set-sink-volume"),
                            const_cast<char*>("@DEFAULT_SINK@"), pct.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "pactl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("pactl could not be started");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pactl failed");
      return;
    }
  }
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
  for (const auto& [name, fn] : {std::pair{"set_volume", &set_volume},
                                 std::pair{"get_volume", &get_volume},
                                 std::pair{"pactl_set", &pactl_set}}) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

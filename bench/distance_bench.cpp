// The tracker's readout against the bare OpenCV calls it is made of, at three
// frame sizes and with OpenCV's detector on one thread and on its default
// thread pool. Each benchmark reports wall time and the whole process's CPU
// time per frame: on the thread pool the two differ, and the CPU time is what
// a utility running for hours costs the machine.

#include "bare_pipeline.h"
#include "frames.h"

#include "distance/distance.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using vantiro::bench::face_frames;
using vantiro::bench::LoopingCamera;

// Built once per size, before anything is timed, and shared by both kinds of
// benchmark so they see exactly the same pictures.
const std::vector<cv::Mat>& frames_for(cv::Size size) {
  static std::map<std::pair<int, int>, std::vector<cv::Mat>> cache;
  auto& frames = cache[{size.width, size.height}];
  if (frames.empty()) {
    frames = face_frames(size);
  }
  return frames;
}

// 1 thread, or OpenCV's default (its pool over every core).
void apply_threads(int threads) { cv::setNumThreads(threads == 1 ? 1 : -1); }

void tracker_read(benchmark::State& state, cv::Size size, int threads) {
  const auto& frames = frames_for(size);
  vantiro::distance::DistanceTracker tracker(
      [&frames](int) { return std::make_unique<LoopingCamera>(frames); }, VANTIRO_FACE_CASCADE);
  // After the constructor: the setting under test must win over whatever the
  // tracker chose for itself.
  apply_threads(threads);
  if (!tracker.start()) {
    state.SkipWithError("the in-memory camera did not open");
    return;
  }
  // The first detections fill OpenCV's caches and thread pool; not timed.
  for (int i = 0; i < 3; ++i) {
    benchmark::DoNotOptimize(tracker.read());
  }
  std::int64_t found = 0;
  for (auto _ : state) {
    auto readout = tracker.read();
    if (readout && readout->distance_cm) {
      ++found;
    }
    benchmark::DoNotOptimize(readout);
  }
  tracker.stop();
  state.counters["faces"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

// What read does, written out with nothing around it: the floor.
void bare_pipeline(benchmark::State& state, cv::Size size, int threads) {
  const auto& frames = frames_for(size);
  vantiro::bench::BarePipeline pipeline(VANTIRO_FACE_CASCADE);
  apply_threads(threads);
  std::size_t next = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    // A fresh frame each time, as the tracker hands its caller one to own.
    cv::Mat out;
    if (pipeline.run(frames[next], out)) {
      ++found;
    }
    next = (next + 1) % frames.size();
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["faces"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

void register_all() {
  const cv::Size sizes[] = {{320, 240}, {640, 480}, {1280, 720}};
  for (const auto& size : sizes) {
    frames_for(size);
    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    for (const int threads : {1, 0}) {
      const std::string suffix = dims + (threads == 1 ? "/threads:1" : "/threads:default");
      // Tracker and floor side by side, so each pair runs under the same load.
      for (const auto& [name, fn] : {std::pair{"tracker_read/", &tracker_read},
                                     std::pair{"bare_pipeline/", &bare_pipeline}}) {
        benchmark::RegisterBenchmark((name + suffix).c_str(), fn, size, threads)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

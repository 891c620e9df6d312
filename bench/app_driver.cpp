// Runs the real tray application, built through its camera seam on frames of
// a real face held in memory, on a private display and a private sound
// server, and measures it from inside:
//   vantiro_bench_app monitor SECONDS [preview]
//     monitoring on (with the preview shown if asked): process CPU time per
//     tick, cores in use, resident set;
//   vantiro_bench_app idle SECONDS
//     monitoring off, the tray loop alone: CPU time and wake-ups;
//   vantiro_bench_app bare_tick TICKS
//     no application: one thread reads the same in-memory camera, detects
//     and draws with the bare OpenCV calls, then pauses for the worker's tick
//     interval, TICKS times. The floor a tick of the app is measured against:
//     like the worker, each detection starts after a pause, with whatever the
//     pause left of the caches and the clock.
//   vantiro_bench_app monitor_v4l2 SECONDS WIDTHxHEIGHT YUYV|MJPG
//   vantiro_bench_app bare_tick_v4l2 TICKS WIDTHxHEIGHT YUYV|MJPG
//     the same two through the user-space V4L2 camera linked into this
//     program, which offers only that size in that format: camera 0 opened
//     as the program opens it, OpenCV's streaming and its YUYV conversion or
//     JPEG decoding included, the same face frames (cut to the size's aspect)
//     scaled to that size. The floor brings the frames to 320 wide as the
//     tracker does.
// Prints `key: value` lines. The measured window starts after a settling
// period, so start-up work and the first detections are not counted.

#include "bare_pipeline.h"
#include "frames.h"
#include "task_totals.h"
#include "v4l2_camera/test_camera.h"

#include "app/vantiro_app.h"
#include "display/private_display.h"
#include "distance/camera_api.h"
#include "distance/distance_internal.h"
#include "process/subprocess.h"
#include "pulse/private_pulse.h"
#include "tray/tray_qt.h"

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SETTLE_MS = 2000;

std::atomic<long> camera_reads{0};
// The thread that reads the camera: the worker.
std::atomic<pid_t> reader_tid{0};

pid_t this_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Counts reads: one read is one tick of the worker.
class CountingCamera : public vantiro::bench::LoopingCamera {
 public:
  using LoopingCamera::LoopingCamera;
  bool read(cv::OutputArray image) override {
    camera_reads.fetch_add(1, std::memory_order_relaxed);
    // Asked once per thread: a system call on every tick would be ours, not the app's.
    thread_local const pid_t tid = this_tid();
    reader_tid.store(tid, std::memory_order_relaxed);
    return LoopingCamera::read(image);
  }
};

// Camera 0 opened as the program opens it, reads counted as above.
class CountingV4l2Camera : public cv::VideoCapture {
 public:
  explicit CountingV4l2Camera(int api) : cv::VideoCapture(0, api) {}
  bool read(cv::OutputArray image) override {
    camera_reads.fetch_add(1, std::memory_order_relaxed);
    thread_local const pid_t tid = this_tid();
    reader_tid.store(tid, std::memory_order_relaxed);
    return cv::VideoCapture::read(image);
  }
};

// The process's CPU time, or only the part spent in the kernel on its behalf.
double cpu_ms(bool kernel_only = false) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return (kernel_only ? 0.0 : ms(usage.ru_utime)) + ms(usage.ru_stime);
}

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field + ":") {
      long value = 0;
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

int write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) {
      return -1;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

long thread_count() {
  long n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// The frame size the benchmark feeds.
constexpr int FRAME_WIDTH = 320;
constexpr int FRAME_HEIGHT = 240;

// Mode `frames` (only for frames_from_child): writes the face frames to
// stdout as raw pixels.
int write_frames() {
  try {
    for (const auto& frame : vantiro::bench::face_frames({FRAME_WIDTH, FRAME_HEIGHT})) {
      const cv::Mat whole = frame.isContinuous() ? frame : frame.clone();
      if (write_all(STDOUT_FILENO, whole.data, whole.total() * whole.elemSize()) != 0) {
        return 1;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantiro_bench_app: %s\n", error.what());
    return 1;
  }
  return 0;
}

// The face frames, made by this program run again in mode `frames`: finding
// the photo's scale runs the detector many times on OpenCV's default thread
// pool and keeps the photo and a detector of its own, none of which the
// application has. Made here, they would add some 25 MB to the resident set
// being measured.
std::vector<cv::Mat> frames_from_child() {
  std::array<int, 2> fds{-1, -1};
  if (pipe2(fds.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::optional<vantiro::test::Subprocess> child;
  try {
    child.emplace(std::vector<std::string>{"/proc/self/exe", "frames"},
                  vantiro::test::SpawnOptions{.stdout_fd = fds[1], .stderr_fd = STDERR_FILENO});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  std::vector<cv::Mat> frames;
  for (;;) {
    cv::Mat frame(FRAME_HEIGHT, FRAME_WIDTH, CV_8UC3);
    const auto bytes = frame.total() * frame.elemSize();
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = read(fds[0], frame.data + got, bytes - got);
      if (n <= 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (got < bytes) {
      break;
    }
    frames.push_back(frame);
  }
  close(fds[0]);
  const auto status = child->wait_exit(std::chrono::minutes(1));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || frames.empty()) {
    throw std::runtime_error("the face frames could not be made");
  }
  return frames;
}

// CPU time and wake-ups of each thread over the measured window, keyed by
// thread id; a thread that started inside the window counts from zero.
std::map<pid_t, vantiro::bench::ThreadTotals> threads_since(
    const std::vector<vantiro::bench::ThreadTotals>& before) {
  std::map<pid_t, vantiro::bench::ThreadTotals> spent;
  for (auto thread : vantiro::bench::thread_totals(getpid())) {
    for (const auto& old : before) {
      if (old.tid == thread.tid) {
        thread.totals.cpu_ms -= old.totals.cpu_ms;
        thread.totals.switches -= old.totals.switches;
        thread.totals.voluntary -= old.totals.voluntary;
      }
    }
    spent[thread.tid] = thread;
  }
  return spent;
}

// Per tick, the main (tray) thread, the worker and the rest apart, and each
// of the rest by name, so that what a tick costs beyond the floor has an owner.
void print_thread_split(const std::vector<vantiro::bench::ThreadTotals>& before, long ticks,
                        pid_t worker) {
  if (ticks <= 0) {
    return;
  }
  const double n = static_cast<double>(ticks);
  vantiro::bench::TaskTotals main_thread, worker_thread, rest;
  std::map<std::string, double> rest_by_name;
  for (const auto& [tid, thread] : threads_since(before)) {
    auto& into = tid == getpid() ? main_thread : tid == worker ? worker_thread : rest;
    into.cpu_ms += thread.totals.cpu_ms;
    into.switches += thread.totals.switches;
    into.voluntary += thread.totals.voluntary;
    if (tid != getpid() && tid != worker) {
      rest_by_name[thread.name] += thread.totals.cpu_ms;
    }
  }
  std::printf("main_cpu_per_tick_ms: %.4f\n", main_thread.cpu_ms / n);
  std::printf("main_wakeups_per_tick: %.3f\n", static_cast<double>(main_thread.switches) / n);
  std::printf("worker_cpu_per_tick_ms: %.4f\n", worker_thread.cpu_ms / n);
  std::printf("worker_wakeups_per_tick: %.3f\n", static_cast<double>(worker_thread.switches) / n);
  std::printf("worker_sleeps_per_tick: %.3f\n", static_cast<double>(worker_thread.voluntary) / n);
  std::printf("other_cpu_per_tick_ms: %.4f\n", rest.cpu_ms / n);
  std::printf("other_wakeups_per_tick: %.3f\n", static_cast<double>(rest.switches) / n);
  for (const auto& [name, ms] : rest_by_name) {
    std::printf("other threads: %s %.4f ms per tick\n", name.c_str(), ms / n);
  }
}

// `jpeg_undecoded`: the camera hands its JPEG frames over as bytes, which
// each tick decodes as the tracker does.
int bare_tick(cv::VideoCapture& camera, long ticks, bool jpeg_undecoded = false) {
  // What the tracker's constructor sets: detection on the calling thread.
  cv::setNumThreads(1);
  vantiro::bench::BarePipeline pipeline(vantiro::distance::default_face_cascade_path().string());
  const auto pause = vantiro::app::TICK_INTERVAL_SECONDS;
  long faces = 0;
  const auto tick = [&] {
    cv::Mat frame;
    camera.read(frame);
    if (jpeg_undecoded) {
      frame = vantiro::distance::decode_jpeg_frame(frame);
    }
    cv::Mat out;
    if (pipeline.run(frame, out)) {
      ++faces;
    }
    std::this_thread::sleep_for(pause);
  };
  double cpu = 0;
  double sys = 0;
  double wall = 0;
  std::vector<vantiro::bench::ThreadTotals> before;
  pid_t loop_tid = 0;
  // On a thread of its own, as the worker runs; this one only waits.
  std::thread loop([&] {
    loop_tid = this_tid();
    const auto settle_end = Clock::now() + std::chrono::milliseconds(SETTLE_MS);
    while (Clock::now() < settle_end) {
      tick();
    }
    faces = 0;
    before = vantiro::bench::thread_totals(getpid());
    const double cpu0 = cpu_ms();
    const double sys0 = cpu_ms(true);
    const auto wall0 = Clock::now();
    for (long i = 0; i < ticks; ++i) {
      tick();
    }
    cpu = cpu_ms() - cpu0;
    sys = cpu_ms(true) - sys0;
    wall = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
    // Read here, while this thread is still alive to be counted.
    print_thread_split(before, ticks, loop_tid);
  });
  loop.join();
  const double n = static_cast<double>(ticks);
  std::printf("ticks: %ld\n", ticks);
  std::printf("faces: %ld\n", faces);
  std::printf("cpu_ms: %.1f\n", cpu);
  std::printf("wall_ms: %.1f\n", wall);
  std::printf("bare_tick_cpu_ms: %.3f\n", cpu / n);
  std::printf("updates_per_s: %.3f\n", wall > 0 ? n * 1000.0 / wall : -1.0);
  std::printf("sys_cpu_per_tick_ms: %.4f\n", sys / n);
  std::fflush(stdout);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: vantiro_bench_app monitor SECONDS [preview] | idle SECONDS"
               " | bare_tick TICKS | monitor_v4l2 SECONDS WIDTHxHEIGHT YUYV|MJPG"
               " | bare_tick_v4l2 TICKS WIDTHxHEIGHT YUYV|MJPG\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "frames") {
    return write_frames();
  }
  if (argc < 3) {
    return usage();
  }
  std::string mode = argv[1];
  const int seconds = std::atoi(argv[2]);
  const bool through_v4l2 = mode == "monitor_v4l2" || mode == "bare_tick_v4l2";
  cv::Size v4l2_size;
  const std::string v4l2_format = through_v4l2 && argc > 4 ? argv[4] : "";
  if (through_v4l2 && argc > 3) {
    std::sscanf(argv[3], "%dx%d", &v4l2_size.width, &v4l2_size.height);
  }
  const bool with_preview = !through_v4l2 && argc > 3 && std::string(argv[3]) == "preview";
  if ((mode != "monitor" && mode != "idle" && mode != "bare_tick" && !through_v4l2) ||
      seconds <= 0 ||
      (through_v4l2 && (v4l2_size.width < 64 || v4l2_size.width % 2 != 0 || v4l2_size.height < 48 ||
                        (v4l2_format != "YUYV" && v4l2_format != "MJPG")))) {
    return usage();
  }

  std::vector<cv::Mat> frames;
  std::optional<vantiro::test::TestCamera> v4l2_camera;
  try {
    frames = frames_from_child();
    if (through_v4l2) {
      // The 320 x 240 frames cut to the size's aspect around the face, whose
      // width at 320 wide stays as it was.
      const int cut_height = std::min(
          FRAME_HEIGHT,
          static_cast<int>(
              std::lround(FRAME_WIDTH * static_cast<double>(v4l2_size.height) / v4l2_size.width)));
      const cv::Rect cut(0, (FRAME_HEIGHT - cut_height) / 2, FRAME_WIDTH, cut_height);
      std::vector<cv::Mat> scaled;
      for (const auto& frame : frames) {
        cv::Mat resized;
        cv::resize(frame(cut), resized, v4l2_size, 0, 0, cv::INTER_LINEAR);
        scaled.push_back(resized);
      }
      v4l2_camera.emplace(std::filesystem::temp_directory_path() /
                          ("vantiro-bench-v4l2-" + std::to_string(getpid())));
      // Faster than the worker ticks, so a read never waits for a frame.
      v4l2_camera->offer(v4l2_format, {{v4l2_size, scaled}}, 60);
      mode = mode == "monitor_v4l2" ? "monitor" : "bare_tick";
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantiro_bench_app: %s\n", error.what());
    return 1;
  }
  if (mode == "bare_tick") {
    try {
      if (through_v4l2) {
        // As the tracker opens it: V4L2, then the size request.
        CountingV4l2Camera camera(cv::CAP_V4L2);
        camera.set(cv::CAP_PROP_FRAME_WIDTH, vantiro::distance::ANALYSIS_W);
        camera.set(cv::CAP_PROP_FRAME_HEIGHT, vantiro::distance::ANALYSIS_H);
        if (!camera.isOpened()) throw std::runtime_error("the V4L2 camera did not open");
        const bool jpeg_undecoded = vantiro::distance::take_jpeg_undecoded(camera);
        return bare_tick(camera, std::atol(argv[2]), jpeg_undecoded);
      }
      CountingCamera camera(frames);
      return bare_tick(camera, std::atol(argv[2]));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "vantiro_bench_app: %s\n", error.what());
      return 1;
    }
  }

  try {
    // Before anything connects: the app must only ever see these two.
    vantiro::test::PrivateDisplay display;
    vantiro::test::PrivatePulse sound;

    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    vantiro::tray::TrayRuntime runtime(qt_argc, qt_argv);
    vantiro::app::VantiroApp app(through_v4l2 ? vantiro::distance::CameraOpener([](int api) {
      return std::make_unique<CountingV4l2Camera>(api);
    })
                                              : vantiro::distance::CameraOpener([&frames](int) {
                                                  return std::make_unique<CountingCamera>(frames);
                                                }));

    double cpu0 = 0;
    double sys0 = 0;
    long reads0 = 0;
    long switches0 = 0;
    std::vector<vantiro::bench::ThreadTotals> threads0;
    Clock::time_point wall0;
    bool failed = false;

    QTimer::singleShot(0, [&] {
      if (mode == "monitor") {
        // The menu's own actions, as a user's clicks would run them.
        // Top of the menu: the monitoring item, then the preview item.
        vantiro::tray::qt_menu(*app.icon).actions().at(with_preview ? 1 : 0)->trigger();
        failed = !app.running;
      }
    });
    const auto finish = [&] {
      const double cpu = cpu_ms() - cpu0;
      const double sys = cpu_ms(true) - sys0;
      const double wall = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
      const long switches = vantiro::bench::task_totals(getpid()).switches - switches0;
      const long ticks = camera_reads.load() - reads0;
      const long rss_kb = status_kb("VmRSS");
      const long hwm_kb = status_kb("VmHWM");
      const long threads = thread_count();
      if (mode == "monitor") {
        std::printf("ticks: %ld\n", ticks);
        std::printf("cpu_ms: %.1f\n", cpu);
        std::printf("wall_ms: %.1f\n", wall);
        std::printf("cpu_per_tick_ms: %.3f\n", ticks > 0 ? cpu / static_cast<double>(ticks) : -1.0);
        std::printf("updates_per_s: %.3f\n",
                    wall > 0 ? static_cast<double>(ticks) * 1000.0 / wall : -1.0);
        std::printf("sys_cpu_per_tick_ms: %.4f\n",
                    ticks > 0 ? sys / static_cast<double>(ticks) : -1.0);
        std::printf("cores: %.3f\n", cpu / wall);
        std::printf("rss_mb: %.1f\n", static_cast<double>(rss_kb) / 1024.0);
        std::printf("rss_peak_mb: %.1f\n", static_cast<double>(hwm_kb) / 1024.0);
        std::printf("status: %s\n", app.status_text().c_str());
        print_thread_split(threads0, ticks, reader_tid.load());
      } else {
        std::printf("idle_cpu_ms: %.2f\n", cpu);
        std::printf("idle_wakeups: %ld\n", switches);
        std::printf("wall_ms: %.1f\n", wall);
        std::printf("rss_mb: %.1f\n", static_cast<double>(rss_kb) / 1024.0);
      }
      std::printf("threads: %ld\n", threads);
      std::fflush(stdout);
      app.quit();
    };
    // Precise timers: Qt lets longer coarse ones slip by 5 %.
    QTimer::singleShot(SETTLE_MS, Qt::PreciseTimer, [&] {
      reads0 = camera_reads.load();
      threads0 = vantiro::bench::thread_totals(getpid());
      switches0 = 0;
      for (const auto& thread : threads0) {
        switches0 += thread.totals.switches;
      }
      wall0 = Clock::now();
      cpu0 = cpu_ms();
      sys0 = cpu_ms(true);
      QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, finish);
    });
    app.run();
    if (failed) {
      std::fprintf(stderr, "vantiro_bench_app: monitoring did not start\n");
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantiro_bench_app: %s\n", error.what());
    return 1;
  }
  return 0;
}

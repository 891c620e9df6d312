// Runs the real tray application, built through its camera seam on frames of
// a real face held in memory, on a private display and a private sound
// server, and measures it from inside:
//   vantiro_bench_app monitor SECONDS [preview]
//     monitoring on (with the preview shown if asked): process CPU time per
//     tick, cores in use, resident set;
//   vantiro_bench_app idle SECONDS
//     monitoring off, the tray loop alone: CPU time and wake-ups.
// Prints `key: value` lines. The measured window starts after a settling
// period, so start-up work and the first detections are not counted.

#include "frames.h"
#include "task_totals.h"

#include "app/tray_qt.h"
#include "app/vantiro_app.h"
#include "display/private_display.h"
#include "process/subprocess.h"
#include "pulse/private_pulse.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SETTLE_MS = 2000;

std::atomic<long> camera_reads{0};

// Counts reads: one read is one tick of the worker.
class CountingCamera : public vantiro::bench::LoopingCamera {
 public:
  using LoopingCamera::LoopingCamera;
  bool read(cv::OutputArray image) override {
    camera_reads.fetch_add(1, std::memory_order_relaxed);
    return LoopingCamera::read(image);
  }
};

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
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

int usage() {
  std::fprintf(stderr, "usage: vantiro_bench_app monitor SECONDS [preview] | idle SECONDS\n");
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
  const std::string mode = argv[1];
  const int seconds = std::atoi(argv[2]);
  const bool with_preview = argc > 3 && std::string(argv[3]) == "preview";
  if ((mode != "monitor" && mode != "idle") || seconds <= 0) {
    return usage();
  }

  std::vector<cv::Mat> frames;
  try {
    frames = frames_from_child();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantiro_bench_app: %s\n", error.what());
    return 1;
  }

  try {
    // Before anything connects: the app must only ever see these two.
    vantiro::test::PrivateDisplay display;
    vantiro::test::PrivatePulse sound;

    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    vantiro::app::TrayRuntime runtime(qt_argc, qt_argv);
    vantiro::app::VantiroApp app(
        [&frames](int) { return std::make_unique<CountingCamera>(frames); });

    double cpu0 = 0;
    long reads0 = 0;
    long switches0 = 0;
    Clock::time_point wall0;
    bool failed = false;

    QTimer::singleShot(0, [&] {
      if (mode == "monitor") {
        // The menu's own actions, as a user's clicks would run them.
        // Top of the menu: the monitoring item, then the preview item.
        vantiro::app::qt_menu(*app.icon).actions().at(with_preview ? 1 : 0)->trigger();
        failed = !app.running;
      }
    });
    const auto finish = [&] {
      const double cpu = cpu_ms() - cpu0;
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
        std::printf("cores: %.3f\n", cpu / wall);
        std::printf("rss_mb: %.1f\n", static_cast<double>(rss_kb) / 1024.0);
        std::printf("rss_peak_mb: %.1f\n", static_cast<double>(hwm_kb) / 1024.0);
        std::printf("status: %s\n", app.status_text().c_str());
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
      switches0 = vantiro::bench::task_totals(getpid()).switches;
      wall0 = Clock::now();
      cpu0 = cpu_ms();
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

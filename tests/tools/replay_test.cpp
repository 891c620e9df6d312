/*
 * Runs the replay tool as a child process and checks its exit status, its CSV on stdout and its
 * messages on stderr. A test makes a scratch directory, passes the tool a picture sequence, a
 * camera or a missing path through one shell helper, then judges the captured result. For the
 * picture sequence, the expected CSV is computed here from the face widths alone, so the tool's
 * detection and arithmetic are checked together.
 */
#include "faces/faces.h"
#include "v4l2_camera/test_camera.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  // Stays -1 when the shell could not be started or did not exit normally.
  int status = -1;
  std::string out;
  std::string err;
};

// Both strings reach the shell unquoted, so spaces in `args` separate arguments. `environment`
// holds assignments placed before the command and must end with a space. They apply to the tool,
// not to the shell that starts it.
ToolRun run_replay(const std::string& args, const fs::path& scratch,
                   const std::string& environment = "") {
  // popen captures one stream, so stderr goes through a file, read once the tool has ended.
  const fs::path err_file = scratch / "stderr.txt";
  const std::string command =
      environment + std::string(VANTIRO_REPLAY) + " " + args + " 2>" + err_file.string();
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  // The loop above reads to end of file first, so the tool cannot block on a full pipe while it is
  // waited for.
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream err(err_file);
  run.err.assign(std::istreambuf_iterator<char>(err), {});
  return run;
}

class ScratchDir {
 public:
  // Needs a running test, since the directory takes its name. The process id keeps simultaneous
  // runs apart.
  ScratchDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("vantiro-replay-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The tracker's arithmetic written out independently: width smoothing, the
// pinhole distance, the clamped line, level smoothing, halves-to-even.
std::string expected_csv(const std::vector<int>& widths) {
  std::ostringstream csv;
  csv << "frame,face_found,distance_cm,level\n";
  std::optional<double> fw;
  double level = 1.0;
  int misses = 0;
  for (size_t i = 0; i < widths.size(); ++i) {
    std::string distance;
    if (widths[i] > 0) {
      misses = 0;
      // The first width is taken whole, later ones move 45 % of the way: 96 then 120 gives 106.8,
      // hence 63 cm.
      fw = fw ? *fw + (widths[i] - *fw) * 0.45 : widths[i];
      const double d = 6720.0 / std::max(1.0, *fw);
      const double t = std::clamp((d - 40) / 60, 0.0, 1.0);
      // A first width of 96 gives 70 cm, t = 0.5 and a target of 0.7, so the level goes from 1.0
      // to 0.946.
      level = level + (0.4 + t * 0.6 - level) * 0.18;
      distance = std::to_string(static_cast<int>(std::nearbyint(d)));
    } else {
      ++misses;
    }
    char line[96];
    // Eight misses in a row still count as found; the ninth, frame 12 in the sequence below,
    // prints 0. Meanwhile the distance is empty and the level holds. Seventeen digits identify a
    // double exactly, so comparing text compares values.
    std::snprintf(line, sizeof line, "%zu,%d,%s,%.17g\n", i, misses <= 8 ? 1 : 0, distance.c_str(),
                  level);
    csv << line;
  }
  return csv.str();
}

TEST(Replay, PhotoSequenceMatchesTheArithmetic) {
  ScratchDir scratch;
  // Faces coming nearer, an absence long enough to count as lost, a return.
  std::vector<int> widths = {96, 96, 120, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 168, 67};
  for (size_t i = 0; i < widths.size(); ++i) {
    const cv::Mat frame =
        widths[i] ? vantiro::test::face_frame(widths[i]) : vantiro::test::empty_frame();
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.png", i);
    ASSERT_TRUE(cv::imwrite((scratch.path() / name).string(), frame));
  }
  const fs::path annotated = scratch.path() / "annotated";
  const ToolRun run =
      run_replay((scratch.path() / "%04d.png").string() + " --annotated " + annotated.string(),
                 scratch.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected_csv(widths));
  EXPECT_NE(run.err.find("frames 15, with a detection 6"), std::string::npos) << run.err;
  for (const char* name : {"0000.png", "0014.png"}) {
    const cv::Mat image = cv::imread((annotated / name).string());
    EXPECT_EQ(image.size(), cv::Size(320, 240)) << name;
  }
  EXPECT_FALSE(fs::exists(annotated / "0015.png"));
}

// Camera 0 through OpenCV's V4L2 back end, the user-space camera preloaded
// into the tool (after the sanitizer's runtime, which must come first).
TEST(Replay, CameraReadsCameraZeroThroughV4l2) {
  ScratchDir scratch;
  // Declared after `scratch`, so it is destroyed before its directory is removed.
  vantiro::test::TestCamera camera(scratch.path() / "camera");
  // Only 640 x 480, MJPG: the scene of the 96 px face (70 cm) at 320 x 240,
  // which the tracker finds a pixel or two off once the frame is brought to
  // 320 wide.
  camera.offer("MJPG", {{{640, 480}, {vantiro::test::scene_frame(96, {640, 480})}}});
  const std::string preload = vantiro::test::camera_preload();
  const ToolRun run = run_replay(
      "--camera --frames 5", scratch.path(),
      "LD_PRELOAD='" + preload + "' VANTIRO_V4L2_CAMERA='" + camera.control_file().string() + "' ");
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream rows(run.out);
  std::string row;
  std::getline(rows, row);
  EXPECT_EQ(row, "frame,face_found,distance_cm,level");
  int lines = 0;
  while (std::getline(rows, row)) {
    ++lines;
    const std::string start = std::to_string(lines - 1) + ",1,";
    ASSERT_EQ(row.rfind(start, 0), 0u) << row;
    // stoi stops at the comma after the distance.
    EXPECT_NEAR(std::stoi(row.substr(start.size())), 70, 2) << row;
  }
  EXPECT_EQ(lines, 5) << run.out;
}

TEST(Replay, UnopenableSourceIsReported) {
  ScratchDir scratch;
  const std::string missing = (scratch.path() / "no-such-video.avi").string();
  const ToolRun run = run_replay(missing, scratch.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(missing), std::string::npos) << run.err;
}

}  // namespace

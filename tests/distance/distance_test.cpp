#include "distance/distance.h"
#include "distance/distance_internal.h"

#include "common/rounding.h"
#include "faces/faces.h"
#include "process/environment.h"
#include "process/scratch_folder.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantiro::distance {
namespace {

using test::empty_frame;
using test::face_frame;
using test::ScratchFolder;
using test::ScriptedCamera;

// The decimal values worked out by hand; the tracker's double arithmetic may
// differ from them only in the last bits.
constexpr double EXACT = 1e-12;

TEST(Rounding, HalvesGoToTheEvenNeighbour) {
  const std::vector<std::pair<double, int>> cases = {
      {62.5, 62}, {63.5, 64}, {52.5, 52}, {0.5, 0}, {1.5, 2}, {94.6, 95}, {62.4999, 62}, {-0.5, 0}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(common::round_half_even(value), expected) << "value " << value;
  }
}

TEST(VolumeForDistance, FollowsTheClampedLine) {
  const std::vector<std::pair<double, double>> cases = {
      {30, 0.4},     {40, 0.4},  {41, 0.41000000000000003},
      {55, 0.55},    {70, 0.7},  {84, 0.84},
      {99.9, 0.999}, {100, 1.0}, {168, 1.0},
      {-5, 0.4}};
  for (const auto& [d, level] : cases) {
    EXPECT_EQ(volume_for_distance(d), level) << "distance " << d;
  }
}

TEST(LargestFace, AreaDecidesAndTheFirstWinsTies) {
  struct Case {
    const char* name;
    std::vector<cv::Rect> faces;
    std::optional<cv::Rect> expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"one", {{5, 5, 50, 50}}, cv::Rect(5, 5, 50, 50)},
      {"taller beats wider", {{0, 0, 100, 100}, {200, 0, 90, 120}}, cv::Rect(200, 0, 90, 120)},
      {"equal areas: first listed", {{0, 0, 60, 60}, {100, 0, 60, 60}}, cv::Rect(0, 0, 60, 60)},
      {"equal areas, other shape", {{0, 0, 40, 90}, {100, 0, 60, 60}}, cv::Rect(0, 0, 40, 90)},
      {"largest last",
       {{0, 0, 40, 40}, {50, 0, 45, 45}, {100, 0, 80, 80}},
       cv::Rect(100, 0, 80, 80)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(largest_face(c.faces), c.expected) << c.name;
  }
}

// Counts the releases asked of it into a counter that outlives it: the
// tracker deletes its camera on stop, so a test cannot ask the camera then.
class ReleaseCountingCamera : public ScriptedCamera {
 public:
  ReleaseCountingCamera(std::vector<cv::Mat> frames, bool opened, int& releases)
      : ScriptedCamera(std::move(frames), opened), _releases(releases) {}
  void release() override {
    ++_releases;
    ScriptedCamera::release();
  }

 private:
  int& _releases;
};

// A tracker whose camera plays the given frames; `camera` stays valid until
// the tracker releases it, `releases` for the tracker's life.
struct ScriptedTracker {
  explicit ScriptedTracker(std::vector<cv::Mat> frames)
      : tracker([this, frames](int) {
          auto cam = std::make_unique<ReleaseCountingCamera>(frames, true, releases);
          camera = cam.get();
          ++opens;
          return cam;
        }) {}

  std::vector<Readout> read_all(size_t count) {
    std::vector<Readout> out;
    for (size_t i = 0; i < count; ++i) {
      auto readout = tracker.read();
      EXPECT_TRUE(readout.has_value()) << "frame " << i;
      if (readout) out.push_back(std::move(*readout));
    }
    return out;
  }

  ScriptedCamera* camera = nullptr;
  int opens = 0;
  int releases = 0;
  DistanceTracker tracker;
};

std::vector<cv::Mat> repeat(const cv::Mat& frame, int count) {
  return std::vector<cv::Mat>(static_cast<size_t>(count), frame);
}

std::vector<cv::Mat> concat(std::initializer_list<std::vector<cv::Mat>> parts) {
  std::vector<cv::Mat> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(DistanceTracker, SteadyFaceGlidesTowardsItsLevel) {
  ScriptedTracker t(repeat(face_frame(96), 4));
  ASSERT_TRUE(t.tracker.start());
  const auto readouts = t.read_all(4);
  const double levels[] = {0.946, 0.90172, 0.8654104, 0.835636528};
  const int percents[] = {95, 90, 87, 84};
  for (size_t i = 0; i < readouts.size(); ++i) {
    EXPECT_TRUE(readouts[i].face_found) << "frame " << i;
    EXPECT_EQ(readouts[i].distance_cm, 70) << "frame " << i;
    EXPECT_NEAR(readouts[i].level, levels[i], EXACT) << "frame " << i;
    EXPECT_EQ(common::round_half_even(readouts[i].level * 100), percents[i]) << "frame " << i;
  }
}

TEST(DistanceTracker, WidthIsSmoothedBeforeTheDistance) {
  ScriptedTracker t(std::vector<cv::Mat>{face_frame(96), face_frame(120)});
  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(2);
  EXPECT_EQ(r[0].distance_cm, 70);
  EXPECT_NEAR(r[0].level, 0.946, EXACT);
  // Smoothed width 106.8 gives 62.92 cm: 63 shown, the level from 62.92.
  EXPECT_EQ(r[1].distance_cm, 63);
  EXPECT_NEAR(r[1].level, 0.8889784269662921, EXACT);
}

struct FirstFaceCase {
  int width;
  cv::Size frame;
  int distance_cm;
  double level;  // after one frame from a fresh start: 1 + (target - 1) * 0.18
};

void PrintTo(const FirstFaceCase& c, std::ostream* os) { *os << c.width << " px in " << c.frame; }

class FirstFace : public testing::TestWithParam<FirstFaceCase> {};

TEST_P(FirstFace, GivesDistanceAndLevel) {
  const auto& c = GetParam();
  ScriptedTracker t(std::vector<cv::Mat>{face_frame(c.width, c.frame)});
  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].face_found);
  EXPECT_EQ(r[0].distance_cm, c.distance_cm);
  EXPECT_NEAR(r[0].level, c.level, EXACT);
}

INSTANTIATE_TEST_SUITE_P(
    CurveEnds, FirstFace,
    testing::Values(FirstFaceCase{168, {320, 240}, 40, 0.892},  // exactly NEAR_CM
                    FirstFaceCase{200, {320, 240}, 34, 0.892},  // nearer: same target
                    FirstFaceCase{67, {320, 240}, 100, 1.0},    // 100.3 cm: at the top
                    FirstFaceCase{45, {320, 240}, 149, 1.0},
                    // 52.5 cm: shown as the even 52, the level from 52.5 (target 0.525)
                    FirstFaceCase{128, {320, 240}, 52, 0.9145},
                    // 320 wide at another height: the same widths and distances
                    FirstFaceCase{96, {320, 180}, 70, 0.946}),
    [](const auto& p) {
      return std::to_string(p.param.width) + "px_" + std::to_string(p.param.frame.width);
    });

TEST(DistanceTracker, NobodyInViewCountsAsPresentForEightFrames) {
  ScriptedTracker t(repeat(empty_frame(), 10));
  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(10);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].face_found, i < 8) << "miss " << i + 1;
    EXPECT_FALSE(r[i].distance_cm.has_value()) << "miss " << i + 1;
    EXPECT_EQ(r[i].level, 1.0) << "miss " << i + 1;
  }
}

TEST(DistanceTracker, DetectionResetsTheMissCount) {
  const cv::Mat face = face_frame(96);
  ScriptedTracker t(concat({{face}, repeat(empty_frame(), 9), {face}, repeat(empty_frame(), 8)}));
  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(19);
  EXPECT_TRUE(r[8].face_found) << "8th miss still present";
  EXPECT_FALSE(r[9].face_found) << "9th miss lost";
  EXPECT_TRUE(r[10].face_found) << "the face is back";
  EXPECT_TRUE(r[18].face_found) << "8 misses after the return";
  for (size_t i = 1; i <= 9; ++i) {
    EXPECT_EQ(r[i].level, r[0].level) << "a miss leaves the level";
  }
}

TEST(DistanceTracker, SmoothingSurvivesAnAbsence) {
  ScriptedTracker t(concat({{face_frame(96)}, repeat(empty_frame(), 9), {face_frame(168)}}));
  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(11);
  EXPECT_FALSE(r[9].face_found);
  // Width 96 + (168 - 96) * 0.45 = 128.4, blended with the width from before.
  EXPECT_EQ(r[10].distance_cm, 52);
  EXPECT_NEAR(r[10].level, 0.8699256074766355, EXACT);
}

TEST(DistanceTracker, FailedAndEmptyReadsAreNotFrames) {
  // An empty image between real frames yields nothing and is not a miss.
  ScriptedTracker t(
      concat({{face_frame(96)}, repeat(empty_frame(), 8), {cv::Mat()}, {empty_frame()}}));
  ASSERT_TRUE(t.tracker.start());
  const auto before = t.read_all(9);
  EXPECT_TRUE(before[8].face_found);
  EXPECT_FALSE(t.tracker.read().has_value()) << "empty image";
  const auto after = t.tracker.read();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->face_found) << "the 9th real miss, not the 10th read";
  EXPECT_FALSE(t.tracker.read().has_value()) << "the source has ended: reads fail";
}

TEST(DistanceTracker, LargestOfTwoRealFacesDecides) {
  const cv::Mat frame = test::two_faces_frame(60, 90, {320, 240});
  const auto faces = test::detect_faces(frame);
  ASSERT_EQ(faces.size(), 2u);
  const auto largest = largest_face(faces);
  ScriptedTracker t(std::vector<cv::Mat>{frame});
  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(1);
  EXPECT_EQ(r[0].distance_cm, common::round_half_even(6720.0 / largest->width));
  EXPECT_NE(r[0].distance_cm,
            common::round_half_even(6720.0 / (faces[0].width + faces[1].width - largest->width)));
}

// The detector's neighbour threshold: a face that one neighbour fewer would
// find is not reported, and one that one neighbour more would miss is.
TEST(DistanceTracker, ReportsFacesWithFiveNeighboursExactly) {
  const cv::Mat four_would_find = test::neighbour_edge_frame(4);
  const cv::Mat six_would_miss = test::neighbour_edge_frame(5);
  ScriptedTracker t(std::vector<cv::Mat>{four_would_find, six_would_miss});
  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].distance_cm.has_value()) << "a face with too few neighbours was reported";
  EXPECT_TRUE(r[1].distance_cm.has_value()) << "a face with just enough neighbours was missed";
}

TEST(DistanceTracker, StartAsksForSmallFramesAndResets) {
  ScriptedTracker t(repeat(face_frame(96), 3));
  ASSERT_TRUE(t.tracker.start());
  const std::vector<std::pair<int, double>> asked = {{cv::CAP_PROP_FRAME_WIDTH, 320},
                                                     {cv::CAP_PROP_FRAME_HEIGHT, 240}};
  EXPECT_EQ(t.camera->requests(), asked);
  t.read_all(3);

  t.tracker.stop();
  EXPECT_EQ(t.releases, 1);
  t.tracker.stop();  // harmless when nothing is held
  EXPECT_FALSE(t.tracker.read().has_value()) << "read after stop";

  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(1);
  EXPECT_NEAR(r[0].level, 0.946, EXACT) << "a new start forgets the old width and level";
}

// A camera that came back within a run: the tracker goes on where it was,
// the face width, the level and the misses in a row alike.
TEST(DistanceTracker, AReopenGoesOnWithTheSmoothingAndTheMisses) {
  const cv::Mat face = face_frame(96);
  const std::vector<std::vector<cv::Mat>> cameras = {
      concat({repeat(face, 3), repeat(empty_frame(), 8)}), {empty_frame(), face}};
  std::size_t opened = 0;
  DistanceTracker tracker([&](int) {
    return std::make_unique<ScriptedCamera>(cameras.at(std::min(opened++, cameras.size() - 1)));
  });
  ASSERT_TRUE(tracker.start());
  std::optional<Readout> last;
  for (int i = 0; i < 11; ++i) {
    last = tracker.read();
    ASSERT_TRUE(last) << "frame " << i;
  }
  EXPECT_TRUE(last->face_found) << "the 8th miss";
  EXPECT_NEAR(last->level, 0.8654104, EXACT);

  ASSERT_TRUE(tracker.reopen());
  EXPECT_EQ(opened, 2u);
  const auto miss = tracker.read();
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->face_found) << "the 9th miss in a row, the first after the reopening";
  EXPECT_NEAR(miss->level, 0.8654104, EXACT);
  const auto back = tracker.read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->distance_cm, 70);
  // The fourth step of the glide, not the first of a fresh start (0.946).
  EXPECT_NEAR(back->level, 0.835636528, EXACT);
}

// OpenCV's V4L2 back end reads its select() wait from this variable at its
// first read. The tracker's bound is the program's own: whatever the
// environment held before, the tracker leaves its own value there.
constexpr const char* SELECT_TIMEOUT = "OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT";

struct FoundTimeout {
  const char* name;
  std::optional<std::string> value;
  friend void PrintTo(const FoundTimeout& c, std::ostream* out) { *out << c.name; }
};

class SelectTimeout : public testing::TestWithParam<FoundTimeout> {
 protected:
  void SetUp() override { test::put_env(SELECT_TIMEOUT, GetParam().value); }
  void TearDown() override { test::put_env(SELECT_TIMEOUT, _saved); }

 private:
  std::optional<std::string> _saved = test::get_env(SELECT_TIMEOUT);
};

TEST_P(SelectTimeout, FoundInTheEnvironmentGivesWayToTheReadBound) {
  const ScriptedTracker t(std::vector<cv::Mat>{});
  EXPECT_EQ(test::get_env(SELECT_TIMEOUT), std::to_string(CAMERA_READ_TIMEOUT_SECONDS.count()))
      << "found: " << GetParam().value.value_or("(unset)");
}

// Longer and shorter waits, the bound itself, what OpenCV cannot parse.
const FoundTimeout FOUND_TIMEOUTS[] = {
    {"Unset", std::nullopt}, {"Ten", "10"}, {"One", "1"},          {"Two", "2"},
    {"Zero", "0"},           {"Empty", ""}, {"NotANumber", "soon"}};

INSTANTIATE_TEST_SUITE_P(Found, SelectTimeout, testing::ValuesIn(FOUND_TIMEOUTS),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(DistanceTracker, ReadBeforeStartYieldsNothing) {
  ScriptedTracker t(std::vector<cv::Mat>{face_frame(96)});
  t.tracker.stop();
  EXPECT_FALSE(t.tracker.read().has_value());
  EXPECT_EQ(t.opens, 0) << "the constructor opens no camera";
}

TEST(DistanceTracker, FallsBackToTheDefaultBackend) {
  std::vector<int> apis;
  DistanceTracker tracker([&](int api) -> std::unique_ptr<cv::VideoCapture> {
    apis.push_back(api);
    return std::make_unique<ScriptedCamera>(repeat(empty_frame(), 1), api == cv::CAP_ANY);
  });
  ASSERT_TRUE(tracker.start());
  EXPECT_EQ(apis, (std::vector<int>{primary_camera_api(), cv::CAP_ANY}));
  EXPECT_TRUE(tracker.read().has_value());
}

TEST(DistanceTracker, NoCameraAtAll) {
  int releases = 0;
  DistanceTracker tracker([&](int) {
    return std::make_unique<ReleaseCountingCamera>(repeat(face_frame(96), 1), false, releases);
  });
  EXPECT_FALSE(tracker.start());
  EXPECT_FALSE(tracker.read().has_value());
  tracker.stop();
  EXPECT_EQ(releases, 1) << "the unopened capture is released by stop";
}

// The detector's file, in a folder whose name is not ASCII (as a user's
// Downloads folder on Windows often is).
class DetectorFile : public ::testing::Test {
 protected:
  const ScratchFolder scratch{u8"vantiro-José Łukasz-"};
  const std::filesystem::path file = scratch.path() / "haarcascade_frontalface_default.xml";
};

TEST_F(DetectorFile, LoadsFromAFolderWithANonAsciiName) {
  std::filesystem::copy_file(default_face_cascade_path(), file);
  DistanceTracker tracker(
      [](int) { return std::make_unique<ScriptedCamera>(std::vector<cv::Mat>{face_frame(96)}); },
      file);
  ASSERT_TRUE(tracker.start());
  const auto readout = tracker.read();
  ASSERT_TRUE(readout.has_value());
  EXPECT_TRUE(readout->face_found);
}

struct BadDetectorCase {
  const char* name;
  const char* content;  // nullptr: no file at all
  friend void PrintTo(const BadDetectorCase& c, std::ostream* out) { *out << c.name; }
};

class BadDetector : public DetectorFile, public ::testing::WithParamInterface<BadDetectorCase> {};

TEST_P(BadDetector, NamesThePath) {
  if (GetParam().content != nullptr) std::ofstream(file) << GetParam().content;
  try {
    DistanceTracker tracker(camera_zero(), file);
    FAIL() << "constructed without a detector";
  } catch (const std::runtime_error& error) {
    const std::u8string expected = file.u8string();
    EXPECT_NE(std::string(error.what()).find(std::string(expected.begin(), expected.end())),
              std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadDetector,
    testing::Values(BadDetectorCase{"missing", nullptr}, BadDetectorCase{"empty", ""},
                    BadDetectorCase{"not_xml", "not a cascade\n"},
                    BadDetectorCase{"xml_without_a_cascade",
                                    "<?xml version=\"1.0\"?>\n<opencv_storage>\n<size>3</size>\n"
                                    "</opencv_storage>\n"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The overlay drawn independently of the tracker: the exact label text
// (written out by each test, never computed), the box, font, scale,
// thicknesses, origin and colours, on a mirrored copy of `input`.
cv::Mat expected_drawing(const cv::Mat& input, std::optional<cv::Rect> box,
                         const std::string& label) {
  cv::Mat out;
  cv::flip(input, out, 1);
  if (box) {
    const int mx = input.cols - box->x - box->width;
    cv::rectangle(out, cv::Point(mx, box->y), cv::Point(mx + box->width, box->y + box->height),
                  cv::Scalar(219, 102, 192), 2);
  }
  const cv::Point origin(12, input.rows - 16);
  cv::putText(out, label, origin, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0), 4,
              cv::LINE_AA);
  cv::putText(out, label, origin, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 255), 1,
              cv::LINE_AA);
  return out;
}

// Pixels in which two images differ.
int differing_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff, grey;
  cv::absdiff(a, b, diff);
  cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
  return cv::countNonZero(grey);
}

struct AnnotateCase {
  const char* name;
  cv::Size frame;
  std::optional<cv::Rect> box;
  int distance_cm;
  double level;
  bool face_found;
  const char* label;  // exactly what must be printed
  bool boxed;         // whether the box must be drawn
};

std::ostream& operator<<(std::ostream& out, const AnnotateCase& c) { return out << c.name; }

class Annotate : public testing::TestWithParam<AnnotateCase> {};

TEST_P(Annotate, DrawsExactlyTheExpectedBoxAndLabelOnTheMirroredFrame) {
  const auto& c = GetParam();
  // A photograph, not a flat colour, so that a frame left unmirrored shows.
  const cv::Mat input = empty_frame(c.frame);
  const cv::Mat untouched = input.clone();
  const cv::Mat out = _annotate(input, c.box, c.distance_cm, c.level, c.face_found);

  EXPECT_EQ(differing_pixels(input, untouched), 0) << c.name << ": the input frame was drawn on";
  ASSERT_EQ(out.size(), input.size()) << c.name;
  ASSERT_EQ(out.type(), CV_8UC3) << c.name;
  const cv::Mat expected = expected_drawing(input, c.boxed ? c.box : std::nullopt, c.label);
  EXPECT_EQ(differing_pixels(out, expected), 0)
      << c.name << ": not the drawing of \"" << c.label << "\"" << (c.boxed ? " boxed" : "");
}

const AnnotateCase ANNOTATE_CASES[] = {
    {"first_face", {320, 240}, cv::Rect(40, 50, 96, 96), 70, 0.946, true, "70 cm  |  95%", true},
    {"larger_frame",
     {640, 480},
     cv::Rect(300, 100, 192, 192),
     70,
     0.946,
     true,
     "70 cm  |  95%",
     true},
    {"half_to_even_down",
     {320, 240},
     cv::Rect(224, 60, 96, 96),
     52,
     0.625,
     true,
     "52 cm  |  62%",
     true},
    {"half_to_even_up",
     {320, 240},
     cv::Rect(0, 0, 67, 80),
     100,
     0.635,
     true,
     "100 cm  |  64%",
     true},
    {"one_digit_and_floor",
     {320, 240},
     cv::Rect(100, 20, 200, 200),
     7,
     0.4,
     true,
     "7 cm  |  40%",
     true},
    {"full_volume",
     {320, 240},
     cv::Rect(140, 100, 40, 40),
     168,
     1.0,
     true,
     "168 cm  |  100%",
     true},
    {"odd_size", {161, 97}, cv::Rect(10, 10, 40, 40), 70, 0.946, true, "70 cm  |  95%", true},
    {"no_face_while_present", {640, 480}, std::nullopt, 0, 0.9, true, "No face detected", false},
    {"no_face_lost", {320, 240}, std::nullopt, 0, 0.9, false, "No face detected", false},
    {"box_but_lost",
     {320, 240},
     cv::Rect(40, 50, 96, 96),
     70,
     0.946,
     false,
     "No face detected",
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Annotate, testing::ValuesIn(ANNOTATE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// The comparison above must tell apart labels that a count of white and
// black pixels would take for the same.
TEST(AnnotateLabel, NearMissesOfTheTextAreToldApart) {
  const cv::Mat input = empty_frame({320, 240});
  const cv::Rect box(40, 50, 96, 96);
  const cv::Mat out = _annotate(input, box, 70, 0.946, true);
  ASSERT_EQ(differing_pixels(out, expected_drawing(input, box, "70 cm  |  95%")), 0);
  for (const char* wrong :
       {"70cm | 95%", "70 cm  |  94%", "70 cm | 95%", "70 cm  |  95 %", "71 cm  |  95%"}) {
    EXPECT_GT(differing_pixels(out, expected_drawing(input, box, wrong)), 0) << wrong;
  }
}

TEST(DistanceTracker, ReadoutFramesCarryTheLabelOfTheirReadout) {
  const cv::Mat face = face_frame(96);
  const cv::Mat nobody = empty_frame();
  const auto faces = test::detect_faces(face);
  ASSERT_EQ(faces.size(), 1u);
  ScriptedTracker t(std::vector<cv::Mat>{face, nobody});
  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(2);
  ASSERT_EQ(r.size(), 2u);
  // From a fresh start a 96 px face is 70 cm and level 0.946.
  EXPECT_EQ(differing_pixels(r[0].frame, expected_drawing(face, faces[0], "70 cm  |  95%")), 0);
  // A miss while the face still counts as present shows no box.
  EXPECT_TRUE(r[1].face_found);
  EXPECT_EQ(
      differing_pixels(r[1].frame, expected_drawing(nobody, std::nullopt, "No face detected")), 0);
}

// JPEG frames as a camera sends them, and what a read makes of them: the
// claimed size is checked before anything is decoded.
std::vector<unsigned char> jpeg_of(cv::Size size, const std::vector<int>& params = {}) {
  cv::Mat picture(size, CV_8UC3);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(".jpg", picture, bytes, params));
  return bytes;
}

struct JpegFrameCase {
  const char* name;
  std::function<std::vector<unsigned char>()> bytes;
  std::optional<cv::Size> claimed;
  cv::Size picture;  // 0 x 0: no picture
};

void PrintTo(const JpegFrameCase& c, std::ostream* os) { *os << c.name; }

const cv::Size QVGA(320, 240);

const JpegFrameCase JPEG_FRAME_CASES[] = {
    {"Baseline", [] { return jpeg_of(QVGA); }, QVGA, QVGA},
    {"Progressive",
     [] {
       return jpeg_of(QVGA, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
     },
     QVGA, QVGA},
    {"FillBytesBeforeAMarker",
     [] {
       auto bytes = jpeg_of(QVGA);
       bytes.insert(bytes.begin() + 2, {0xFF, 0xFF});
       return bytes;
     },
     QVGA, QVGA},
    // A frame twice as wide as the analysis or more is decoded at JPEG's own
    // reduced scale, never narrower than the analysis: one column short of
    // twice is decoded whole.
    {"Vga",
     [] {
       return jpeg_of({640, 480});
     },
     cv::Size(640, 480), QVGA},
    {"OneColumnShortOfTwice",
     [] {
       return jpeg_of({638, 480});
     },
     cv::Size(638, 480), cv::Size(638, 480)},
    {"Hd720",
     [] {
       return jpeg_of({1280, 720});
     },
     cv::Size(1280, 720), cv::Size(320, 180)},
    {"Hd1080",
     [] {
       return jpeg_of({1920, 1080});
     },
     cv::Size(1920, 1080), cv::Size(480, 270)},
    // The largest claim allowed is decoded (at an eighth), the picture padded
    // out by the decoder; one column more is dropped undecoded.
    {"ClaimsTheMost", [] { return test::jpeg_claiming(jpeg_of(QVGA), 4096, 4096); },
     cv::Size(4096, 4096), cv::Size(512, 512)},
    {"ClaimsOneColumnTooMany",
     [] { return test::jpeg_claiming(jpeg_of(QVGA), 4097, 4096); },
     cv::Size(4097, 4096),
     {}},
    {"Claims30000x30000",
     [] { return test::jpeg_claiming(jpeg_of(QVGA), 30000, 30000); },
     cv::Size(30000, 30000),
     {}},
    {"ClaimsNoRows",
     [] { return test::jpeg_claiming(jpeg_of(QVGA), 320, 0); },
     cv::Size(320, 0),
     {}},
    {"Empty", [] { return std::vector<unsigned char>{}; }, std::nullopt, {}},
    {"NotAJpeg", [] { return std::vector<unsigned char>(153600, 0x80); }, std::nullopt, {}},
    {"CutOffInTheFrameHeader",
     [] {
       auto bytes = jpeg_of(QVGA);
       for (std::size_t i = 2; i + 1 < bytes.size(); ++i) {
         if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) bytes.resize(i + 6);
       }
       return bytes;
     },
     std::nullopt,
     {}},
    {"ImageDataBeforeAFrameHeader",
     [] { return std::vector<unsigned char>{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0xFF, 0xD9}; },
     std::nullopt,
     {}},
    {"StrayBytesBetweenSegments",
     [] {
       auto bytes = jpeg_of(QVGA);
       bytes.insert(bytes.begin() + 2, {0x00, 0x01});
       return bytes;
     },
     std::nullopt,
     {}},
};

class JpegFrame : public testing::TestWithParam<JpegFrameCase> {};

TEST_P(JpegFrame, ClaimedSizeDecidesWhetherItIsDecoded) {
  const auto& c = GetParam();
  const auto bytes = c.bytes();
  EXPECT_EQ(jpeg_claimed_size(bytes.data(), bytes.size()), c.claimed) << c.name;
  const cv::Mat row(1, static_cast<int>(bytes.size()), CV_8U,
                    const_cast<unsigned char*>(bytes.data()));
  const cv::Mat picture = decode_jpeg_frame(row);
  EXPECT_EQ(picture.size(), c.picture) << c.name;
  if (!picture.empty()) {
    EXPECT_EQ(picture.type(), CV_8UC3) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, JpegFrame, testing::ValuesIn(JPEG_FRAME_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// Whatever the camera's size, the frame is brought to 320 wide before the
// detection: the scene of a 75 px face at 320 wide (89.6 cm) reads about as
// far from any camera, and the readout's frame is the one analysed, its box
// where the detector found the face. A 320-wide frame is analysed untouched.
struct SizeCase {
  const char* name;
  cv::Size camera;
  cv::Size analysed;
  friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }
};

class FrameSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(FrameSizes, AreAnalysedAt320Wide) {
  const auto& c = GetParam();
  const cv::Mat input = test::scene_frame(75, c.camera);
  ScriptedTracker t(std::vector<cv::Mat>{input});
  ASSERT_TRUE(t.tracker.start());
  const auto r = t.read_all(1);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].distance_cm.has_value()) << c.name << ": no face found";
  // The detector finds the resampled face a few pixels off 75 (73 to 77).
  EXPECT_NEAR(*r[0].distance_cm, 90, 3) << c.name;
  ASSERT_EQ(r[0].frame.size(), c.analysed) << c.name;

  // The preview's frame: the analysed one, drawn as for a 320 x 240 camera.
  cv::Mat analysed = input;
  if (input.cols != 320) {
    cv::resize(input, analysed, c.analysed, 0, 0,
               input.cols > 320 ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  const auto faces = test::detect_faces(analysed);
  ASSERT_EQ(faces.size(), 1u) << c.name;
  const double distance = 6720.0 / faces[0].width;
  const double level = 1.0 + (volume_for_distance(distance) - 1.0) * SMOOTHING;
  const std::string label = std::to_string(common::round_half_even(distance)) + " cm  |  " +
                            std::to_string(common::round_half_even(level * 100)) + "%";
  EXPECT_EQ(differing_pixels(r[0].frame, expected_drawing(analysed, faces[0], label)), 0)
      << c.name << ": not the analysed frame drawn with \"" << label << "\"";
}

INSTANTIATE_TEST_SUITE_P(Cameras, FrameSizes,
                         testing::Values(SizeCase{"Untouched320x240", {320, 240}, {320, 240}},
                                         SizeCase{"Untouched320x180", {320, 180}, {320, 180}},
                                         SizeCase{"Up160x120", {160, 120}, {320, 240}},
                                         SizeCase{"Wide424x240", {424, 240}, {320, 181}},
                                         SizeCase{"Down640x480", {640, 480}, {320, 240}},
                                         SizeCase{"Down1280x720", {1280, 720}, {320, 180}},
                                         SizeCase{"Down1920x1080", {1920, 1080}, {320, 180}}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// The analysed height is the camera's height at 320 wide, rounded half to
// even: sizes whose exact height has a fraction of a half or more (where
// cutting it off gives one row less) and exact halves on both sides of an
// even number (where rounding halves up gives one row more).
struct HeightCase {
  cv::Size camera;
  int analysed;
  const char* exact;
  friend void PrintTo(const HeightCase& c, std::ostream* out) {
    *out << c.camera.width << " x " << c.camera.height;
  }
};

class AnalysedHeight : public testing::TestWithParam<HeightCase> {};

TEST_P(AnalysedHeight, IsRoundedHalfToEven) {
  const auto& c = GetParam();
  const cv::Mat frame(c.camera, CV_8UC3, cv::Scalar::all(128));
  const cv::Mat analysed = to_analysis_width(frame);
  EXPECT_EQ(analysed.size(), cv::Size(320, c.analysed))
      << c.camera.width << " x " << c.camera.height << " (exactly " << c.exact << " rows)";
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, AnalysedHeight,
    testing::Values(HeightCase{{640, 363}, 182, "181.5"}, HeightCase{{640, 361}, 180, "180.5"},
                    HeightCase{{640, 365}, 182, "182.5"}, HeightCase{{800, 452}, 181, "180.8"},
                    HeightCase{{200, 151}, 242, "241.6"}, HeightCase{{1000, 5}, 2, "1.6"},
                    HeightCase{{960, 543}, 181, "181.0"}, HeightCase{{3200, 5}, 1, "0.5"}),
    [](const auto& test_info) {
      const auto& size = test_info.param.camera;
      return std::to_string(size.width) + "x" + std::to_string(size.height);
    });

}  // namespace
}  // namespace vantiro::distance

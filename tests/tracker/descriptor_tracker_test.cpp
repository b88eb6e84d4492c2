/*
 * Exercises the descriptor tracker by feeding it hand-made keypoints, frame set by frame set, and
 * comparing the reported tracks, descriptors, visualization data and warnings with exact
 * expectations. Most tests go through TrackerRun, which writes the keypoints into a FrameRig,
 * predicts with stereoShift and returns the tracker's output. A keypoint needs a second frame set
 * before its track is reported, so a test steps at least twice before it looks at tracks. Geometry
 * is switched off except in the last test, which needs the outlier stage. Random data comes from
 * fixed seeds, so a run can be repeated.
 */
#include "tracker/descriptor_tracker.hpp"

#include "codegen/tracker_parameters.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/descriptor_frames.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization_data.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using descriptor_frames::FrameRig;
using descriptor_frames::randomDescriptor;
using descriptor_frames::withFlippedBits;
using Status = tracker::Feature::Status;
using Bytes32 = std::array<std::uint8_t, 32>;

// One input keypoint of a 256-bit frame.
struct Point {
  Bytes32 bytes;
  float x;
  float y;
};

// Parameters without the outlier stage and the epipolar check, so that the tests see matching
// and bookkeeping alone.
odometry::TrackerParameters withoutGeometry() {
  // Fields not set here keep their defaults, so a test can take this object and change the one
  // setting it is about.
  odometry::TrackerParameters parameters;
  parameters.useRansac3 = false;
  parameters.useStereoUpright2p = false;
  parameters.useHybridRansac = false;
  parameters.maxStereoEpipolarDistance = 0.0f;
  return parameters;
}

// Predicts a point 10 pixels further left in a camera of higher index, as side-by-side cameras
// see a near scene, and in place otherwise.
void stereoShift(const std::vector<cv::Point2f>& source,
                 const std::vector<std::int32_t>&,
                 const tracker::Frame& from,
                 const tracker::Frame& to,
                 int,
                 int,
                 std::vector<cv::Point2f>& destination) {
  // From camera 0 to camera 1 a point at x = 35 is predicted at 25. From camera 1 to camera 0, and
  // within one camera from one frame set to the next, the shift is 0, so there the matcher has to
  // bridge the real offset itself.
  const float shift = to.getCameraIndex() > from.getCameraIndex() ? -10.0f : 0.0f;
  // The caller's vector may still hold earlier predictions. Emptying it first leaves one
  // prediction per source point, in the same order.
  destination.clear();
  for (const cv::Point2f& point : source) destination.emplace_back(point.x + shift, point.y);
}

// Keeps a copy of the feature list from each addTrackerFeatures call and ignores the other
// callbacks. The budget test needs it because culled tracks show up in this list with status
// CULLED, while the tracker's output has to stay within the limit.
class RecordingVisualizer final : public odometry::DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  void addTrackerFeatures(const std::vector<tracker::Feature>& features) override {
    calls.push_back(features);
  }

  std::vector<std::vector<tracker::Feature>> calls;
};

// A descriptor tracker of 256-bit frames over a rig, fed one frame set per step.
class TrackerRun {
 public:
  TrackerRun(int cameras,
             const std::vector<tracker::FramePairIndex>& pairs,
             const tracker::TrackerSettings& settings,
             int width = 64,
             int height = 48)
      : rig_(cameras, width, height),
        pairs_(pairs),
        trackerParameters_(settings.tracker),
        parameters_(trackerParameters_, settings.odometry),
        tracker_(tracker::DescriptorTracker::create(
            tracker::FrameDescriptorKind::BITS_256, pairs_, parameters_)) {}

  // Tracks one frame set of `points` per camera.
  const tracker::TrackerOutput& step(const std::vector<std::vector<Point>>& points,
                                     api::FrameVisualizationData* visualization = nullptr) {
    // The outer list is indexed by camera and must not be longer than the rig. A camera without an
    // entry would keep the keypoints of the previous step, so a camera that sees nothing needs an
    // empty list.
    for (std::size_t i = 0; i < points.size(); ++i) {
      std::vector<tracker::Descriptor256>& descriptors = rig_.frame(i).descriptors256;
      descriptors.clear();
      for (const Point& point : points[i]) {
        descriptors.push_back({point.x, point.y, point.bytes, {}});
      }
    }
    // The index grows by one per call, so the first frame set is 0. Tests compare a track's
    // frameIndex with this count.
    tracker_->track(rig_.frames(), predict_, frameIndex_++, output_, visualization, 0.0);
    // This is a reference to a member that the next step refills. Checks on one result have to
    // come before the next call, or the values must be copied out first.
    return output_;
  }

  tracker::DescriptorTracker& tracker() { return *tracker_; }

 private:
  FrameRig rig_;
  std::vector<tracker::FramePairIndex> pairs_;
  // Declaration order matters here, since members are initialized in it. The parameters are copied
  // first, parameters_ is then built over that copy, and the tracker is created last from both.
  // The copy also lets a caller pass settings made over a temporary, such as the result of
  // withoutGeometry(), which is gone once the constructor's full expression ends.
  odometry::TrackerParameters trackerParameters_;
  tracker::TrackerSettings parameters_;
  std::unique_ptr<tracker::DescriptorTracker> tracker_;
  tracker::PredictionFunction predict_ = stereoShift;
  tracker::TrackerOutput output_;
  int frameIndex_ = 0;
};

// Keeps the order of the report, so comparing with a literal list checks the order of the tracks
// as well as their ids.
std::vector<std::int32_t> idsOf(const std::vector<tracker::Feature>& features) {
  std::vector<std::int32_t> ids;
  for (const tracker::Feature& feature : features) ids.push_back(feature.id);
  return ids;
}

TEST(DescriptorTrackerDeathTest, AbortsOnAnUnknownKind) {
  const tracker::TrackerSettings parameters = support::trackerSettings();
  const std::vector<tracker::FramePairIndex> pairs;
  // The cast below produces enum values that create() must refuse. EXPECT_DEATH runs the call in a
  // child process, so the abort does not end the test program and the loop can go on to the second
  // value.
  for (const int kind : {0, 3}) {
    SCOPED_TRACE(kind);
    EXPECT_DEATH(tracker::DescriptorTracker::create(
                     static_cast<tracker::FrameDescriptorKind>(kind), pairs, parameters),
                 "Quillmere ERROR: Unknown FrameDescriptorKind\\.");
  }
}

// A keypoint opens its track one frame set after it is found (age 1, its first pixel), a match
// in that frame set makes it age 2 at the new pixel; tracks are reported only when updated.
TEST(DescriptorTracker, ReportsTracksFromTheSecondFrameSetOn) {
  std::mt19937 rng(1);
  std::vector<Point> first;
  for (const cv::Point2f at : {cv::Point2f(10, 10), cv::Point2f(30, 20), cv::Point2f(50, 30)}) {
    first.push_back({randomDescriptor<32>(rng), at.x, at.y});
  }
  // Moved, with two bits changed; and a new keypoint.
  std::vector<Point> second;
  // The keypoint at (10, 10) comes back at (11, 10.5) with 2 of its 256 bits changed. It is near
  // enough in both position and descriptor to match, yet different enough to show which of the two
  // keypoints a track reports.
  for (const Point& point : first) {
    second.push_back({withFlippedBits(point.bytes, 2), point.x + 1.0f, point.y + 0.5f});
  }
  const Point appearing = {randomDescriptor<32>(rng), 20.0f, 40.0f};
  second.push_back(appearing);

  TrackerRun run(1, {}, support::trackerSettings(withoutGeometry()));
  // After one frame set the keypoints are merely candidates, so nothing is reported yet.
  EXPECT_TRUE(run.step({first}).features.empty());

  const tracker::TrackerOutput& continued = run.step({second});
  // Ids count from 1 in keypoint order. The fourth keypoint of this frame set is new and has to
  // wait for the next one, hence three tracks and not four.
  ASSERT_EQ(idsOf(continued.features), (std::vector<std::int32_t>{1, 2, 3}));
  ASSERT_EQ(continued.descriptors32.size(), 3u);
  EXPECT_TRUE(continued.descriptors64.empty());
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const tracker::Feature& track = continued.features[k];
    // Opening the track counts as age 1 and the match found in the same step adds one, so the
    // first report of a continued track already says 2.
    EXPECT_EQ(track.age, 2u);
    EXPECT_EQ(track.frameIndex, 1);
    EXPECT_EQ(track.cameras, (std::array<std::int32_t, 2>{0, -1}));
    EXPECT_EQ(track.status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
    EXPECT_EQ(track.pixels[0], (std::array<float, 2>{second[k].x, second[k].y}));
    EXPECT_EQ(track.depth, -1.0f);
    const auto& views = continued.descriptors32[k].views;
    ASSERT_TRUE(views[0].has_value());
    // The record follows the newest keypoint. Its two flipped bits tell it apart from the
    // descriptor the track was opened with.
    EXPECT_EQ(views[0]->bytes, second[k].bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(views[0]->data(), views[0]->data() + 32),
              std::vector<std::uint8_t>(second[k].bytes.begin(), second[k].bytes.end()));
    // Entry 3 is the one that the 512-bit test below checks against the keypoint scale. For
    // 256-bit frames it stays at 1.
    EXPECT_EQ(views[0]->values, (std::array<float, 5>{0.0f, 0.0f, 0.0f, 1.0f, -1.0f}));
    EXPECT_FALSE(views[1].has_value());
  }

  // Only the first keypoint is seen again: its track goes on, the new keypoint opens one.
  const tracker::TrackerOutput& third = run.step({{second[0]}});
  // Tracks 2 and 3 found no match and are missing from the report. Id 4 goes to the keypoint that
  // first appeared one step earlier, although this frame set does not contain it.
  ASSERT_EQ(idsOf(third.features), (std::vector<std::int32_t>{1, 4}));
  EXPECT_EQ(third.features[0].age, 3u);
  const tracker::Feature& opened = third.features[1];
  EXPECT_EQ(opened.age, 1u);
  // A track carries the index of the frame set that reports it, here 2, while its pixel and
  // descriptor still come from frame set 1, where the keypoint was found.
  EXPECT_EQ(opened.frameIndex, 2);
  EXPECT_EQ(opened.pixels[0], (std::array<float, 2>{appearing.x, appearing.y}));
  EXPECT_EQ(third.descriptors32[1].views[0]->bytes, appearing.bytes);
}

TEST(DescriptorTracker, Fills512BitRecordsWithTheKeypointScale) {
  std::mt19937 rng(2);
  FrameRig rig(1, 64, 48);
  const odometry::TrackerParameters parameters = withoutGeometry();
  const std::vector<tracker::FramePairIndex> pairs;
  auto tracker = tracker::DescriptorTracker::create(
      tracker::FrameDescriptorKind::BITS_512, pairs, support::trackerSettings(parameters));
  for (const float scale : {2.5f, 0.0f}) {
    // The frame is empty on the first pass and holds one keypoint on the second, so the two land
    // at x = 20 and x = 40, well apart.
    const float x = rig.frame(0).descriptors512.empty() ? 20.0f : 40.0f;
    rig.frame(0).descriptors512.push_back(
        {randomDescriptor<64>(rng), x, 20.0f, 0.0f, scale, -1.0f});
  }
  tracker::TrackerOutput output;
  const tracker::PredictionFunction predict = descriptor_frames::stayingPrediction();
  // Both calls see the same unchanged frame. The first collects the keypoints, and the second
  // opens and continues their tracks, so that there is output to check.
  tracker->track(rig.frames(), predict, 0, output, nullptr, 0.0);
  tracker->track(rig.frames(), predict, 1, output, nullptr, 0.0);
  ASSERT_EQ(output.descriptors64.size(), 2u);
  EXPECT_TRUE(output.descriptors32.empty());
  EXPECT_EQ(output.descriptors64[0].views[0]->values[3], 2.5f);
  // A keypoint scale of 0 is reported as 1, whereas 2.5 above passes through unchanged.
  EXPECT_EQ(output.descriptors64[1].views[0]->values[3], 1.0f);
  EXPECT_EQ(output.descriptors64[0].views[0]->bytes, rig.frame(0).descriptors512[0].descriptor);
}

// Camera 1 sees x < 48 of its image also from camera 0. Keypoints there become stereo views of
// camera-0 tracks or nothing; one outside starts a track of camera 1. Each view keeps the
// descriptor of its own keypoint.
TEST(DescriptorTracker, GivesTracksStereoViewsInTheOverlap) {
  std::mt19937 rng(3);
  const Point a = {randomDescriptor<32>(rng), 35.0f, 20.0f};
  const Point b = {randomDescriptor<32>(rng), 45.0f, 30.0f};
  const std::vector<Point> camera0 = {a, b};
  // The partners of a and b lie at x = 25 and x = 35, inside the overlap that ends at 48. Three
  // flipped bits keep them matchable but make their bytes differ from camera 0's, so the test can
  // tell whose descriptor a view holds.
  const std::vector<Point> camera1 = {
      {withFlippedBits(a.bytes, 3), a.x - 10.0f, a.y},
      {withFlippedBits(b.bytes, 3), b.x - 10.0f, b.y},
      {randomDescriptor<32>(rng), 20.0f, 10.0f},  // in the overlap, no partner
      {randomDescriptor<32>(rng), 55.0f, 10.0f},  // outside the overlap
  };
  odometry::TrackerParameters parameters = withoutGeometry();
  // This setting makes the tracker fill the stereo points and epipolar curves that are checked at
  // the end.
  parameters.saveStereoEpipolar = odometry::StereoEpipolarVisualization::TRACKED;
  TrackerRun run(2,
                 {{0, 1, 0.0f, 0.0f, 48.0f, 48.0f}, {1, 0, 0.0f, 0.0f, 64.0f, 48.0f}},
                 support::trackerSettings(parameters));
  // The first step gets no visualization object, so the data checked below comes from the second
  // step alone.
  run.step({camera0, camera1});
  api::FrameVisualizationData visualization;
  const tracker::TrackerOutput& output = run.step({camera0, camera1}, &visualization);

  // Ids 1 and 2 are a and b from camera 0, and id 3 is the keypoint at x = 55. The one at x = 20
  // lies in the overlap without a partner and must leave no track.
  ASSERT_EQ(idsOf(output.features), (std::vector<std::int32_t>{1, 2, 3}));
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const tracker::Feature& track = output.features[k];
    EXPECT_EQ(track.cameras, (std::array<std::int32_t, 2>{0, 1}));
    EXPECT_EQ(track.status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
    EXPECT_EQ(track.pixels[1], (std::array<float, 2>{camera1[k].x, camera1[k].y}));
    const auto& views = output.descriptors32[k].views;
    ASSERT_TRUE(views[0].has_value() && views[1].has_value());
    EXPECT_EQ(views[0]->bytes, camera0[k].bytes);
    // A view that merely copied camera 0's descriptor would fail here, because the bytes differ in
    // three bits.
    EXPECT_EQ(views[1]->bytes, camera1[k].bytes);
  }
  const tracker::Feature& own = output.features[2];
  // A track opened by camera 1 has that camera in slot 0. The slot number is a position within the
  // track and not a camera index.
  EXPECT_EQ(own.cameras, (std::array<std::int32_t, 2>{1, -1}));
  EXPECT_EQ(own.pixels[0], (std::array<float, 2>{camera1[3].x, camera1[3].y}));

  const std::vector<cv::Point2f> queries = {{a.x, a.y}, {b.x, b.y}};
  // Matching points share their row and differ by 10 pixels in x, so (35, 20) pairs with (25, 20)
  // and (45, 30) with (35, 30).
  const std::vector<cv::Point2f> partners = {{camera1[0].x, a.y}, {camera1[1].x, b.y}};
  EXPECT_EQ(visualization.stereoPointsFirst, queries);
  EXPECT_EQ(visualization.stereoPointsSecond, partners);
  EXPECT_EQ(visualization.epipolarCurves.size(), 2u);
}

// Only the first `descriptorTrackerActiveFrameCount` frames open and continue tracks; the others
// give stereo views. A count beyond the frames means all of them.
TEST(DescriptorTracker, OpensTracksInTheActiveFramesOnly) {
  struct Case {
    const char* name;
    int activeFrames;
    std::size_t stereoTracks;
    std::size_t camera1Tracks;
  };
  // With one active frame, camera 1 merely adds second views to the two tracks of camera 0. Once
  // camera 1 is active too, its three keypoints open tracks of their own and no stereo tracks are
  // expected with the single pair used here. A count of 0 and a count of 5, more than the two
  // frames, must give the same result.
  const Case cases[] = {
      {"one active frame", 1, 2, 0},
      {"all frames", 0, 0, 3},
      {"more than the frames", 5, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding inside the loop gives the cases identical keypoints, so a different result can come
    // from the active frame count alone.
    std::mt19937 rng(4);
    const Point a = {randomDescriptor<32>(rng), 35.0f, 20.0f};
    const Point b = {randomDescriptor<32>(rng), 45.0f, 30.0f};
    const std::vector<std::vector<Point>> points = {{a, b},
                                                    {{a.bytes, a.x - 10.0f, a.y},
                                                     {b.bytes, b.x - 10.0f, b.y},
                                                     {randomDescriptor<32>(rng), 55.0f, 10.0f}}};
    odometry::TrackerParameters parameters = withoutGeometry();
    parameters.descriptorTrackerActiveFrameCount = c.activeFrames;
    TrackerRun run(2, {{1, 0, 0.0f, 0.0f, 64.0f, 48.0f}}, support::trackerSettings(parameters));
    run.step(points);
    const tracker::TrackerOutput& output = run.step(points);
    std::size_t stereo = 0;
    std::size_t camera1 = 0;
    for (const tracker::Feature& track : output.features) {
      if (track.isStereo()) ++stereo;
      // Slot 0 names the camera that opened the track, so a camera-0 track with a second view in
      // camera 1 is not counted here.
      if (track.cameras[0] == 1) ++camera1;
    }
    EXPECT_EQ(stereo, c.stereoTracks);
    EXPECT_EQ(camera1, c.camera1Tracks);
  }
}

// Keypoints that are not finite or lie outside the image are dropped with one warning, and the
// others are tracked as usual.
TEST(DescriptorTracker, DropsKeypointsOutsideTheImage) {
  std::mt19937 rng(5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  std::vector<Point> points = {{randomDescriptor<32>(rng), 10.0f, 10.0f}};
  // The four bad points cover NaN, x equal to the width of 64, a negative y and an infinite y. The
  // second one pins the bound: x must be below the width, not merely at most the width.
  for (const cv::Point2f at : {cv::Point2f(nan, 10.0f),
                               cv::Point2f(64.0f, 10.0f),
                               cv::Point2f(10.0f, -1.0f),
                               cv::Point2f(10.0f, infinity)}) {
    points.push_back({randomDescriptor<32>(rng), at.x, at.y});
  }
  TrackerRun run(1, {}, support::trackerSettings(withoutGeometry()));
  // The capture spans both steps, and both contain the bad keypoints. A second warning, or a count
  // of 8 summed over the steps, would break the exact comparison below.
  testing::internal::CaptureStderr();
  run.step({points});
  const tracker::TrackerOutput& output = run.step({points});
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Dropped keypoints leave no track behind, and the remaining one still gets the first id.
  EXPECT_EQ(idsOf(output.features), std::vector<std::int32_t>{1});
  EXPECT_EQ(warnings,
            "Quillmere WARN: descriptor tracker dropped 4 keypoints outside their frame's image or "
            "not finite (warned once)\n");
}

// A random scene for the budget: points seen by camera 0 and, most of them, by camera 1 ten
// pixels further left; each frame set some points vanish and new ones appear, so that tracks of
// many ages and both kinds compete.
std::vector<std::vector<std::vector<Point>>> churningScene(std::uint32_t seed, int frameSets) {
  std::mt19937 rng(seed);
  // Camera 1 sees a point 10 pixels further left, so starting at 12 keeps its x at 2 or more and
  // inside the image.
  std::uniform_real_distribution<float> x(12.0f, 310.0f);
  std::uniform_real_distribution<float> y(2.0f, 238.0f);
  struct WorldPoint {
    Bytes32 bytes;
    float x;
    float y;
    bool stereo;
  };
  std::vector<WorldPoint> alive;
  std::vector<std::vector<std::vector<Point>>> scene;
  for (int f = 0; f < frameSets; ++f) {
    std::vector<WorldPoint> kept;
    for (const WorldPoint& point : alive) {
      // About one point in five vanishes per frame set. A survivor keeps its pixel and descriptor,
      // so its track can grow older without interruption.
      if (rng() % 5 != 0) kept.push_back(point);
    }
    // Refilling to 40 holds the scene size constant, above the largest limit of 20 used by the
    // tests, so that tracks have to be culled. The first frame set consists entirely of new
    // points.
    while (kept.size() < 40) {
      // A braced list is evaluated from left to right, so the draws happen in a fixed order. About
      // two points in three are also visible to camera 1.
      kept.push_back({randomDescriptor<32>(rng), x(rng), y(rng), rng() % 3 != 0});
    }
    alive = kept;
    std::vector<std::vector<Point>> frameSet(2);
    for (const WorldPoint& point : alive) {
      frameSet[0].push_back({point.bytes, point.x, point.y});
      if (point.stereo) frameSet[1].push_back({point.bytes, point.x - 10.0f, point.y});
    }
    scene.push_back(frameSet);
  }
  return scene;
}

// Settings over `parameters` (which must outlive them), set to keep at most `maxTracks` key points.
tracker::TrackerSettings budgetParameters(odometry::TrackerParameters& parameters,
                                          int maxTracks,
                                          float monoRatio,
                                          int seed = 0) {
  // The caller's object is overwritten, because the returned settings refer to it and must not
  // point at a local variable.
  parameters = withoutGeometry();
  parameters.maxDescriptorKeyPoints = maxTracks;
  parameters.monoTracksMaxRatio = monoRatio;
  parameters.analyzeTracker = true;
  tracker::TrackerSettings settings = support::trackerSettings(parameters);
  settings.odometry.rngSeed = seed;
  return settings;
}

// At most `maxDescriptorKeyPoints` tracks survive a frame set, at most the share
// `monoTracksMaxRatio` of them single-view; the culled ones are never older than the kept ones
// of their kind. -1 turns the limit off.
TEST(DescriptorTracker, KeepsTheOldestTracksWithinTheBudget) {
  struct Case {
    const char* name;
    int maxTracks;
    float monoRatio;
  };
  // With 20 tracks and a share of 0.25 at most 5 may be single-view, and with 12 and 0.5 at most
  // 6. A limit of 0 allows no tracks at all, unlike -1.
  const Case cases[] = {
      {"no limit", -1, 0.25f},
      {"nothing allowed", 0, 0.25f},
      {"a quarter single-view", 20, 0.25f},
      {"half single-view", 12, 0.5f},
  };
  const auto scene = churningScene(6, 8);
  const std::vector<tracker::FramePairIndex> pairs = {{0, 1, 0.0f, 0.0f, 320.0f, 240.0f},
                                                      {1, 0, 0.0f, 0.0f, 320.0f, 240.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerParameters budget;
    TrackerRun run(2, pairs, budgetParameters(budget, c.maxTracks, c.monoRatio), 320, 240);
    RecordingVisualizer visualizer;
    run.tracker().setDebugVisualizer(&visualizer);
    std::size_t culledTotal = 0;
    for (std::size_t f = 0; f < scene.size(); ++f) {
      SCOPED_TRACE(f);
      const tracker::TrackerOutput& output = run.step(scene[f]);
      // Exactly one call per step is required. Without that, calls.back() below could belong to
      // another frame set.
      ASSERT_EQ(visualizer.calls.size(), f + 1);
      // Per kind (0 single-view, 1 two-view): the youngest kept and the oldest culled track.
      std::array<std::uint64_t, 2> youngestKept = {UINT64_MAX, UINT64_MAX};
      // These start values make the comparison below hold for a kind that has no culled or no kept
      // track in this frame set.
      std::array<std::uint64_t, 2> oldestCulled = {0, 0};
      for (const tracker::Feature& seen : visualizer.calls.back()) {
        // The CULLED mark sits in the status of view 0, so that status no longer describes
        // tracking. The kind of a culled track is therefore read from its second camera and second
        // pixel instead of from isStereo().
        const bool culled = seen.status[0] == Status::CULLED;
        const int kind =
            culled ? (seen.cameras[1] >= 0 && seen.pixels[1][0] >= 0.0f) : seen.isStereo();
        if (culled) {
          ++culledTotal;
          oldestCulled[kind] = std::max(oldestCulled[kind], seen.age);
        } else {
          youngestKept[kind] = std::min(youngestKept[kind], seen.age);
        }
      }
      // Equal ages are allowed, since a tie may fall either way. The kinds are compared separately
      // because the single-view share can force out a single-view track older than a two-view
      // track that stays.
      for (int kind = 0; kind < 2; ++kind) EXPECT_LE(oldestCulled[kind], youngestKept[kind]);
      // A negative limit cast to std::size_t would turn into a huge number, and the bounds below
      // would mean nothing.
      if (c.maxTracks < 0) continue;
      std::size_t singleView = 0;
      for (const tracker::Feature& track : output.features) singleView += track.isMono();
      EXPECT_LE(output.features.size(), static_cast<std::size_t>(c.maxTracks));
      // The cast rounds down, so a fractional share never allows an extra single-view track.
      EXPECT_LE(singleView, static_cast<std::size_t>(c.maxTracks * c.monoRatio));
    }
    // Limited cases must cull something over the whole scene, or the age comparison would have
    // passed without testing anything. The unlimited case must cull nothing.
    EXPECT_EQ(culledTotal == 0, c.maxTracks < 0);
  }
}

// Stereo pair order and the choice among equally old tracks come from `rngSeed` alone.
TEST(DescriptorTracker, RepeatsItsChoicesForASeed) {
  const auto scene = churningScene(7, 6);
  const std::vector<tracker::FramePairIndex> pairs = {{1, 0, 0.0f, 0.0f, 320.0f, 240.0f},
                                                      {0, 1, 0.0f, 0.0f, 320.0f, 240.0f}};
  // The tracks and view-0 descriptors of every frame set.
  const auto outputsFor = [&](int seed) {
    odometry::TrackerParameters budget;
    TrackerRun run(2, pairs, budgetParameters(budget, 10, 0.3f, seed), 320, 240);
    std::vector<std::vector<std::array<float, 5>>> outputs;
    for (const auto& frameSet : scene) {
      const tracker::TrackerOutput& output = run.step(frameSet);
      std::vector<std::array<float, 5>> tracks;
      for (std::size_t k = 0; k < output.features.size(); ++k) {
        const tracker::Feature& track = output.features[k];
        tracks.push_back({static_cast<float>(track.id),
                          static_cast<float>(track.age),
                          track.pixels[0][0],
                          track.pixels[1][0],
                          static_cast<float>(output.descriptors32[k].views[0]->bytes[0])});
      }
      outputs.push_back(tracks);
    }
    return outputs;
  };
  EXPECT_EQ(outputsFor(0), outputsFor(0));
  // The limit of 10 is far below the 40 points per frame set, and many tracks share the same age,
  // so the seed has real ties to decide.
  EXPECT_NE(outputsFor(0), outputsFor(1));
}

// Camera 0 turns by half a degree per frame set; one point jumps 12 pixels at frame set 2. The
// outlier stage rejects that track: it is not reported, and its keypoints neither continue it nor
// open a new track.
TEST(DescriptorTracker, ForgetsTracksThatTheOutlierStageRejects) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 480;
  constexpr double kFocal = 500.0;
  std::mt19937 rng(8);
  // The turn moves points by roughly 4 to 6 pixels per frame set, and the outlier jumps by 12
  // once. The 40-pixel margin keeps all of them inside the image up to frame set 3, so a missing
  // track cannot be blamed on the border.
  std::uniform_real_distribution<double> x(40.0, kWidth - 40.0);
  std::uniform_real_distribution<double> y(40.0, kHeight - 40.0);
  std::vector<Eigen::Vector3d> rays;
  std::vector<Bytes32> bytes;
  for (int k = 0; k < 31; ++k) {
    rays.emplace_back((x(rng) - kWidth / 2) / kFocal, (y(rng) - kHeight / 2) / kFocal, 1.0);
    bytes.push_back(randomDescriptor<32>(rng));
  }
  // This is the last of the 31 points. Ids start at 1 in keypoint order, so its track has id 31,
  // written as kOutlier + 1 below.
  constexpr int kOutlier = 30;
  const auto frameSet = [&](int f) {
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(0.5 * M_PI / 180.0 * f, Eigen::Vector3d::UnitY()).toRotationMatrix();
    std::vector<Point> points;
    for (int k = 0; k < 31; ++k) {
      // The camera turns without moving, so a pixel does not depend on depth and a ray is enough
      // to describe a point.
      const Eigen::Vector3d ray = turn * rays[k];
      // The turn shifts pixels mainly sideways, so a vertical jump does not fit it. The offset
      // stays from frame set 2 on, which makes the keypoint repeat at its new place and tempts the
      // tracker to open a track there.
      const float jump = (k == kOutlier && f >= 2) ? 12.0f : 0.0f;
      points.push_back({bytes[k],
                        static_cast<float>(kWidth / 2 + kFocal * ray.x() / ray.z()),
                        static_cast<float>(kHeight / 2 + kFocal * ray.y() / ray.z()) + jump});
    }
    return std::vector<std::vector<Point>>{points};
  };
  // Defaults are used here instead of withoutGeometry(), which would switch off the very stage
  // under test.
  odometry::TrackerParameters parameters;
  parameters.saveOpticalFlow = odometry::OpticalFlowVisualization::PREDICT;
  TrackerRun run(1, {}, support::trackerSettings(parameters), kWidth, kHeight);
  run.step(frameSet(0));
  ASSERT_EQ(run.step(frameSet(1)).features.size(), 31u);
  api::FrameVisualizationData visualization;
  const tracker::TrackerOutput& rejected = run.step(frameSet(2), &visualization);
  EXPECT_EQ(rejected.features.size(), 30u);
  for (const tracker::Feature& track : rejected.features) EXPECT_NE(track.id, kOutlier + 1);
  // The flow data still lists all 31 tracks, including the rejected one, whose status RANSAC shows
  // that it was matched first and thrown out afterwards.
  ASSERT_EQ(visualization.flowEnds.size(), 31u);
  EXPECT_EQ(visualization.flowStarts.size(), 31u);
  EXPECT_EQ(visualization.flowEnds[kOutlier].status[0], Status::RANSAC);

  const tracker::TrackerOutput& after = run.step(frameSet(3));
  EXPECT_EQ(after.features.size(), 30u);
  for (const tracker::Feature& track : after.features) {
    EXPECT_NE(track.id, kOutlier + 1);
    // Had the rejected keypoint of frame set 2 been kept as a candidate, it would open a track
    // now, with an id of 32 or more.
    EXPECT_LE(track.id, 31);
  }
}

}  // namespace

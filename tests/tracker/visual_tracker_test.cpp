#include "tracker/visual_tracker.hpp"

#include "codegen/tracker_camera_parameters.hpp"
#include "codegen/tracker_detector_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_ransac_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_frames.hpp"

#include "support/default_parameters.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tracker::Feature;
using tracker_frames::Status;
using tracker_frames::StubImage;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 500.0;
// Camera 1 sees every point 10 px to the left: depth 5 m for the 0.1 m baseline.
const cv::Point2f kDisparity(10.0f, 0.0f);

// Moves the point at `from` to `to`; every other point stays.
StubImage::Follow moveOne(cv::Point2f from, cv::Point2f to, Status status = Status::TRACKED) {
  return [=](const tracker::Image&,
             std::size_t,
             const cv::Point2f& source,
             cv::Point2f& result,
             Status& resultStatus) {
    if (source == from) {
      result = to;
      resultStatus = status;
    }
  };
}

// Matches into camera 1 one disparity to the left, failing for the points in `failing`.
StubImage::Follow stereoMatch(std::vector<cv::Point2f> failing = {}) {
  return [failing](const tracker::Image&,
                   std::size_t,
                   const cv::Point2f& source,
                   cv::Point2f& result,
                   Status& status) {
    result = source - kDisparity;
    status = std::find(failing.begin(), failing.end(), source) == failing.end() ? Status::TRACKED
                                                                                : Status::FLOW;
  };
}

class RecordingVisualizer final : public odometry::DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  void addTrackerFeatures(const std::vector<Feature>& features) override {
    calls.push_back(features);
  }

  std::vector<std::vector<Feature>> calls;
};

cv::Point2f pixel0(const Feature& feature) {
  return {feature.pixels[0][0], feature.pixels[0][1]};
}

// A visual tracker on stub images of one or two cameras. The outlier stage is off: these tests
// are about the tracker's own rules, and a handful of tracks gives RANSAC nothing to work with.
class VisualTrackerTest : public ::testing::Test {
 protected:
  using Prepare = std::function<void(std::vector<StubImage*>& images)>;

  VisualTrackerTest() {
    odometry::TrackerRansacParameters& ransac =
        parameterRecord_.part<odometry::TrackerRansacParameters>();
    ransac.useRansac3 = false;
    ransac.useHybridRansac = false;
  }

  void start(int cameraCount,
             std::shared_ptr<const tracker::Camera> camera = test_images::pinhole(kWidth,
                                                                                  kHeight,
                                                                                  kFocal)) {
    camera_ = std::move(camera);
    cameraCount_ = cameraCount;
    std::vector<Eigen::Matrix4d> transforms = tracker_frames::rectifiedPair(0.1);
    transforms.resize(cameraCount);
    series_ = std::make_unique<tracker_frames::FrameSetSeries>(
        parameters_.tracker,
        std::vector<std::shared_ptr<const tracker::Camera>>(cameraCount, camera_),
        transforms);
    tracker_ = tracker::VisualTracker::create(parameters_);
  }

  // Processes the next moment: fresh stub images (camera 1 matching one disparity to the left),
  // which `prepare` may set up first. Returns the output.
  std::vector<Feature> step(const Prepare& prepare = {}) {
    images_.clear();
    std::vector<StubImage*> raw;
    std::vector<std::shared_ptr<tracker::Image>> slots;
    for (int i = 0; i < cameraCount_; ++i) {
      images_.push_back(std::make_shared<StubImage>(camera_, i));
      raw.push_back(images_.back().get());
      slots.push_back(images_.back());
    }
    if (cameraCount_ == 2) raw[1]->follow = stereoMatch();
    if (prepare) prepare(raw);
    frameSet_ = series_->withImages(slots);
    if (withPayload_) frameSet_->visualization = std::make_unique<api::FrameVisualizationData>();
    std::vector<Feature> output;
    tracker_->process(series_->input(frameSet_, nullptr), output);
    return output;
  }

  // Steps with `corners` as the camera-0 detections.
  std::vector<Feature> stepDetecting(std::vector<cv::Point2f> corners) {
    return step([&](std::vector<StubImage*>& images) { images[0]->corners = corners; });
  }

  support::ParameterRecord parameterRecord_;
  odometry::TrackerFrontEndParameters& trackerParameters_ =
      parameterRecord_.part<odometry::TrackerFrontEndParameters>();
  odometry::TrackerDetectorParameters& detectorParameters_ =
      parameterRecord_.part<odometry::TrackerDetectorParameters>();
  odometry::TrackerVideoParameters& videoParameters_ =
      parameterRecord_.part<odometry::TrackerVideoParameters>();
  odometry::TrackerCameraParameters& cameraParameters_ =
      parameterRecord_.part<odometry::TrackerCameraParameters>();
  tracker::TrackerSettings parameters_ = support::trackerSettings(parameterRecord_.tracker);
  std::shared_ptr<const tracker::Camera> camera_;
  int cameraCount_ = 0;
  bool withPayload_ = false;
  std::unique_ptr<tracker_frames::FrameSetSeries> series_;
  std::unique_ptr<tracker::VisualTracker> tracker_;
  std::vector<std::shared_ptr<StubImage>> images_;
  std::shared_ptr<tracker::FrameSet> frameSet_;
};

// The first frame set only starts the tracker; the second detects and accepts up to `maxTracks`
// tracks with ids 1, 2, ... but reports nothing; the third reports them with age 1.
TEST_F(VisualTrackerTest, StartsTracksOneFrameSetAfterTheirDetection) {
  detectorParameters_.maxTracks = 3;
  start(1);
  const std::vector<cv::Point2f> corners = {{100, 100}, {200, 100}, {300, 100}, {400, 100}};
  EXPECT_TRUE(stepDetecting(corners).empty());
  EXPECT_EQ(images_[0]->maskRadiusSeen, -1);
  EXPECT_TRUE(stepDetecting(corners).empty());
  EXPECT_NE(images_[0]->maskRadiusSeen, -1);
  const std::vector<Feature> output = step();
  ASSERT_EQ(output.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(output[i].id, i + 1);
    EXPECT_EQ(pixel0(output[i]), corners[i]);
    EXPECT_EQ(output[i].age, 1u);
    EXPECT_EQ(output[i].frameIndex, frameSet_->frameIndex);
  }
}

// Ages grow by one per frame set and stop at `cameraTrailLength`.
TEST_F(VisualTrackerTest, CapsAgesAtTheTrailLength) {
  parameters_.odometry.cameraTrailLength = 3;
  start(1);
  step();
  stepDetecting({{100, 100}});
  for (std::uint64_t expected : {1u, 2u, 3u, 3u, 3u}) {
    const std::vector<Feature> output = step();
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].age, expected);
  }
}

// With mono tracks, stereo detections are accepted before mono ones wherever they stand in the
// list, and nothing once the budget is spent. Without, a detection whose stereo match fails is
// not a track.
TEST_F(VisualTrackerTest, AcceptsStereoDetectionsBeforeMonoOnes) {
  struct Case {
    const char* name;
    bool monoTracks;
    std::vector<int> acceptedCorners;  // in the order of their ids
  };
  const Case cases[] = {
      {"mono tracks", true, {2, 3, 4, 0}},
      {"no mono tracks", false, {2, 3, 4}},
  };
  const std::vector<cv::Point2f> corners = {
      {100, 100}, {200, 100}, {300, 100}, {400, 100}, {500, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detectorParameters_.maxTracks = 4;
    trackerParameters_.monoTracks = c.monoTracks;
    start(2);
    step();
    step([&](std::vector<StubImage*>& images) {
      images[0]->corners = corners;
      images[1]->follow = stereoMatch({corners[0], corners[1]});
    });
    const std::vector<Feature> output = step();
    ASSERT_EQ(output.size(), c.acceptedCorners.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
      EXPECT_EQ(output[i].id, static_cast<int>(i) + 1);
      EXPECT_EQ(pixel0(output[i]), corners[c.acceptedCorners[i]]);
    }
  }
}

// The detection radius: relativeMaskRadius · min(width, height) · 1.3^e, at least 2, where e
// rises by 0.5 after every full frame set (at `maxTracks` = 0 every one is full) and falls by 1
// after every other, within ±5.
TEST_F(VisualTrackerTest, AdaptsTheDetectionRadiusToTheTrackCount) {
  const auto radius = [](double exponent) {
    return std::max(2, static_cast<int>(std::round(480.0 * std::pow(1.3, exponent) * 0.0667)));
  };
  struct Case {
    const char* name;
    int maxTracks;
    std::vector<double> exponents;  // from the second frame set on
  };
  const Case cases[] = {
      {"always full", 0, {0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5, 5}},
      {"never full", 200, {-1, -2, -3, -4, -5, -5, -5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detectorParameters_.maxTracks = c.maxTracks;
    start(1);
    step();
    for (double exponent : c.exponents) {
      step();
      EXPECT_EQ(images_[0]->maskRadiusSeen, radius(exponent)) << exponent;
    }
  }
}

// A removed track is gone from the next frame set on, removing it twice is harmless, and its id
// is never handed out again.
TEST_F(VisualTrackerTest, RemovesTracksOnRequestForGood) {
  start(1);
  step();
  stepDetecting({{100, 100}, {200, 100}, {300, 100}});
  ASSERT_EQ(step().size(), 3u);
  tracker_->removeTrack(2);
  tracker_->removeTrack(2);
  tracker_->removeTrack(77);
  const std::vector<Feature> output = stepDetecting({{400, 100}});
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0].id, 1);
  EXPECT_EQ(output[1].id, 3);
  const std::vector<Feature> later = step();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2].id, 4);
  EXPECT_EQ(pixel0(later[2]), cv::Point2f(400, 100));
}

// Two tracks of one camera on one pixel: the one with fewer tracked views goes, else the younger,
// else the later one in the list. Pre-tracked images are never culled: their features are
// distinct by id.
TEST_F(VisualTrackerTest, CullsTheWeakerOfTwoCrowdingTracks) {
  const cv::Point2f a(100, 100);
  const cv::Point2f b(300, 300);
  struct Case {
    const char* name;
    int bornLater;  // frame sets between the two detections
    bool monoA;     // A's stereo match fails from the start
    bool pretracked;
    std::vector<int> survivingIds;
  };
  const Case cases[] = {
      {"the younger goes", 2, false, false, {1}},
      {"equal ages: the later in the list goes", 0, false, false, {1}},
      {"a stereo track beats an older mono one", 2, true, false, {2}},
      {"pre-tracked images keep both", 2, false, true, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(2);
    const auto prepare = [&](std::vector<cv::Point2f> corners, StubImage::Follow follow0) {
      return [&c, a, corners, follow0](std::vector<StubImage*>& images) {
        images[0]->corners = corners;
        images[0]->follow = follow0;
        for (StubImage* image : images) image->pretracked = c.pretracked;
        images[1]->follow =
            stereoMatch(c.monoA ? std::vector<cv::Point2f>{a} : std::vector<cv::Point2f>{});
      };
    };
    step();
    if (c.bornLater == 0) {
      step(prepare({a, b}, {}));
    } else {
      step(prepare({a}, {}));
      for (int i = 1; i < c.bornLater; ++i) step(prepare({}, {}));
      step(prepare({b}, {}));
    }
    step(prepare({}, {}));
    // A moves onto B: with equal ages the culled one is B, later in the list, not the mover.
    const std::vector<Feature> output = step(prepare({}, moveOne(a, b)));
    std::vector<int> ids;
    for (const Feature& feature : output) ids.push_back(feature.id);
    EXPECT_EQ(ids, c.survivingIds);
  }
}

// A track between two crowding ones in x but far from them in y hides nothing: of the crowding
// pair (equal ages) the later one goes.
TEST_F(VisualTrackerTest, CullsACrowdingPairAcrossATrackBetweenThemInX) {
  const cv::Point2f a(100, 100);
  const cv::Point2f b(200, 300);
  const cv::Point2f c(300, 100);
  start(1);
  step();
  stepDetecting({a, b, c});
  step();
  const StubImage::Follow moveB = moveOne(b, {100.5f, 300});
  const StubImage::Follow moveC = moveOne(c, {101, 100});
  const std::vector<Feature> output = step([&](std::vector<StubImage*>& images) {
    images[0]->follow = [&](const tracker::Image& image,
                            std::size_t level,
                            const cv::Point2f& source,
                            cv::Point2f& result,
                            Status& status) {
      moveB(image, level, source, result, status);
      moveC(image, level, source, result, status);
    };
  });
  std::vector<int> ids;
  for (const Feature& feature : output) ids.push_back(feature.id);
  EXPECT_EQ(ids, std::vector<int>({1, 2}));
}

// Tracks whose view (of either camera) leaves the detection region end with RANGE in both views:
// `partOfImageToDetectFeatures` 0.8 on 640 x 480 keeps 64 <= x < 576 and 48 <= y < 432.
TEST_F(VisualTrackerTest, EndsTracksOutsideTheDetectionRegion) {
  detectorParameters_.partOfImageToDetectFeatures = 0.8;
  RecordingVisualizer visualizer;
  videoParameters_.analyzeTracker = true;
  struct Case {
    cv::Point2f corner;
    bool kept;
  };
  const Case cases[] = {
      {{80, 240}, true},
      {{63.9f, 240}, false},
      {{575.9f, 240}, true},
      {{576, 240}, false},
      {{320, 48}, true},
      {{320, 47.9f}, false},
      {{320, 431.9f}, true},
      {{320, 432}, false},
      // View 1 lands at x = 63.
      {{73, 240}, false},
  };
  std::vector<cv::Point2f> corners;
  for (const Case& c : cases) corners.push_back(c.corner);
  start(2);
  tracker_->setDebugVisualizer(&visualizer);
  step();
  stepDetecting(corners);
  ASSERT_EQ(visualizer.calls.size(), 2u);
  const std::vector<Feature>& detected = visualizer.calls[1];
  ASSERT_EQ(detected.size(), corners.size());
  for (std::size_t i = 0; i < corners.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(detected[i].status[0], cases[i].kept ? Status::TRACKED : Status::RANGE);
    EXPECT_EQ(detected[i].status[1], cases[i].kept ? Status::TRACKED : Status::RANGE);
  }
}

// With `fisheyeCamera`, views the camera model cannot turn into rays end their track: here a
// fisheye with a 60 degree field of view, whose valid pixels lie within 52 px of the centre.
TEST_F(VisualTrackerTest, EndsTracksWithoutRaysOnFisheyeCameras) {
  cameraParameters_.fisheyeCamera = true;
  api::CameraModelParameters model;
  model.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
  model.focalLengthX = 100;
  model.focalLengthY = 100;
  model.principalPointX = 320;
  model.principalPointY = 240;
  model.fieldOfViewDegrees = 60;
  start(1, tracker::Camera::build(model, kWidth, kHeight));
  step();
  stepDetecting({{340, 250}, {400, 240}});
  const std::vector<Feature> output = step();
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(pixel0(output[0]), cv::Point2f(340, 250));
}

// `rectangularMasks` is read in groups of four fractions (x0, y0, x1, y1, bounds included);
// a rectangle ends tracks and refuses detections whose view lies in it in the first frame to
// track only.
TEST_F(VisualTrackerTest, EndsTracksInMaskedRectangles) {
  struct Case {
    const char* name;
    std::vector<double> masks;
    std::vector<int> keptCorners;
  };
  // Corners: inside the rectangle (0, 0)-(160, 120); on its corner; outside with view 1 inside.
  const std::vector<cv::Point2f> corners = {{100, 100}, {160, 120}, {165, 110}};
  const Case cases[] = {
      {"five values: one rectangle", {0.0, 0.0, 0.25, 0.25, 0.9}, {2}},
      {"three values: none", {0.0, 0.0, 0.25}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detectorParameters_.rectangularMasks = c.masks;
    start(2);
    step();
    stepDetecting(corners);
    std::vector<Feature> output = step();
    ASSERT_EQ(output.size(), c.keptCorners.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
      EXPECT_EQ(pixel0(output[i]), corners[c.keptCorners[i]]);
    }
    if (c.masks.size() < 4) continue;
    // A track that moves into the rectangle ends there.
    output = step([&](std::vector<StubImage*>& images) {
      images[0]->follow = moveOne(corners[2], {150, 60});
    });
    EXPECT_TRUE(output.empty());
  }
}

// Beyond monoTracksMaxRatio · maxTracks (here 0.25 · 8 = 2) mono tracks, the youngest go, in
// list order among equals; a single camera has no quota.
TEST_F(VisualTrackerTest, KeepsOnlyTheOldestMonoTracksOverTheQuota) {
  struct Case {
    const char* name;
    int cameras;
    std::vector<int> survivingIds;
  };
  const Case cases[] = {
      // The second frame set culls ids 1 and 2 (all of age 0: list order), the third the two
      // new mono tracks 6 and 7 (younger than 3 and 4); 5 is stereo.
      {"stereo rig", 2, {3, 4, 5}},
      {"single camera", 1, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detectorParameters_.maxTracks = 8;
    start(c.cameras);
    const std::vector<cv::Point2f> older = {{100, 100}, {200, 100}, {300, 100}, {400, 100}};
    const std::vector<cv::Point2f> younger = {{100, 300}, {200, 300}, {300, 300}};
    std::vector<cv::Point2f> failing = older;
    failing.insert(failing.end(), younger.begin(), younger.end() - 1);
    const auto prepare = [&](std::vector<cv::Point2f> corners) {
      return [&, corners](std::vector<StubImage*>& images) {
        images[0]->corners = corners;
        if (images.size() == 2) images[1]->follow = stereoMatch(failing);
      };
    };
    step();
    step(prepare(older));
    step(prepare(younger));
    const std::vector<Feature> output = step(prepare({}));
    std::vector<int> ids;
    for (const Feature& feature : output) ids.push_back(feature.id);
    EXPECT_EQ(ids, c.survivingIds);
  }
}

// New corners are masked around the tracks as the call found them: where they were in the
// previous frame set, the track that ended since included.
TEST_F(VisualTrackerTest, DetectsAwayFromTheTracksItStartedFrom) {
  start(1);
  step();
  stepDetecting({{100, 100}, {200, 100}});
  step();
  step([](std::vector<StubImage*>& images) {
    images[0]->follow = [](const tracker::Image&,
                           std::size_t,
                           const cv::Point2f& from,
                           cv::Point2f& to,
                           Status& status) {
      to = from + cv::Point2f(30, 5);
      status = from.x == 200 ? Status::FLOW : Status::TRACKED;
    };
  });
  EXPECT_EQ(images_[0]->existingSeen, (std::vector<cv::Point2f>{{100, 100}, {200, 100}}));
}

// Lost tracks count in the feature grid's statistics, weighted by the square root of the distance
// they travelled; culled tracks say nothing about tracking and do not
// count.
TEST_F(VisualTrackerTest, ReportsOnlyLostTracksToTheFeatureGrid) {
  videoParameters_.computeTrackStatistics = true;
  withPayload_ = true;
  start(1);
  step();
  stepDetecting({{100, 100}, {300, 300}, {500, 100}});
  step();
  // (100, 100) travels 16 px and is lost; (500, 100) moves onto (300, 300), whose track is as old
  // and earlier in the list: the mover is culled.
  step([](std::vector<StubImage*>& images) {
    images[0]->follow = [](const tracker::Image&,
                           std::size_t,
                           const cv::Point2f& from,
                           cv::Point2f& to,
                           Status& status) {
      if (from == cv::Point2f(100, 100)) to = {116, 100};
      if (from == cv::Point2f(500, 100)) to = {300, 300};
      status = from == cv::Point2f(100, 100) ? Status::FLOW : Status::TRACKED;
    };
  });
  ASSERT_NE(frameSet_->visualization->trackStatistics, nullptr);
  const tracker::TrackStatistics& statistics = *frameSet_->visualization->trackStatistics;
  // One lost track of weight √16, counted where it started and where it was lost.
  EXPECT_DOUBLE_EQ(statistics.allOrigin.sum(), 4.0);
  EXPECT_DOUBLE_EQ(statistics.allLost.sum(), 4.0);
  EXPECT_DOUBLE_EQ(statistics.recentLost.sum(), 4.0);
}

// The payload carries the track lists around the outlier stage when `saveOpticalFlow` asks for
// them, and prediction maps emptied at every frame set.
TEST_F(VisualTrackerTest, FillsTheVisualizationPayload) {
  videoParameters_.saveOpticalFlow = odometry::OpticalFlowVisualization::PREDICT;
  withPayload_ = true;
  start(2);
  step();
  stepDetecting({{100, 100}, {200, 100}});
  step([](std::vector<StubImage*>& images) {
    images[0]->follow = moveOne({200, 100}, {210, 100}, Status::FLOW);
  });
  const api::FrameVisualizationData& payload = *frameSet_->visualization;
  ASSERT_EQ(payload.flowStarts.size(), 2u);
  ASSERT_EQ(payload.flowEnds.size(), 2u);
  EXPECT_EQ(payload.flowStarts[1].status[0], Status::TRACKED);
  EXPECT_EQ(payload.flowEnds[1].status[0], Status::FLOW);
  EXPECT_EQ(payload.flowEnds[1].pixels[0][0], 210.0f);
  ASSERT_EQ(payload.flowPredictions.size(), 2u);
  EXPECT_TRUE(payload.flowPredictions[0].empty());
}

// The debug visualizer sees, per frame set, the tracks after outlier rejection and then every new
// detection, stamped with the frame set's index.
TEST_F(VisualTrackerTest, HandsItsFeaturesToTheDebugVisualizer) {
  RecordingVisualizer visualizer;
  start(1);
  tracker_->setDebugVisualizer(&visualizer);
  step();
  stepDetecting({{100, 100}});
  EXPECT_TRUE(visualizer.calls.empty());

  videoParameters_.analyzeTracker = true;
  stepDetecting({{300, 300}, {500, 300}});
  ASSERT_EQ(visualizer.calls.size(), 2u);
  ASSERT_EQ(visualizer.calls[0].size(), 1u);
  EXPECT_EQ(visualizer.calls[0][0].id, 1);
  ASSERT_EQ(visualizer.calls[1].size(), 2u);
  for (const Feature& feature : visualizer.calls[1]) {
    EXPECT_EQ(feature.frameIndex, frameSet_->frameIndex);
  }
}

TEST_F(VisualTrackerTest, RefusesNegativeMaxTracks) {
  detectorParameters_.maxTracks = -1;
  EXPECT_THROW(tracker::VisualTracker::create(parameters_), std::length_error);
}

// FAST compares grey-level differences with its threshold: one beyond the grey scale is refused
// while the session is built, naming the key; its ends are accepted.
TEST(VisualTrackerParameters, RefusesAFastThresholdOutsideTheGreyScale) {
  support::ParameterRecord parameterRecord;
  odometry::TrackerDetectorParameters& trackerParameters =
      parameterRecord.part<odometry::TrackerDetectorParameters>();
  tracker::TrackerSettings parameters = support::trackerSettings(parameterRecord.tracker);
  for (int threshold : {0, 255}) {
    trackerParameters.fastThreshold = threshold;
    EXPECT_NO_THROW(tracker::VisualTracker::checkParameters(parameters));
  }
  for (int threshold : {-1, 256}) {
    trackerParameters.fastThreshold = threshold;
    EXPECT_THAT([&] { tracker::VisualTracker::checkParameters(parameters); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                    "fastThreshold is " + std::to_string(threshold) + "; it must be 0 to 255")));
  }
}

// A frame set with nothing to track after tracking has started is refused, and the tracker goes
// on as if it had not been given.
TEST_F(VisualTrackerTest, RefusesAFrameSetWithoutFramesToTrack) {
  start(1);
  step();
  stepDetecting({{100, 100}});
  auto config = std::make_shared<tracker::FrameSetConfig>();
  config->pretrackedCameras = {true, {}};
  auto empty = std::make_shared<tracker::FrameSet>();
  empty->config = config;
  std::vector<Feature> output;
  EXPECT_THROW(tracker_->process(series_->input(empty, nullptr), output), std::out_of_range);
  const std::vector<Feature> later = step();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].age, 1u);
}

}  // namespace

#include "tracker/optical_flow_tracker.hpp"

#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_frames.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

using tracker::Feature;
using tracker_frames::Status;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr double kFocal = 100.0;
// Rectified cameras 0.1 m apart looking at a textured plane 2.5 m away: disparity 4 px.
constexpr double kBaseline = 0.1;
constexpr float kDisparity = 4.0f;
// Between the two moments the scene moves by this much in both cameras.
const cv::Point2f kMotion(2.0f, 1.0f);
// Lucas-Kanade on the smooth noise texture with exact shifts.
constexpr float kFlowTolerance = 0.1f;

std::vector<tracker::FramePairIndex> fullOverlap() {
  return {{0, 1, 0, 0, kWidth, kHeight}, {1, 0, 0, 0, kWidth, kHeight}};
}

// Two moments of a stereo (or mono) rig and an optical-flow tracker made from the first one.
// `stereoDy` moves camera 1's picture vertically, off the epipolar geometry.
class OpticalFlowTrackerTest : public ::testing::Test {
 protected:
  void start(int cameraCount, std::vector<tracker::FramePairIndex> pairs, float stereoDy = 0.0f) {
    pairs_ = std::move(pairs);
    const auto camera = test_images::pinhole(kWidth, kHeight, kFocal);
    std::vector<Eigen::Matrix4d> transforms = tracker_frames::rectifiedPair(kBaseline);
    transforms.resize(cameraCount);
    series_ = std::make_unique<tracker_frames::FrameSetSeries>(
        parameters_.tracker,
        std::vector<std::shared_ptr<const tracker::Camera>>(cameraCount, camera),
        transforms);
    const auto pictures = [&](cv::Point2f motion) {
      std::vector<cv::Mat> result = {
          test_images::noiseTexture(kWidth, kHeight, motion.x, motion.y)};
      if (cameraCount == 2) {
        result.push_back(
            test_images::noiseTexture(kWidth, kHeight, motion.x - kDisparity, motion.y + stereoDy));
      }
      return result;
    };
    previous_ = series_->withBitmaps(pictures({0, 0}));
    current_ = series_->withBitmaps(pictures(kMotion));
    tracker_ = tracker::OpticalFlowTracker::create(*previous_, &pairs_, parameters_);
  }

  tracker::TrackerInput input(const std::shared_ptr<tracker::FrameSet>& frameSet) const {
    tracker::TrackerInput input = series_->input(frameSet, predict_);
    input.framePairs = &pairs_;
    return input;
  }

  // New features of the first moment, numbered from 1 as the visual tracker would.
  std::vector<Feature> detectFirst(int maskRadius = 8) {
    std::vector<Feature> features;
    tracker_->detect(input(previous_), {}, features, maskRadius, nullptr);
    for (std::size_t i = 0; i < features.size(); ++i) features[i].id = static_cast<int>(i) + 1;
    return features;
  }

  std::vector<Feature> trackToCurrent(const std::vector<Feature>& previousTracks,
                                      api::FrameVisualizationData* payload = nullptr) {
    std::vector<Feature> tracks = previousTracks;
    tracker_->track(input(current_), *previous_, previousTracks, tracks, payload);
    return tracks;
  }

  support::ParameterRecord parameterRecord_;
  odometry::TrackerFrontEndParameters& trackerParameters_ =
      parameterRecord_.part<odometry::TrackerFrontEndParameters>();
  tracker::TrackerSettings parameters_ = support::trackerSettings(parameterRecord_.tracker);
  std::vector<tracker::FramePairIndex> pairs_;
  const tracker::PredictionFunction* predict_ = nullptr;
  std::unique_ptr<tracker_frames::FrameSetSeries> series_;
  std::shared_ptr<tracker::FrameSet> previous_;
  std::shared_ptr<tracker::FrameSet> current_;
  std::unique_ptr<tracker::OpticalFlowTracker> tracker_;
};

::testing::AssertionResult near(const std::array<float, 2>& pixel, cv::Point2f expected) {
  if (std::abs(pixel[0] - expected.x) < kFlowTolerance &&
      std::abs(pixel[1] - expected.y) < kFlowTolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "(" << pixel[0] << ", " << pixel[1] << ") is not near " << expected;
}
// Lucas-Kanade is only this exact where its window stays inside both pictures.
bool awayFromBorders(cv::Point2f pixel) {
  constexpr float kMargin = 12.0f;
  return pixel.x >= kMargin && pixel.x < kWidth - kMargin && pixel.y >= kMargin &&
         pixel.y < kHeight - kMargin;
}

// Stereo tracks move in time in camera 0 and find their view 1 again by stereo flow from the new
// view 0, one disparity to the left.
TEST_F(OpticalFlowTrackerTest, FollowsTracksInTimeAndMatchesThemIntoTheOtherCamera) {
  trackerParameters_.predictOpticalFlow = false;
  start(2, fullOverlap());
  const std::vector<Feature> detected = detectFirst();
  ASSERT_GT(detected.size(), 20u);
  std::size_t stereo = 0;
  for (const Feature& feature : detected) {
    // With full overlaps camera 1 contributes no corners of its own.
    ASSERT_EQ(feature.cameras[0], 0);
    if (!feature.isStereo()) continue;
    ++stereo;
    EXPECT_EQ(feature.cameras[1], 1);
    const cv::Point2f pixel0(feature.pixels[0][0], feature.pixels[0][1]);
    if (awayFromBorders(pixel0)) {
      EXPECT_TRUE(near(feature.pixels[1], pixel0 - cv::Point2f(kDisparity, 0)));
    }
  }
  // Near the left border the match falls outside camera 1's picture.
  EXPECT_GT(stereo, detected.size() * 8 / 10);

  const std::vector<Feature> tracks = trackToCurrent(detected);
  std::size_t followed = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!Feature::isTracked(tracks[i].status[0])) continue;
    ++followed;
    const cv::Point2f moved =
        cv::Point2f(detected[i].pixels[0][0], detected[i].pixels[0][1]) + kMotion;
    if (!awayFromBorders(moved)) continue;
    EXPECT_TRUE(near(tracks[i].pixels[0], moved)) << i;
    if (tracks[i].isStereo()) {
      EXPECT_TRUE(near(tracks[i].pixels[1], moved - cv::Point2f(kDisparity, 0))) << i;
    }
  }
  EXPECT_GT(followed, tracks.size() * 9 / 10);
}

// Pairs with half overlaps: camera 0 sees the left half of camera 1's picture, camera 1 the right
// half of camera 0's. Camera 1 detects only outside what camera 0 covers; camera-0 features are
// matched into camera 1 only from inside that pair's rectangle; camera-1 features stay mono, since
// the pair from 1 to 0 is not matched in that direction.
TEST_F(OpticalFlowTrackerTest, MatchesOnlyInsideThePairOverlap) {
  struct Case {
    const char* name;
    bool monoTracks;
    std::array<Status, 2> outsideOverlap;
  };
  const Case cases[] = {
      {"mono tracks", true, {Status::TRACKED, Status::RANGE}},
      {"no mono tracks", false, {Status::RANGE, Status::RANGE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trackerParameters_.monoTracks = c.monoTracks;
    trackerParameters_.predictOpticalFlow = false;
    const float half = kWidth / 2.0f;
    start(2, {{0, 1, 0, 0, half, kHeight}, {1, 0, half, 0, kWidth, kHeight}});
    const std::vector<Feature> detected = detectFirst();
    std::size_t counts[4] = {0, 0, 0, 0};  // camera 1, camera 0 outside, inside, inside stereo
    for (const Feature& feature : detected) {
      if (feature.cameras[0] == 1) {
        ++counts[0];
        EXPECT_GE(feature.pixels[0][0], half);
        EXPECT_EQ(feature.cameras[1], -1);
        EXPECT_EQ(feature.status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
      } else if (feature.pixels[0][0] < half) {
        ++counts[1];
        EXPECT_EQ(feature.cameras[1], 1);
        EXPECT_EQ(feature.status, c.outsideOverlap);
      } else {
        ++counts[2];
        EXPECT_EQ(feature.cameras[1], 1);
        if (feature.isStereo()) ++counts[3];
      }
    }
    EXPECT_GT(counts[0], 5u);
    EXPECT_GT(counts[1], 5u);
    EXPECT_GT(counts[2], 5u);
    EXPECT_GT(counts[3], counts[2] * 8 / 10);
  }
}

// Overlap rectangles without area (x1 <= x0): camera 1's detection mask stays whole, so it finds
// corners everywhere, and no camera-0 feature lies inside the pair's rectangle.
TEST_F(OpticalFlowTrackerTest, TreatsAnEmptyOverlapAsNone) {
  trackerParameters_.predictOpticalFlow = false;
  start(2, {{0, 1, 50, 0, 50, kHeight}, {1, 0, 120, 0, 40, kHeight}});
  const std::vector<Feature> detected = detectFirst();
  float leftmostOfCamera1 = kWidth;
  std::size_t camera0 = 0;
  for (const Feature& feature : detected) {
    if (feature.cameras[0] == 1) {
      leftmostOfCamera1 = std::min(leftmostOfCamera1, feature.pixels[0][0]);
      continue;
    }
    ++camera0;
    EXPECT_EQ(feature.status, (std::array<Status, 2>{Status::TRACKED, Status::RANGE}));
  }
  EXPECT_GT(camera0, 20u);
  EXPECT_LT(leftmostOfCamera1, 50.0f);
}

// Camera 1's picture moved 3 px down: every stereo match is off its epipolar line (tolerance
// 5 px at 720 px, 0.83 px here), unless the check is off. The view-0 status survives: the track
// goes on as a mono one.
TEST_F(OpticalFlowTrackerTest, MarksStereoMatchesOffTheirEpipolarCurve) {
  struct Case {
    const char* name;
    float maxStereoEpipolarDistance;
    Status expectedView1;
  };
  const Case cases[] = {
      {"default tolerance", 5.0f, Status::EPIPOLAR},
      {"check off", 0.0f, Status::TRACKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trackerParameters_.maxStereoEpipolarDistance = c.maxStereoEpipolarDistance;
    trackerParameters_.predictOpticalFlow = false;
    start(2, fullOverlap(), 3.0f);
    const std::vector<Feature> detected = detectFirst();
    std::size_t checked = 0;
    for (const Feature& feature : detected) {
      // Matches that fail for other reasons (the picture's border) are not at stake here.
      if (feature.status[1] == Status::FLOW || feature.status[1] == Status::FLOW_RANGE) continue;
      ++checked;
      EXPECT_EQ(feature.status[0], Status::TRACKED);
      EXPECT_EQ(feature.status[1], c.expectedView1);
    }
    EXPECT_GT(checked, 20u);
  }
}

// A track that was mono and finds a stereo match becomes stereo only when mixed and promoted
// tracks are allowed; a stereo track simply matches again.
TEST_F(OpticalFlowTrackerTest, PromotesMonoTracksOnlyWhenAllowed) {
  struct Case {
    const char* name;
    bool promote;
    Status monoView1;
  };
  const Case cases[] = {
      {"promotion not allowed", false, Status::FLOW},
      {"mixed and promoted tracks", true, Status::TRACKED_PROMOTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trackerParameters_.mixedTracks = c.promote;
    trackerParameters_.promoteMonoTracks = c.promote;
    trackerParameters_.predictOpticalFlow = false;
    start(2, fullOverlap());
    const std::vector<Feature> detected = detectFirst();
    std::vector<Feature> previous = detected;
    // Every other stereo detection was a mono track before.
    for (std::size_t i = 0; i < previous.size(); i += 2) {
      previous[i].status[1] = Status::NONE;
      previous[i].cameras[1] = -1;
    }
    const std::vector<Feature> tracks = trackToCurrent(previous);
    std::size_t checked = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (!detected[i].isStereo() || !Feature::isTracked(tracks[i].status[0]) ||
          tracks[i].status[1] == Status::FLOW_RANGE) {
        continue;
      }
      ++checked;
      EXPECT_EQ(tracks[i].status[0], Status::TRACKED);
      EXPECT_EQ(tracks[i].status[1], i % 2 == 0 ? c.monoView1 : Status::TRACKED) << i;
    }
    EXPECT_GT(checked, 20u);
  }
}

// One camera without pairs: tracks follow the motion and every record stays mono.
TEST_F(OpticalFlowTrackerTest, KeepsMonoSetupMono) {
  trackerParameters_.predictOpticalFlow = false;
  start(1, {});
  const std::vector<Feature> detected = detectFirst();
  ASSERT_GT(detected.size(), 20u);
  const std::vector<Feature> tracks = trackToCurrent(detected);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    EXPECT_EQ(tracks[i].cameras, (std::array<std::int32_t, 2>{0, -1}));
    EXPECT_EQ(tracks[i].status[1], Status::NONE);
    const cv::Point2f moved =
        cv::Point2f(detected[i].pixels[0][0], detected[i].pixels[0][1]) + kMotion;
    if (tracks[i].status[0] == Status::TRACKED && awayFromBorders(moved)) {
      EXPECT_TRUE(near(tracks[i].pixels[0], moved)) << i;
    }
  }
}

// With predictions on, every flow run asks the prediction (ages 1, 0 in time, 0, 0 between
// cameras) and records it for the views; without a callable prediction that is an error.
TEST_F(OpticalFlowTrackerTest, PredictsEveryFlowRun) {
  std::vector<std::array<int, 4>> runs;  // source camera, destination camera, ages
  const tracker::PredictionFunction predict = [&](const std::vector<cv::Point2f>& source,
                                                  const std::vector<std::int32_t>&,
                                                  const tracker::Frame& from,
                                                  const tracker::Frame& to,
                                                  int sourceAge,
                                                  int destinationAge,
                                                  std::vector<cv::Point2f>& destination) {
    runs.push_back({static_cast<int>(from.getCameraIndex()),
                    static_cast<int>(to.getCameraIndex()),
                    sourceAge,
                    destinationAge});
    destination = source;
    for (cv::Point2f& p : destination) p += kMotion;
  };
  predict_ = &predict;
  parameterRecord_.part<odometry::TrackerVideoParameters>().saveOpticalFlow =
      odometry::OpticalFlowVisualization::PREDICT;
  start(2, fullOverlap());
  const std::vector<Feature> detected = detectFirst();
  // New detections: one stereo run, and no payload to record in.
  EXPECT_EQ(runs, (std::vector<std::array<int, 4>>{{0, 1, 0, 0}}));
  runs.clear();
  api::FrameVisualizationData payload;
  const std::vector<Feature> tracks = trackToCurrent(detected, &payload);
  EXPECT_EQ(runs, (std::vector<std::array<int, 4>>{{0, 0, 1, 0}, {1, 1, 1, 0}, {0, 1, 0, 0}}));
  ASSERT_EQ(payload.flowPredictions.size(), 2u);
  EXPECT_EQ(payload.flowPredictions[0].size(), detected.size());
  EXPECT_TRUE(payload.flowPredictions[1].empty());
  const cv::Point2f first(detected[0].pixels[0][0], detected[0].pixels[0][1]);
  EXPECT_EQ(payload.flowPredictions[0].at(detected[0].id), first + kMotion);

  const tracker::PredictionFunction empty;
  for (const tracker::PredictionFunction* missing :
       {&empty, static_cast<const tracker::PredictionFunction*>(nullptr)}) {
    predict_ = missing;
    start(2, fullOverlap());
    std::vector<Feature> features;
    EXPECT_THROW(tracker_->detect(input(previous_), {}, features, 8, nullptr),
                 std::bad_function_call);
  }
}

// New corners keep the mask radius from the tracked views of their own camera only: an ended
// track, or one of the other camera, clears no corner.
TEST_F(OpticalFlowTrackerTest, DetectsAwayFromTrackedViewsOfTheSameCamera) {
  trackerParameters_.predictOpticalFlow = false;
  start(2, {});
  Feature tracked;
  tracked.cameras = {0, -1};
  tracked.status = {Status::TRACKED, Status::NONE};
  tracked.pixels[0] = {80, 60};
  Feature ended = tracked;
  ended.status[0] = Status::FLOW;
  ended.pixels[0] = {40, 40};
  Feature otherCamera = tracked;
  otherCamera.cameras[0] = 1;
  otherCamera.pixels[0] = {120, 90};
  constexpr int kRadius = 12;
  const auto detect = [&](const std::vector<Feature>& existing) {
    std::vector<Feature> features;
    tracker_->detect(input(current_), existing, features, kRadius, nullptr);
    std::vector<std::array<float, 3>> corners;
    for (const Feature& f : features) {
      corners.push_back({static_cast<float>(f.cameras[0]), f.pixels[0][0], f.pixels[0][1]});
    }
    std::sort(corners.begin(), corners.end());
    return corners;
  };
  const auto free = detect({});
  const auto masked = detect({tracked, ended, otherCamera});
  const auto distance = [](const std::array<float, 3>& corner, const Feature& track) {
    return std::max(std::abs(corner[1] - track.pixels[0][0]),
                    std::abs(corner[2] - track.pixels[0][1]));
  };
  std::size_t kept = 0;
  for (const auto& corner : masked) {
    const Feature& mask = corner[0] == 0.0f ? tracked : otherCamera;
    EXPECT_GE(distance(corner, mask), kRadius - 1.0f);
  }
  // Corners away from the two masks are found either way, near the ended track and near the
  // other camera's track included.
  for (const auto& corner : free) {
    const Feature& mask = corner[0] == 0.0f ? tracked : otherCamera;
    if (distance(corner, mask) < 2.0f * kRadius) continue;
    ++kept;
    EXPECT_TRUE(std::binary_search(masked.begin(), masked.end(), corner));
  }
  EXPECT_GT(kept, 20u);
}

// The new detections come in an order drawn from `rngSeed`: equal seeds give equal lists,
// another seed the same records in another order.
TEST_F(OpticalFlowTrackerTest, ShufflesDetectionsBySeed) {
  trackerParameters_.predictOpticalFlow = false;
  const auto detectWithSeed = [&](int seed) {
    parameters_.odometry.rngSeed = seed;
    start(1, {});
    return detectFirst();
  };
  const auto pixels = [](const std::vector<Feature>& features) {
    std::vector<std::array<float, 2>> result;
    for (const Feature& f : features) result.push_back(f.pixels[0]);
    return result;
  };
  const auto first = pixels(detectWithSeed(3));
  const auto again = pixels(detectWithSeed(3));
  auto other = pixels(detectWithSeed(4));
  ASSERT_GT(first.size(), 20u);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  auto sortedFirst = first;
  std::sort(sortedFirst.begin(), sortedFirst.end());
  std::sort(other.begin(), other.end());
  EXPECT_EQ(sortedFirst, other);
}

}  // namespace

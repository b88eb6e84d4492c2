/*
 * Tests how feature tracks are followed in time and between two cameras, and how new ones are
 * detected. The fixture's tests run on stub images whose `follow` callback dictates where each
 * point lands and with what status, so the expected pixels and statuses follow by hand from the
 * tracker's rules. A test sets parameters, calls `start`, configures the new stubs, then calls
 * `runTrack` or `runDetect` and checks the returned records and what the stubs saw. The last test
 * leaves the fixture and runs real processed pictures, comparing a detection cut short with a full
 * one.
 */
#include "tracker/image_feature_tracker.hpp"

#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_frames.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

using tracker::Feature;
using tracker_frames::Status;
using tracker_frames::StubImage;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
// A rectified pair 0.1 m apart with f = 100 px: a point at depth z has disparity 10 / z pixels,
// so the epipolar curve of camera-0 pixel (x, y) in camera 1 runs from (x - 40, y) to (x, y).
constexpr double kFocal = 100.0;
// Focal length times baseline is 10, so a depth of 1 m gives the 10 px disparity that most stub
// matches use, and the near end of the curve, 40 px, is a depth of 0.25 m.
constexpr double kBaseline = 0.1;

// Shifts every point by (dx, dy) with the given status.
StubImage::Follow shift(float dx, float dy, Status status = Status::TRACKED) {
  // Captures by value because the callback is stored in a stub and runs after this function has
  // returned.
  return [=](const tracker::Image&,
             std::size_t,
             const cv::Point2f& from,
             cv::Point2f& to,
             Status& result) {
    // Starts from the source pixel and ignores what `to` held, so a predicted start cannot change
    // the outcome.
    to = from + cv::Point2f(dx, dy);
    result = status;
  };
}

// A status of NONE for view 1 also marks its camera as -1, which makes the record mono. The view-1
// pixel is stored in either case, so a mono track may carry a position that must not influence the
// result.
Feature track(int id, cv::Point2f pixel0, Status status1, cv::Point2f pixel1) {
  Feature feature;
  feature.id = id;
  feature.cameras = {0, status1 == Status::NONE ? -1 : 1};
  feature.status = {Status::TRACKED, status1};
  feature.pixels[0] = {pixel0.x, pixel0.y};
  feature.pixels[1] = {pixel1.x, pixel1.y};
  return feature;
}

// Two moments of one or two stub cameras and the tracker under test.
class ImageFeatureTrackerTest : public ::testing::Test {
 protected:
  // Rebuilds everything from the current parameters, so parameters have to be set before this call
  // and stub behaviour after it. Tests call it once per case, and each call replaces the stubs,
  // the frame sets and the tracker.
  void start(int cameraCount) {
    camera_ = test_images::pinhole(kWidth, kHeight, kFocal);
    std::vector<std::shared_ptr<const tracker::Camera>> cameras(cameraCount, camera_);
    std::vector<Eigen::Matrix4d> transforms = tracker_frames::rectifiedPair(kBaseline);
    // The pair always comes with two transforms; a mono setup keeps the first alone so that
    // cameras and transforms agree in number.
    transforms.resize(cameraCount);
    series_ =
        std::make_unique<tracker_frames::FrameSetSeries>(parameters_.tracker, cameras, transforms);
    // The previous moment is drawn from the series before the current one, so the series sees them
    // in the order of time.
    previous_ = makeMoment(cameraCount, previousImages_);
    current_ = makeMoment(cameraCount, images_);
    tracker_ = tracker::ImageFeatureTracker::create(cameraCount, parameters_);
  }

  // Builds one frame set with a fresh stub per camera. The stubs are shared between `images` and
  // the frame set, which lets a test configure them and later read back what the tracker passed
  // in.
  std::shared_ptr<tracker::FrameSet> makeMoment(int cameraCount,
                                                std::vector<std::shared_ptr<StubImage>>& images) {
    images.clear();
    std::vector<std::shared_ptr<tracker::Image>> slots;
    for (int i = 0; i < cameraCount; ++i) {
      images.push_back(std::make_shared<StubImage>(camera_, i));
      slots.push_back(images.back());
    }
    return series_->withImages(slots);
  }

  // Tracks `previousTracks` into the current moment.
  std::vector<Feature> runTrack(const std::vector<Feature>& previousTracks,
                                const tracker::PredictionFunction* predict = nullptr,
                                api::FrameVisualizationData* payload = nullptr) {
    // The output list starts as a copy of the previous tracks and is updated in place, while the
    // untouched originals are passed beside it as the source.
    std::vector<Feature> tracks = previousTracks;
    tracker_->track(series_->input(current_, predict), previous_, previousTracks, tracks, payload);
    return tracks;
  }

  std::vector<Feature> runDetect(const std::vector<Feature>& existing,
                                 api::FrameVisualizationData* payload = nullptr) {
    // The list goes in holding a dummy record with id 99. The callers' size checks then fail if
    // detection appends to old contents instead of replacing them.
    std::vector<Feature> detected = {track(99, {1, 1}, Status::NONE, {})};
    // The 7 is the mask radius, which the detection test reads back from the stub.
    tracker_->detect(series_->input(current_, nullptr),
                     existing,
                     detected,
                     7,
                     tracker_frames::kAllDetections,
                     payload);
    return detected;
  }

  // Must be declared before the members below: members are initialized in order of declaration,
  // and the two references and the settings are made from this record.
  support::ParameterRecord parameterRecord_;
  odometry::TrackerFrontEndParameters& trackerParameters_ =
      parameterRecord_.part<odometry::TrackerFrontEndParameters>();
  odometry::TrackerVideoParameters& video_ =
      parameterRecord_.part<odometry::TrackerVideoParameters>();
  // Tests write through `trackerParameters_` and `video_` after this has been built, so they rely
  // on it seeing later changes to the record.
  tracker::TrackerSettings parameters_ = support::trackerSettings(parameterRecord_.tracker);
  std::shared_ptr<const tracker::Camera> camera_;
  std::unique_ptr<tracker_frames::FrameSetSeries> series_;
  std::vector<std::shared_ptr<StubImage>> previousImages_;
  std::vector<std::shared_ptr<StubImage>> images_;
  std::shared_ptr<tracker::FrameSet> previous_;
  std::shared_ptr<tracker::FrameSet> current_;
  std::unique_ptr<tracker::ImageFeatureTracker> tracker_;
};

// The stereo rules on one track: which statuses a view ends with, for mono and stereo tracks,
// with and without mono tracks, promotion, the epipolar check and independent stereo flow. The
// track moves by (2, 1) in camera 0 and is matched 10 px to the left (depth 1 m) in camera 1, or
// 14 px below that, off its epipolar curve.
TEST_F(ImageFeatureTrackerTest, AppliesStereoRulesToEachTrack) {
  // `temporal` and `stereo` are the statuses the two stubs report, `stereoDy` is the vertical
  // offset of the match, and `expected` and `cameras` are what the tracker should make of them.
  struct Case {
    const char* name;
    bool wasStereo;
    std::function<void(odometry::TrackerFrontEndParameters&)> configure;
    Status temporal;
    Status stereo;
    float stereoDy;
    bool plain;
    std::array<Status, 2> expected;
    std::array<int, 2> cameras;
  };
  const auto none = [](odometry::TrackerFrontEndParameters&) {};
  // Sets both switches. With `mixedTracks` alone, the same input ends as TRACKED and FLOW instead
  // of promoted.
  const auto promote = [](odometry::TrackerFrontEndParameters& p) {
    p.mixedTracks = true;
    p.promoteMonoTracks = true;
  };
  const auto mixedOnly = [](odometry::TrackerFrontEndParameters& p) { p.mixedTracks = true; };
  const auto noMono = [](odometry::TrackerFrontEndParameters& p) { p.monoTracks = false; };
  // Where mono tracks are allowed, a stereo failure stays in slot 1 and the track lives on in
  // camera 0. Without them the failure's status moves to slot 0, slot 1 becomes NONE and its
  // camera -1, so the whole track ends but keeps the reason.
  const Case cases[] = {
      {"stereo track stays stereo",
       true,
       none,
       Status::TRACKED,
       Status::TRACKED,
       0,
       true,
       {Status::TRACKED, Status::TRACKED},
       {0, 1}},
      {"mono track matched again stays mono",
       false,
       none,
       Status::TRACKED,
       Status::TRACKED,
       0,
       true,
       {Status::TRACKED, Status::FLOW},
       {0, 1}},
      {"mono track promoted when mixed and promoted tracks are allowed",
       false,
       promote,
       Status::TRACKED,
       Status::TRACKED,
       0,
       true,
       {Status::TRACKED_PROMOTED, Status::TRACKED_PROMOTED},
       {0, 1}},
      {"mixed tracks alone promote nothing",
       false,
       mixedOnly,
       Status::TRACKED,
       Status::TRACKED,
       0,
       true,
       {Status::TRACKED, Status::FLOW},
       {0, 1}},
      {"match off its epipolar curve leaves a mono track",
       true,
       none,
       Status::TRACKED,
       Status::TRACKED,
       14,
       true,
       {Status::TRACKED, Status::EPIPOLAR},
       {0, 1}},
      {"match off its epipolar curve ends the track without mono tracks",
       true,
       noMono,
       Status::TRACKED,
       Status::TRACKED,
       14,
       true,
       {Status::EPIPOLAR, Status::NONE},
       {0, -1}},
      {"failed stereo flow leaves a mono track",
       true,
       none,
       Status::TRACKED,
       Status::FLOW,
       0,
       true,
       {Status::TRACKED, Status::FLOW},
       {0, 1}},
      {"failed stereo flow ends the track without mono tracks",
       true,
       noMono,
       Status::TRACKED,
       Status::FLOW_RANGE,
       0,
       true,
       {Status::FLOW_RANGE, Status::NONE},
       {0, -1}},
      {"failed temporal flow ends the track",
       true,
       none,
       Status::FLOW,
       Status::TRACKED,
       0,
       true,
       {Status::FLOW, Status::NONE},
       {0, -1}},
      {"no epipolar check for images that are not plain pictures",
       true,
       none,
       Status::TRACKED,
       Status::TRACKED,
       14,
       false,
       {Status::TRACKED, Status::TRACKED},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one parameter record, so the switches set by the previous case are cleared
    // first.
    trackerParameters_ = odometry::TrackerFrontEndParameters();
    c.configure(trackerParameters_);
    start(2);
    images_[0]->follow = shift(2, 1, c.temporal);
    images_[0]->plain = c.plain;
    images_[1]->follow = shift(-10, c.stereoDy, c.stereo);
    const std::vector<Feature> previous = {
        track(5, {80, 60}, c.wasStereo ? Status::TRACKED : Status::NONE, {70, 60})};
    const std::vector<Feature> tracks = runTrack(previous);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, 5);
    EXPECT_EQ(tracks[0].status, c.expected);
    EXPECT_EQ(tracks[0].cameras[0], c.cameras[0]);
    EXPECT_EQ(tracks[0].cameras[1], c.cameras[1]);
    // 80 + 2 and 60 + 1. This holds for the failed temporal flow too: the new pixel is written
    // even when the track ends.
    EXPECT_FLOAT_EQ(tracks[0].pixels[0][0], 82.0f);
    EXPECT_FLOAT_EQ(tracks[0].pixels[0][1], 61.0f);
    if (c.cameras[1] == 1) {
      // Matched from the new camera-0 pixel, not from the old view 1.
      EXPECT_FLOAT_EQ(tracks[0].pixels[1][0], 72.0f);
      EXPECT_FLOAT_EQ(tracks[0].pixels[1][1], 61.0f + c.stereoDy);
    }
  }
}

// With independent stereo flow, view 1 is followed in time within camera 1 from its previous
// pixel, and no epipolar check judges it.
TEST_F(ImageFeatureTrackerTest, FollowsViewOneInTimeWithIndependentStereoFlow) {
  trackerParameters_.independentStereoOpticalFlow = true;
  start(2);
  images_[0]->follow = shift(2, 1);
  // Kept to prove which image the flow in camera 1 starts from: the previous picture of the same
  // camera, not the current picture of camera 0.
  const tracker::Image* previousSecond = previousImages_[1].get();
  const tracker::Image* sourceSeen = nullptr;
  images_[1]->follow = [&](const tracker::Image& source,
                           std::size_t,
                           const cv::Point2f& from,
                           cv::Point2f& to,
                           Status& status) {
    sourceSeen = &source;
    // Ends at (73, 80), 19 px below the row of the new camera-0 pixel (82, 61). An epipolar check
    // would reject that, so the TRACKED status expected below shows that none ran.
    to = from + cv::Point2f(3, 20);
    status = Status::TRACKED;
  };
  const std::vector<Feature> tracks = runTrack({track(5, {80, 60}, Status::TRACKED, {70, 60})});
  EXPECT_EQ(sourceSeen, previousSecond);
  EXPECT_EQ(tracks[0].status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
  EXPECT_FLOAT_EQ(tracks[0].pixels[1][0], 73.0f);
  EXPECT_FLOAT_EQ(tracks[0].pixels[1][1], 80.0f);
}

// A mono input: every track stays in camera 0 without a second view, and the second image's
// absence starts no stereo work.
TEST_F(ImageFeatureTrackerTest, KeepsMonoInputMono) {
  start(1);
  images_[0]->follow = [](const tracker::Image&,
                          std::size_t index,
                          const cv::Point2f& from,
                          cv::Point2f& to,
                          Status& status) {
    to = from + cv::Point2f(1, 0);
    // `index` is the point's position in the run, so the second track fails and the first does
    // not, which shows that statuses reach the right records.
    status = index == 1 ? Status::FLOW_RANGE : Status::TRACKED;
  };
  const std::vector<Feature> tracks = runTrack(
      {track(1, {10, 10}, Status::NONE, {-1, -1}), track(2, {20, 20}, Status::NONE, {-1, -1})});
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
  EXPECT_EQ(tracks[1].status, (std::array<Status, 2>{Status::FLOW_RANGE, Status::NONE}));
  for (const Feature& feature : tracks) {
    EXPECT_EQ(feature.cameras, (std::array<std::int32_t, 2>{0, -1}));
  }
  EXPECT_FLOAT_EQ(tracks[0].pixels[0][0], 11.0f);
}

// The prediction: asked with the track ids and the ages of each run (1, 0 in time; 0, 0 between
// the cameras), handed to the image as its start, and recorded for the views; never for a
// pre-tracked image, which finds its points by id, nor without a callable prediction.
TEST_F(ImageFeatureTrackerTest, PredictsRunsIntoImagesThatUseIt) {
  struct Call {
    std::vector<std::int32_t> ids;
    std::size_t sourceCamera;
    std::size_t destinationCamera;
    int sourceAge;
    int destinationAge;
  };
  std::vector<Call> calls;
  // Logs each request and moves every point by (0.5, 0.25). These fractions are exact in binary
  // floating point, so the tests can compare predicted points for equality.
  const tracker::PredictionFunction predict = [&](const std::vector<cv::Point2f>& source,
                                                  const std::vector<std::int32_t>& ids,
                                                  const tracker::Frame& from,
                                                  const tracker::Frame& to,
                                                  int sourceAge,
                                                  int destinationAge,
                                                  std::vector<cv::Point2f>& destination) {
    calls.push_back({ids, from.getCameraIndex(), to.getCameraIndex(), sourceAge, destinationAge});
    // The callback owns the whole output: it drops old contents and returns one point per source
    // point, in the same order.
    destination.clear();
    for (const cv::Point2f& p : source) destination.push_back(p + cv::Point2f(0.5f, 0.25f));
  };
  const std::vector<Feature> previous = {track(7, {80, 60}, Status::TRACKED, {70, 60}),
                                         track(9, {40, 30}, Status::TRACKED, {30, 30})};

  start(2);
  api::FrameVisualizationData payload;
  runTrack(previous, &predict, &payload);
  // One call covers all tracks of a run: first camera 0 from the previous to the current moment,
  // then camera 0 to camera 1 within the current one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ids, (std::vector<std::int32_t>{7, 9}));
  EXPECT_EQ(calls[0].sourceCamera, 0u);
  EXPECT_EQ(calls[0].destinationCamera, 0u);
  EXPECT_EQ(calls[0].sourceAge, 1);
  EXPECT_EQ(calls[0].destinationAge, 0);
  EXPECT_EQ(calls[1].sourceCamera, 0u);
  EXPECT_EQ(calls[1].destinationCamera, 1u);
  EXPECT_EQ(calls[1].sourceAge, 0);
  EXPECT_TRUE(images_[0]->useInitialFlowSeen);
  // Index 1 is track 9: (40, 30) + (0.5, 0.25).
  EXPECT_EQ(images_[0]->predictionsSeen[1], cv::Point2f(40.5f, 30.25f));
  // Nothing is recorded while `saveOpticalFlow` is NONE.
  EXPECT_TRUE(payload.flowPredictions.empty());

  struct Recording {
    odometry::OpticalFlowVisualization mode;
    std::size_t camera;
    cv::Point2f recorded;  // for track 9
  };
  // Both modes expect the same point, since the stub keeps camera 0 at (40, 30). A stereo
  // prediction made from the old view-1 pixel (30, 30) would be recorded as (30.5, 30.25).
  const Recording recordings[] = {
      {odometry::OpticalFlowVisualization::PREDICT, 0, {40.5f, 30.25f}},
      // Predicted from the new camera-0 pixel, which the stub left in place.
      {odometry::OpticalFlowVisualization::PREDICT_STEREO, 1, {40.5f, 30.25f}},
  };
  for (const Recording& r : recordings) {
    SCOPED_TRACE(static_cast<int>(r.mode));
    video_.saveOpticalFlow = r.mode;
    start(2);
    api::FrameVisualizationData record;
    // One map per camera, keyed by track id. The caller sizes the list; the map of the camera that
    // the mode does not choose has to stay empty.
    record.flowPredictions.resize(2);
    runTrack(previous, &predict, &record);
    EXPECT_EQ(record.flowPredictions[1 - r.camera].size(), 0u);
    ASSERT_EQ(record.flowPredictions[r.camera].count(9), 1u);
    EXPECT_EQ(record.flowPredictions[r.camera].at(9), r.recorded);
  }

  // Clears the recording mode that the loop above left set, so the cases below differ from the
  // defaults only by what they name.
  trackerParameters_ = odometry::TrackerFrontEndParameters();
  video_ = odometry::TrackerVideoParameters();
  // A pointer to this is not null although there is nothing to call, so the tracker has to check
  // for both.
  const tracker::PredictionFunction empty;
  const struct {
    const char* name;
    const tracker::PredictionFunction* predict;
    bool pretracked;
    bool predictOpticalFlow;
  } skipped[] = {
      {"pre-tracked images", &predict, true, true},
      {"an empty prediction", &empty, false, true},
      {"no prediction", nullptr, false, true},
      {"predictions switched off", &predict, false, false},
  };
  for (const auto& s : skipped) {
    SCOPED_TRACE(s.name);
    trackerParameters_.predictOpticalFlow = s.predictOpticalFlow;
    start(2);
    // Set after `start`, which creates new stubs; a flag set earlier would be lost with the old
    // ones.
    for (const auto& image : images_) image->pretracked = s.pretracked;
    calls.clear();
    runTrack(previous, s.predict);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(images_[0]->useInitialFlowSeen);
    EXPECT_FALSE(images_[1]->useInitialFlowSeen);
  }
}

// Detections: the slot-0 image's corners as camera-0 records, kept away from the tracked views
// only, each matched into camera 1 without a prediction; a failed match leaves a mono record, or
// none that the visual tracker accepts without mono tracks.
TEST_F(ImageFeatureTrackerTest, DetectsInCameraZeroAndMatchesIntoCameraOne) {
  struct Case {
    const char* name;
    bool monoTracks;
    std::array<Status, 2> expectedMatched;
    std::array<Status, 2> expectedFailed;
    std::array<Status, 2> expectedOffCurve;
  };
  // Without mono tracks a match off its curve is reported as FLOW, the same as a failed match,
  // whereas tracking an existing feature reports EPIPOLAR in slot 0.
  const Case cases[] = {
      {"mono tracks",
       true,
       {Status::TRACKED, Status::TRACKED},
       {Status::TRACKED, Status::FLOW},
       {Status::TRACKED, Status::EPIPOLAR}},
      {"no mono tracks",
       false,
       {Status::TRACKED, Status::TRACKED},
       {Status::FLOW, Status::NONE},
       {Status::FLOW, Status::NONE}},
  };
  // One live track and one ended by RANSAC. Only the pixel of the first, (11, 12), may reach the
  // detector, so new corners can appear where the second one was.
  const std::vector<Feature> existing = {
      track(1, {11, 12}, Status::NONE, {}),
      [] {
        Feature ended = track(2, {50, 50}, Status::NONE, {});
        ended.status[0] = Status::RANSAC;
        return ended;
      }(),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trackerParameters_.monoTracks = c.monoTracks;
    start(2);
    images_[0]->corners = {{30, 30}, {60, 40}, {90, 50}};
    images_[1]->follow = [](const tracker::Image&,
                            std::size_t index,
                            const cv::Point2f& from,
                            cv::Point2f& to,
                            Status& status) {
      // Corner 0 matches on its curve, corner 1 fails in flow, and corner 2 is followed but lands
      // 14 px off its curve.
      to = from + cv::Point2f(-10, index == 2 ? 14 : 0);
      status = index == 1 ? Status::FLOW : Status::TRACKED;
    };
    const std::vector<Feature> detected = runDetect(existing);
    EXPECT_EQ(images_[0]->existingSeen, (std::vector<cv::Point2f>{{11, 12}}));
    EXPECT_EQ(images_[0]->maskRadiusSeen, 7);
    EXPECT_FALSE(images_[1]->useInitialFlowSeen);
    ASSERT_EQ(detected.size(), 3u);
    for (const Feature& feature : detected) {
      EXPECT_EQ(feature.id, -1);
      EXPECT_EQ(feature.age, 0u);
      EXPECT_EQ(feature.frameIndex, -1);
      EXPECT_EQ(feature.depth, -1.0f);
      // A failed match keeps camera 1 while the record itself is still tracked; a record that
      // ended loses it.
      EXPECT_EQ(feature.cameras[1], Feature::isTracked(feature.status[0]) ? 1 : -1);
    }
    EXPECT_EQ(detected[0].status, c.expectedMatched);
    EXPECT_FLOAT_EQ(detected[0].pixels[1][0], 20.0f);
    EXPECT_EQ(detected[1].status, c.expectedFailed);
    EXPECT_EQ(detected[2].status, c.expectedOffCurve);
  }

  // `monoTracks` is still false from the last case, so this also shows that a single camera yields
  // tracked records whatever that switch says.
  start(1);
  images_[0]->corners = {{30, 30}};
  const std::vector<Feature> mono = runDetect({});
  ASSERT_EQ(mono.size(), 1u);
  EXPECT_EQ(mono[0].status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
  EXPECT_EQ(mono[0].cameras, (std::array<std::int32_t, 2>{0, -1}));
  EXPECT_FLOAT_EQ(mono[0].pixels[1][0], -1.0f);
}

// `saveStereoEpipolar` decides which stereo matches leave curves in the payload: all tracked
// ones while tracking (TRACKED), all matched detections (DETECTED), or only failures (FAILED).
TEST_F(ImageFeatureTrackerTest, RecordsEpipolarCurvesOfTheChosenStage) {
  using Mode = odometry::StereoEpipolarVisualization;
  struct Case {
    Mode mode;
    std::size_t afterTrack;   // entries after tracking 2 tracks, one off its curve
    std::size_t afterDetect;  // entries after detecting 2 corners, one off its curve
  };
  // With one good match and one off its curve, TRACKED records both tracks, DETECTED records the
  // good detection alone, and FAILED records the bad one in each stage.
  const Case cases[] = {
      {Mode::NONE, 0, 0}, {Mode::TRACKED, 2, 0}, {Mode::DETECTED, 0, 1}, {Mode::FAILED, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    video_.saveStereoEpipolar = c.mode;
    start(2);
    images_[0]->corners = {{30, 30}, {60, 40}};
    images_[1]->follow = [](const tracker::Image&,
                            std::size_t index,
                            const cv::Point2f& from,
                            cv::Point2f& to,
                            Status& status) {
      // The same callback serves tracking and detection, so in both stages the entry at index 1 is
      // the one off its curve.
      to = from + cv::Point2f(-10, index == 1 ? 14 : 0);
      status = Status::TRACKED;
    };
    api::FrameVisualizationData payload;
    runTrack({track(1, {80, 60}, Status::TRACKED, {70, 60}),
              track(2, {40, 30}, Status::TRACKED, {30, 30})},
             nullptr,
             &payload);
    EXPECT_EQ(payload.stereoPointsFirst.size(), c.afterTrack);
    EXPECT_EQ(payload.epipolarCurves.size(), c.afterTrack);
    // A separate payload keeps the curves left by tracking out of the count for detection.
    api::FrameVisualizationData detectPayload;
    runDetect({}, &detectPayload);
    EXPECT_EQ(detectPayload.stereoPointsSecond.size(), c.afterDetect);
  }
}

}  // namespace

// Processed images, whose corners are refined and matched only as far as the caller's choice
// needs: for every `wanted`, the list is a leading part of the full one, and taking `wanted`
// records from it (stereo ones first, then the others, each in order) takes the same ones. A
// textured pair 6 px apart whose second picture shows something else on its right half, where
// matches fail.
TEST(ImageFeatureTrackerDetection, StopsWhereTheChoiceIsSettled) {
  constexpr int kPictureWidth = 320;
  constexpr int kPictureHeight = 240;
  // Models the caller's choice: one pass picks stereo records, a second fills up with mono ones,
  // and both stop at `wanted`. For records mono, stereo, mono and `wanted` 2 it returns indices 1
  // and 0. Records that are neither are skipped.
  const auto taken = [](const std::vector<Feature>& records, std::size_t wanted) {
    std::vector<std::size_t> indices;
    for (const bool stereo : {true, false}) {
      for (std::size_t i = 0; i < records.size() && indices.size() < wanted; ++i) {
        const bool usable = stereo ? records[i].isStereo() : records[i].isMono();
        if (usable) indices.push_back(i);
      }
    }
    return indices;
  };
  for (const int cameraCount : {1, 2}) {
    SCOPED_TRACE(cameraCount);
    tracker::TrackerSettings parameters = support::trackerSettings();
    const auto camera = test_images::pinhole(kPictureWidth, kPictureHeight, 200.0);
    std::vector<Eigen::Matrix4d> transforms = tracker_frames::rectifiedPair(kBaseline);
    transforms.resize(cameraCount);
    const std::vector<std::shared_ptr<const tracker::Camera>> cameras(cameraCount, camera);
    tracker_frames::FrameSetSeries series(parameters.tracker, cameras, transforms);
    const auto processor = tracker::ImageProcessor::create(parameters);
    const auto left =
        util::Bitmap::fromOpenCV(test_images::noiseTexture(kPictureWidth, kPictureHeight, 0, 0, 3));
    cv::Mat rightPicture = test_images::noiseTexture(kPictureWidth, kPictureHeight, -6, 0, 3);
    const cv::Rect rightHalf(kPictureWidth / 2, 0, kPictureWidth / 2, kPictureHeight);
    // The destination is a view into `rightPicture` of the same size and type, so the copy writes
    // into that picture's own pixels.
    test_images::noiseTexture(kPictureWidth, kPictureHeight, 0, 0, 9)(rightHalf).copyTo(
        rightPicture(rightHalf));
    const auto right = util::Bitmap::fromOpenCV(rightPicture);
    std::shared_ptr<tracker::FrameSet> frameSet;
    if (cameraCount == 1) {
      frameSet = series.withImages({processor->createImage(*left, camera, 0, transforms)});
    } else {
      auto pair = processor->createStereoImages(*left, *right, camera, camera, transforms);
      frameSet = series.withImages({std::move(pair.first), std::move(pair.second)});
    }
    const auto tracker = tracker::ImageFeatureTracker::create(cameraCount, parameters);
    const tracker::TrackerInput input = series.input(frameSet, nullptr);
    std::vector<Feature> all;
    // The full list, which every shortened run below is measured against.
    tracker->detect(input, {}, all, 8, tracker_frames::kAllDetections, nullptr);
    ASSERT_GT(all.size(), 100u);
    if (cameraCount == 2) {
      const auto stereo = std::count_if(
          all.begin(), all.end(), [](const Feature& feature) { return feature.isStereo(); });
      // Both kinds of record must be present; otherwise the order of stereo before mono would go
      // untested.
      ASSERT_GT(stereo, 50);
      ASSERT_LT(static_cast<std::size_t>(stereo), all.size());
    }
    // Runs from no records at all to a number that may exceed the length of the full list, which
    // is known only to be above 100.
    for (const std::size_t wanted : {0, 1, 5, 20, 60, 150}) {
      SCOPED_TRACE(wanted);
      std::vector<Feature> part;
      tracker->detect(input, {}, part, 8, wanted, nullptr);
      ASSERT_LE(part.size(), all.size());
      // Small requests must really stop early. Larger ones may need the whole list, so nothing is
      // demanded of them here.
      if (wanted <= 20) {
        EXPECT_LT(part.size(), all.size());
      }
      for (std::size_t i = 0; i < part.size(); ++i) {
        EXPECT_EQ(part[i].pixels, all[i].pixels) << i;
        EXPECT_EQ(part[i].status, all[i].status) << i;
        EXPECT_EQ(part[i].cameras, all[i].cameras) << i;
      }
      // Being a leading part is not enough: a list cut after `wanted` mono records could miss a
      // later stereo one that the choice would have put first.
      EXPECT_EQ(taken(part, wanted), taken(all, wanted));
    }
  }
}

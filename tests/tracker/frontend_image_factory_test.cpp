/*
 * Tests images that hand corner detection and optical flow to a pluggable front end. A scripted
 * front end replaces the real one: it records the sizes, pixel pointers and points it is given and
 * answers with lists set by the test. Test and front end share that script, so it can be read even
 * after the front end is gone. The fixture builds the factory around the front end and makes
 * textured images, on which the tests call detect and track directly or through the image feature
 * tracker. The answers don't depend on the picture, so expected results are exact.
 */
#include "tracker/frontend_image_factory.hpp"

#include "api/frontend.hpp"
#include "codegen/tracker_rectification_parameters.hpp"
#include "tracker/image_feature_tracker.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_frames.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using Status = tracker::Feature::Status;

// The width is even, so the rectification test can halve it to 32 exactly.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// What the scripted front end saw and what it answers; shared with the test, so that it stays
// readable whoever destroys the front end.
struct Script {
  // Answers of track; with `answer` false, track writes nothing at all.
  bool answer = true;
  std::vector<cv::Point2f> points;
  std::vector<bool> tracked;
  std::vector<cv::Point2f> corners;
  // Seen.
  int width = 0;
  int height = 0;
  const std::uint8_t* pixels = nullptr;
  const std::uint8_t* previousPixels = nullptr;
  // The positions as they stood on entry to track, before the answer replaces them.
  std::vector<cv::Point2f> pointsOnInput;
  // A count and not a flag, so a second destruction would show too.
  int destroyed = 0;
};

// Ownership passes to the factory, so the tests keep no pointer to this object and reach it
// through the script alone.
class ScriptedFrontend final : public quillmere::Frontend {
 public:
  explicit ScriptedFrontend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedFrontend() override { ++script_->destroyed; }

  // Appends, so that an image that passes a non-empty list shows.
  void detect(int width,
              int height,
              const std::uint8_t* pixels,
              std::vector<cv::Point2f>& corners) override {
    script_->width = width;
    script_->height = height;
    script_->pixels = pixels;
    corners.insert(corners.end(), script_->corners.begin(), script_->corners.end());
  }

  void track(int width,
             int height,
             const std::uint8_t* previousPixels,
             const std::uint8_t* pixels,
             const std::vector<cv::Point2f>&,
             std::vector<cv::Point2f>& points,
             std::vector<bool>& tracked,
             bool) override {
    script_->width = width;
    script_->height = height;
    script_->previousPixels = previousPixels;
    script_->pixels = pixels;
    // Must come before the early return and before the overwrite below, or the predictions handed
    // in would be lost.
    script_->pointsOnInput = points;
    // Leaves `points` and `tracked` just as the image passed them, which reveals flags carried
    // over from an earlier call.
    if (!script_->answer) return;
    points = script_->points;
    tracked = script_->tracked;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Members are initialised in declaration order: `parameters` is built from `record`, and the
// constructor body uses `script` and `parameters`. Keep that order when adding members.
struct Fixture {
  support::ParameterRecord record;
  tracker::TrackerSettings parameters = support::trackerSettings(record.tracker);
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<const tracker::Camera> camera = test_images::pinhole(kWidth, kHeight, 100.0);
  std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity()};
  std::unique_ptr<tracker::FrontendImageFactory> factory;

  explicit Fixture(const odometry::TrackerRectificationParameters& given =
                       odometry::TrackerRectificationParameters()) {
    // The rectification values are stored before the factory is created, so they are in place when
    // it receives the parameters.
    record.part<odometry::TrackerRectificationParameters>() = given;
    factory = tracker::FrontendImageFactory::create(std::make_unique<ScriptedFrontend>(script),
                                                    parameters);
  }

  // `dx` shifts the texture horizontally, which gives a second picture for tracking. The results
  // still come from the script and not from the shift.
  std::unique_ptr<tracker::Image> image(double dx = 0.0) {
    const cv::Mat picture = test_images::noiseTexture(kWidth, kHeight, dx, 0.0);
    return factory->makeImage(*util::Bitmap::fromOpenCV(picture), camera, 0, transforms);
  }
};

TEST(FrontendImageFactory, DetectsWithTheFrontEndOnTheImagePixels) {
  Fixture f;
  f.script->corners = {{3.0f, 4.0f}, {50.5f, 20.0f}};
  const auto image = f.image();
  // Starts with a stale corner. The front end appends, so the result matches the script only if
  // the image empties the list first.
  std::vector<cv::Point2f> corners = {{1.0f, 1.0f}};
  // The first argument repeats the scripted corner (3, 4), which is expected in the result all the
  // same: the image does not filter the front end's corners.
  image->detect({{3.0f, 4.0f}}, 10, corners, nullptr);
  EXPECT_EQ(corners, f.script->corners);
  EXPECT_EQ(f.script->width, kWidth);
  EXPECT_EQ(f.script->height, kHeight);
  // The same address means that the front end works on the image's own pixels, without a copy in
  // between.
  EXPECT_EQ(f.script->pixels, image->getRawBitmap()->getData());
}

// Whatever the front end leaves, the tracker gets one position and one status per previous
// point: a point without a position or a flag is lost at its previous pixel, surplus results are
// dropped. The flags of an earlier call never count.
TEST(FrontendImageFactory, ReportsOneResultPerPreviousPoint) {
  const std::vector<cv::Point2f> previousPoints = {{10.0f, 10.0f}, {20.0f, 20.0f}, {30.0f, 30.0f}};
  const std::vector<cv::Point2f> moved = {{11.0f, 10.0f}, {21.0f, 20.0f}, {31.0f, 30.0f}};
  struct Case {
    const char* name;
    bool answer;
    std::vector<cv::Point2f> points;
    std::vector<bool> tracked;
    std::vector<cv::Point2f> expectedPoints;
    std::vector<Status> expectedStatus;
  };
  // A false flag and a missing one differ. In the first row point 1 is flagged false and keeps the
  // front end's position (21, 20); in the second it has no flag and falls back to its previous
  // pixel (20, 20). Both report FLOW.
  const Case cases[] = {
      {"one each",
       true,
       moved,
       {true, false, true},
       moved,
       {Status::TRACKED, Status::FLOW, Status::TRACKED}},
      {"fewer flags",
       true,
       moved,
       {true},
       {moved[0], previousPoints[1], previousPoints[2]},
       {Status::TRACKED, Status::FLOW, Status::FLOW}},
      {"fewer points",
       true,
       {moved[0]},
       {true, true, true},
       {moved[0], previousPoints[1], previousPoints[2]},
       {Status::TRACKED, Status::FLOW, Status::FLOW}},
      {"more of both",
       true,
       {moved[0], moved[1], moved[2], {40.0f, 40.0f}},
       {true, true, true, true},
       moved,
       {Status::TRACKED, Status::TRACKED, Status::TRACKED}},
      {"no flags", true, moved, {}, previousPoints, std::vector<Status>(3, Status::FLOW)},
      {"nothing written", false, {}, {}, previousPoints, std::vector<Status>(3, Status::FLOW)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto previous = f.image();
    const auto current = f.image(1.0);
    std::vector<cv::Point2f> next;
    std::vector<Status> status;
    // An earlier call that tracked everything.
    f.script->points = moved;
    // Leaves three TRACKED entries in `status`, which the second call receives again. In the rows
    // with too few flags they must turn into FLOW.
    f.script->tracked = {true, true, true};
    current->track(*previous, previousPoints, next, status, false, -1);

    f.script->answer = c.answer;
    f.script->points = c.points;
    f.script->tracked = c.tracked;
    // One bogus position, fewer than the three previous points. It must be neither used as a start
    // nor left in the output.
    next = {{-1.0f, -1.0f}};
    current->track(*previous, previousPoints, next, status, false, -1);
    EXPECT_EQ(next, c.expectedPoints);
    EXPECT_EQ(status, c.expectedStatus);
    EXPECT_EQ(f.script->previousPixels, previous->getRawBitmap()->getData());
    EXPECT_EQ(f.script->pixels, current->getRawBitmap()->getData());
  }
}

// Predictions reach the front end as the initial positions; without them it starts from nothing.
TEST(FrontendImageFactory, PassesPredictionsOnlyWhenAsked) {
  Fixture f;
  const auto previous = f.image();
  const auto current = f.image(1.0);
  // Only the input matters here, so the front end answers nothing.
  f.script->answer = false;
  const std::vector<cv::Point2f> predicted = {{12.0f, 10.0f}};
  for (const bool useInitialFlow : {true, false}) {
    SCOPED_TRACE(useInitialFlow);
    // The prediction is present in both rounds, so in the second one the image itself has to
    // withhold it from the front end.
    std::vector<cv::Point2f> next = predicted;
    std::vector<Status> status;
    current->track(*previous, {{10.0f, 10.0f}}, next, status, useInitialFlow, -1);
    EXPECT_EQ(f.script->pointsOnInput, useInitialFlow ? predicted : std::vector<cv::Point2f>());
  }
}

// The image is the processed image of the input (here undistorted to half the width) but reports
// the camera it was made with, has no depth and never counts as a duplicate.
TEST(FrontendImageFactory, ReportsTheGivenCameraAndNoDepth) {
  odometry::TrackerRectificationParameters rectification;
  rectification.useRectification = true;
  // The processed image becomes 32 pixels wide while the given camera stays the one built for 64.
  // Code that combines getCamera with pixel positions has to allow for that.
  rectification.rectificationTargetWidth = kWidth / 2;
  Fixture f(rectification);
  const auto image = f.image();
  EXPECT_EQ(image->getWidth(), kWidth / 2);
  EXPECT_EQ(image->getRawBitmap()->getWidth(), kWidth / 2);
  EXPECT_EQ(image->getCamera(), f.camera);
  EXPECT_EQ(image->getDepthFrame(), nullptr);
  EXPECT_EQ(image->getDepthCamera(), nullptr);
  EXPECT_EQ(image->getSharedDepthBitmap(), nullptr);
  EXPECT_FALSE(image->hasDepth());
  EXPECT_TRUE(image->hasBitmap());
  EXPECT_TRUE(image->isPlainImage());
  EXPECT_FALSE(image->isPretracked());
  // Even compared with itself the image reports a difference, so a caller cannot use this to skip
  // a repeated frame.
  EXPECT_TRUE(image->differsFrom(*image));
  EXPECT_EQ(image->getBitmap().get(), image->getRawBitmap());
  // The cast to a reference throws if the image is not a CpuImage. The gray matrix must refer to
  // the bitmap's pixels and not to a copy.
  EXPECT_EQ(dynamic_cast<const tracker::CpuImage&>(*image).getGrayMat().data,
            image->getRawBitmap()->getData());
}

// The images share the front end: it lives until the factory and every image are gone.
TEST(FrontendImageFactory, KeepsTheFrontEndWhileImagesLive) {
  Fixture f;
  auto image = f.image();
  // The image is now the last holder of the front end. The detect call below proves that it still
  // works, and releasing the image must destroy the front end exactly once.
  f.factory.reset();
  EXPECT_EQ(f.script->destroyed, 0);
  f.script->corners = {{5.0f, 5.0f}};
  std::vector<cv::Point2f> corners;
  image->detect({}, 10, corners, nullptr);
  EXPECT_EQ(corners, f.script->corners);
  image.reset();
  EXPECT_EQ(f.script->destroyed, 1);
}

// Through the image feature tracker, the front end's corners become detections and its tracking
// results the tracks' new pixels and statuses.
TEST(FrontendImageFactory, RunsThroughTheImageFeatureTracker) {
  Fixture f;
  // Wraps images into frame sets, the form in which the feature tracker takes its input.
  tracker_frames::FrameSetSeries series(f.parameters.tracker, {f.camera}, f.transforms);
  const auto previous = series.withImages({f.image()});
  const auto current = series.withImages({f.image(1.0)});
  const auto tracker = tracker::ImageFeatureTracker::create(1, f.parameters);

  f.script->corners = {{10.0f, 10.0f}, {30.0f, 20.0f}};
  std::vector<tracker::Feature> detected;
  tracker->detect(
      series.input(previous, nullptr), {}, detected, 3, tracker_frames::kAllDetections, nullptr);
  // The lines below index two detections, so a wrong count must stop the test here.
  ASSERT_EQ(detected.size(), 2u);
  // The ids are set by hand before the detections are passed on as tracks.
  detected[0].id = 1;
  detected[1].id = 2;

  f.script->points = {{11.0f, 10.0f}, {31.0f, 20.0f}};
  // The second point gets a position but a false flag, so its track must end as FLOW although the
  // front end moved it.
  f.script->tracked = {true, false};
  // The tracks start as copies of the detections, so the pixel (11, 10) checked below can only
  // come from the track call.
  std::vector<tracker::Feature> tracks = detected;
  tracker->track(series.input(current, nullptr), previous, detected, tracks, nullptr);
  EXPECT_EQ(f.script->previousPixels, previous->images[0]->getRawBitmap()->getData());
  EXPECT_EQ(tracks[0].status[0], Status::TRACKED);
  EXPECT_EQ(tracks[0].pixels[0], (std::array<float, 2>{11.0f, 10.0f}));
  EXPECT_EQ(tracks[1].status[0], Status::FLOW);
}

TEST(FrontendImageFactory, RefusesAMissingFrontEnd) {
  const tracker::TrackerSettings parameters = support::trackerSettings();
  // A null front end is refused with an exception when the factory is created, while the misuse of
  // an image tested below ends the process.
  EXPECT_THROW(tracker::FrontendImageFactory::create(nullptr, parameters), std::runtime_error);
}

TEST(FrontendImageFactoryDeathTest, RefusesWhatAFrontEndImageCannotAnswer) {
  Fixture f;
  const auto image = f.image();
  std::vector<cv::Point2f> next;
  std::vector<Status> status;
  // The image is passed as its own previous image, unlike in the accepted calls above. Each death
  // check runs in a child process, so the image stays usable for the next one.
  EXPECT_DEATH(image->track(*image, {{1.0f, 1.0f}}, next, status, false, -1),
               "Quillmere ERROR: .*frontend_image_factory\\.cpp");
  EXPECT_DEATH(image->getDistance({1.0f, 1.0f}), "Quillmere ERROR: .*frontend_image_factory\\.cpp");
  // The expected file name changes to tracker_image.cpp: this refusal comes from there and not
  // from the front-end image's own source.
  EXPECT_DEATH(image->getPointCloud(), "Quillmere ERROR: .*tracker_image\\.cpp");
  EXPECT_DEATH(
      image->getDepthScale(),
      "Quillmere ERROR: Depth image not supported\\. Check that getSharedDepthBitmap\\(\\) "
      "exists first");
}

}  // namespace

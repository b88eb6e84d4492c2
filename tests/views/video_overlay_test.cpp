#include "views/video_overlay.hpp"

#include "tracker/frame_visualization_data.hpp"
#include "tracker/tracker_image.hpp"
#include "views/api_visualization_helpers.hpp"

#include "support/default_parameters.hpp"
#include "view_fixtures.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using tracker::Feature;
using viewstest::pixel;

const cv::Vec3b kGrey(10, 10, 10);

// A mono record of `width` x `height` in a dark grey that no overlay uses.
api::FrameVisualizationData record(int width, int height) {
  api::FrameVisualizationData result;
  result.image = cv::Mat(height, width, CV_8UC3, cv::Scalar::all(10));
  result.cameraRegions = {cv::Rect(0, 0, width, height)};
  return result;
}

Feature feature(int id, float x, float y, Feature::Status status0, std::uint64_t age = 0) {
  Feature result;
  result.id = id;
  result.cameras = {0, -1};
  result.status = {status0, Feature::Status::NONE};
  result.pixels[0] = {x, y};
  result.age = age;
  return result;
}

cv::Mat draw(const api::FrameVisualizationData& input,
             const api::InternalSettings& settings,
             const odometry::TrackerVideoParameters& tracker =
                 support::defaultPart<odometry::TrackerVideoParameters>()) {
  cv::Mat target = input.image.clone();
  api::drawVideoOverlays(
      target, input, settings, tracker, support::defaultPart<odometry::TrackerStereoParameters>());
  return target;
}

int changedPixels(const cv::Mat& image) {
  return viewstest::differingValues(image, cv::Scalar::all(10));
}

api::InternalSettings everyFlag(int mode) {
  api::InternalSettings settings;
  settings.mode = mode;
  settings.showTrackOverlay = settings.showVisualUpdateTracks = settings.showHighlightBoxes =
      settings.showCameraMasks = settings.showFlaggedTrails = settings.showAllTrails =
          settings.showOpticalFlow = settings.showTrackStatus = settings.showStereoMatches = true;
  return settings;
}

// A record with something for every overlay.
api::FrameVisualizationData busyRecord() {
  api::FrameVisualizationData input = record(64, 48);
  input.trackedFeatures = {feature(1, 20, 20, Feature::Status::TRACKED, 11)};
  input.trackTrails[1] = {{{5, 5}, {10, 10}}, true};
  input.flowStarts = {feature(1, 18, 18, Feature::Status::TRACKED)};
  input.flowEnds = input.flowStarts;
  input.highlightBoxes = std::make_shared<api::HighlightBoxes>();
  input.highlightBoxes->boxes.push_back({0, 0, 30, 30, 40, 40});
  input.cameraMasks = {cv::Mat(48, 64, CV_8UC1, cv::Scalar(1))};
  return input;
}

// Mode 2 with every flag off shows the picture alone; modes 1, 0, 5 and 8 show it whatever the
// flags say.
TEST(DrawVideoOverlays, ShowsThePictureAloneWithoutOverlays) {
  const api::FrameVisualizationData input = busyRecord();
  EXPECT_EQ(changedPixels(draw(input, api::InternalSettings{})), 0);
  for (const int mode : {0, 1, 5, 8}) {
    EXPECT_EQ(changedPixels(draw(input, everyFlag(mode))), 0) << mode;
  }
  EXPECT_GT(changedPixels(draw(input, everyFlag(2))), 0);
}

// Each flag of mode 2 draws its own member, and only when set.
TEST(DrawVideoOverlays, EachFlagDrawsItsMember) {
  const api::FrameVisualizationData input = busyRecord();
  struct Case {
    const char* name;
    bool api::InternalSettings::*flag;
    cv::Point at;        // a pixel the overlay changes
    cv::Vec3b expected;  // its colour there
  };
  const Case cases[] = {
      // Channel 0 of the box: 10 / 2 + 128.
      {"highlight boxes", &api::InternalSettings::showHighlightBoxes, {35, 35}, {133, 10, 10}},
      // A mask value of 1 leaves the first channel.
      {"camera masks", &api::InternalSettings::showCameraMasks, {1, 1}, kGrey},
      {"flagged trails", &api::InternalSettings::showFlaggedTrails, {5, 3}, {255, 255, 255}},
      {"all trails", &api::InternalSettings::showAllTrails, {5, 3}, {255, 255, 255}},
      // Radius 1 on a picture under 120 rows.
      {"optical flow", &api::InternalSettings::showOpticalFlow, {18, 17}, {255, 0, 0}},
      {"track status", &api::InternalSettings::showTrackStatus, {18, 17}, {255, 255, 255}},
      // Age 11 is full green; radius 1 on a 64-pixel picture.
      {"track overlay", &api::InternalSettings::showTrackOverlay, {20, 19}, {0, 255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::InternalSettings settings;
    settings.*c.flag = true;
    EXPECT_EQ(pixel(draw(input, settings), c.at.x, c.at.y), c.expected);
  }
}

// Mask value 0 raises the first channel by 128.
TEST(DrawVideoOverlays, CameraMasksTintWhatTheyLeaveOut) {
  api::FrameVisualizationData input = record(4, 2);
  input.cameraMasks = {cv::Mat(2, 4, CV_8UC1, cv::Scalar(0))};
  input.cameraMasks[0].at<std::uint8_t>(0, 0) = 1;
  api::InternalSettings settings;
  settings.showCameraMasks = true;
  const cv::Mat image = draw(input, settings);
  EXPECT_EQ(pixel(image, 0, 0), kGrey);
  EXPECT_EQ(pixel(image, 1, 0), cv::Vec3b(138, 10, 10));
}

// Marker sizes follow the first region: on 640 x 480 a track circle of radius 3, on 1280 x 720
// radius 6 and flow circles of radius 6; a region of 119 rows has flow circles of radius 1.
TEST(DrawVideoOverlays, ScalesMarkersWithTheFirstRegion) {
  struct Case {
    int width;
    int height;
    int trackRadius;
    int flowRadius;
  };
  for (const Case& c : {Case{640, 480, 3, 4}, Case{1280, 720, 6, 6}, Case{200, 119, 1, 1}}) {
    SCOPED_TRACE(c.width);
    api::FrameVisualizationData input = record(c.width, c.height);
    input.trackedFeatures = {feature(1, 50, 50, Feature::Status::TRACKED, 11)};
    input.flowStarts = {feature(1, 100, 60, Feature::Status::TRACKED)};
    input.flowEnds = input.flowStarts;
    api::InternalSettings settings;
    settings.showTrackOverlay = true;
    settings.showOpticalFlow = true;
    const cv::Mat image = draw(input, settings);
    EXPECT_EQ(pixel(image, 50, 50 - c.trackRadius), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(pixel(image, 50, 50 - c.trackRadius - 1), kGrey);
    EXPECT_EQ(pixel(image, 100, 60 - c.flowRadius), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(pixel(image, 100, 60 - c.flowRadius - 1), kGrey);
  }
}

// Age 1 is grey, age 6 half way to green, age 11 and older green; a view is drawn only where its
// status is tracked, so a feature lost in camera 0 shows only in camera 1 (in green: not both
// views are tracked).
TEST(DrawTrackOverlay, FadesYoungTracksAndDrawsOnlyTrackedViews) {
  struct Case {
    std::uint64_t age;
    cv::Vec3b colour;
  };
  for (const Case& c : {Case{1, {153, 153, 153}}, Case{6, {76, 204, 76}}, Case{0, {0, 255, 0}}}) {
    SCOPED_TRACE(c.age);
    api::FrameVisualizationData input = record(64, 48);
    input.trackedFeatures = {feature(1, 20, 20, Feature::Status::TRACKED, c.age)};
    cv::Mat image = input.image.clone();
    api::drawTrackOverlay(image, input);
    EXPECT_EQ(pixel(image, 20, 19), c.colour);
  }

  api::FrameVisualizationData input = record(64, 48);
  input.image = cv::Mat(48, 128, CV_8UC3, cv::Scalar::all(10));
  input.cameraRegions.push_back(cv::Rect(64, 0, 64, 48));
  Feature lost = feature(1, 20, 20, Feature::Status::FLOW, 11);
  lost.cameras[1] = 1;
  lost.status[1] = Feature::Status::TRACKED;
  lost.pixels[1] = {30, 20};
  input.trackedFeatures = {lost};
  cv::Mat image = input.image.clone();
  api::drawTrackOverlay(image, input);
  EXPECT_EQ(pixel(image, 20, 19), kGrey);
  EXPECT_EQ(pixel(image, 64 + 30, 19), cv::Vec3b(0, 255, 0));
}

// Links join features to their overlay points; overlay points are filled orange circles.
TEST(DrawTrackOverlay, LinksFeaturesToOverlayPoints) {
  api::FrameVisualizationData input = record(64, 48);
  input.overlayPoints = {{{40, 20}, {50, 40}}};
  input.trackedFeatures = {feature(1, 10, 20, Feature::Status::TRACKED, 11)};
  input.trackPointLinks = {0};
  cv::Mat image = input.image.clone();
  api::drawTrackOverlay(image, input);
  EXPECT_EQ(pixel(image, 25, 20), cv::Vec3b(255, 255, 0));
  EXPECT_EQ(pixel(image, 50, 40), cv::Vec3b(255, 128, 0));

  input.trackPointLinks = {2};
  EXPECT_THROW(api::drawTrackOverlay(image, input), std::out_of_range);

  // A map point that does not project into the camera is (-1, -1): neither it nor its link shows.
  input.overlayPoints = {{{-1, -1}}};
  input.trackPointLinks = {0};
  image = input.image.clone();
  api::drawTrackOverlay(image, input);
  for (const cv::Scalar& colour : {cv::Scalar(255, 255, 0), cv::Scalar(255, 128, 0)}) {
    cv::Mat drawn;
    cv::inRange(image, colour, colour, drawn);
    EXPECT_EQ(cv::countNonZero(drawn), 0);
  }
}

// The first 20 stereo candidates inside their images get circles in their table colours; later
// ones none.
TEST(DrawVideoOverlays, DrawsTheFirstTwentyStereoMatches) {
  api::FrameVisualizationData input = record(2000, 40);
  input.cameraRegions = {cv::Rect(0, 0, 1000, 40), cv::Rect(1000, 0, 1000, 40)};
  for (int i = 0; i < 25; ++i) {
    input.stereoPointsFirst.push_back(cv::Point2f(20.0f + 40 * i, 20));
    input.stereoPointsSecond.push_back(cv::Point2f(20.0f + 40 * i, 20));
  }
  api::InternalSettings settings;
  settings.showStereoMatches = true;
  const cv::Mat image = draw(input, settings);
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    const cv::Vec3b at = pixel(image, 20 + 40 * i + 6, 20);
    if (i < 20) {
      const cv::Scalar& colour = api::videoColorTable[static_cast<std::size_t>(i)];
      EXPECT_EQ(at, cv::Vec3b(colour[0], colour[1], colour[2]));
    } else {
      EXPECT_EQ(at, kGrey);
    }
  }
}

TEST(DrawVideoOverlays, MissingEntriesThrowOutOfRange) {
  struct Case {
    const char* name;
    void (*spoil)(api::FrameVisualizationData&);
    bool api::InternalSettings::*flag;
  };
  const Case cases[] = {
      {"flow ends shorter than starts",
       [](api::FrameVisualizationData& r) { r.flowEnds.clear(); },
       &api::InternalSettings::showOpticalFlow},
      {"a camera beyond the regions",
       [](api::FrameVisualizationData& r) { r.flowEnds[0].cameras[0] = 3; },
       &api::InternalSettings::showTrackStatus},
      {"a box of a camera beyond the regions",
       [](api::FrameVisualizationData& r) { r.highlightBoxes->boxes[0].camera = 1; },
       &api::InternalSettings::showHighlightBoxes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::FrameVisualizationData input = busyRecord();
    c.spoil(input);
    api::InternalSettings settings;
    settings.*c.flag = true;
    EXPECT_THROW(draw(input, settings), std::out_of_range);
  }
}

// The processed image's own pictures: modes 3 and 4 show kinds 0 and 1; modes 6 and 7 kinds 2
// and 3 with the track overlay over them.
class PaintingImage : public tracker::Image {
 public:
  PaintingImage() : Image(64, 48, 0) {}
  void detect(const std::vector<cv::Point2f>&,
              int,
              std::vector<cv::Point2f>&,
              api::FrameVisualizationData*) override {}
  void track(const Image&,
             const std::vector<cv::Point2f>&,
             std::vector<cv::Point2f>&,
             std::vector<Feature::Status>&,
             bool,
             int) override {}
  float getDistance(const cv::Point2f&) const override { return 0; }
  bool hasBitmap() const override { return false; }
  bool isPretracked() const override { return false; }
  bool isPlainImage() const override { return false; }
  bool differsFrom(const Image&) override { return true; }
  util::Bitmap* getRawBitmap() const override { return nullptr; }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
  // Fills the picture with 100 + kind.
  void visualize(cv::Mat& output, int kind) override { output.setTo(cv::Scalar::all(100 + kind)); }
};

TEST(DrawVideoOverlays, ModesShowTheProcessedImagesPictures) {
  api::FrameVisualizationData input = record(64, 48);
  input.processedImage = std::make_shared<PaintingImage>();
  input.trackedFeatures = {feature(1, 20, 20, Feature::Status::TRACKED, 11)};
  struct Case {
    int mode;
    int kind;
    bool overlay;
  };
  for (const Case& c : {Case{3, 0, false}, Case{4, 1, false}, Case{6, 2, true}, Case{7, 3, true}}) {
    SCOPED_TRACE(c.mode);
    const cv::Mat image = draw(input, everyFlag(c.mode));
    const auto value = static_cast<std::uint8_t>(100 + c.kind);
    EXPECT_EQ(pixel(image, 1, 1), cv::Vec3b(value, value, value));
    EXPECT_EQ(pixel(image, 20, 19) == cv::Vec3b(0, 255, 0), c.overlay);
  }
}

}  // namespace

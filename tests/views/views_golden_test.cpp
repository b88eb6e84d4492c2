// Every view kind drawn from synthetic inputs and compared with its picture in golden/, which was
// looked at once. Differences from drawing-library updates (anti-aliasing, rounding) are
// tolerated: at most 0.5 % of the pixels may differ by more than 16 levels in a channel. With
// QUILLMERE_UPDATE_GOLDEN=1 the pictures are written instead.

#include "codegen/odometry_trail_parameters.hpp"
#include "tracker/feature_grid.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/visualization_signal.hpp"
#include "views/visualization_views.hpp"

#include "view_fixtures.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

using tracker::Feature;
using viewstest::matrixOf;
using viewstest::outputAt;

constexpr double kPi = 3.14159265358979323846;
// The comparison is strict: a channel that is off by exactly 16 levels still counts as equal, one
// that is off by 17 does not.
constexpr double kMaxLevelDifference = 16;
// A share of the picture's pixels, not of its channel values: a 320 x 200 picture may have 0.005 *
// 64000 = 320 differing pixels.
constexpr double kMaxDifferentShare = 0.005;

// 8-bit pictures in the channel order a PNG viewer expects; float pictures scaled to 0..255.
cv::Mat viewable(const cv::Mat& image) {
  cv::Mat result;
  if (image.depth() == CV_32F) {
    // convertTo saturates, so values below 0 end as 0 and values above 1 as 255; differences
    // outside that range do not show in the picture.
    image.convertTo(result, CV_8U, 255.0);
  } else if (image.channels() == 3) {
    cv::cvtColor(image, result, cv::COLOR_RGB2BGR);
  } else if (image.channels() == 4) {
    cv::cvtColor(image, result, cv::COLOR_RGBA2BGRA);
  } else {
    // Single-channel 8-bit pictures need no conversion; the result shares the drawn image's pixels
    // instead of copying them.
    result = image;
  }
  return result;
}

// The ASSERT macros return from this function only. A caller that loops over several pictures goes
// on to the next one after a failure here, so one run reports them all.
void expectMatchesGolden(const cv::Mat& drawnImage, const std::string& name) {
  const std::string path = std::string(VIEWS_GOLDEN_DIR) + "/" + name + ".png";
  const cv::Mat image = viewable(drawnImage);
  const char* update = std::getenv("QUILLMERE_UPDATE_GOLDEN");
  // Only the exact value 1 writes pictures; unset or any other value compares. In writing mode
  // nothing is compared, so the test then passes whatever was drawn.
  if (update != nullptr && std::string(update) == "1") {
    ASSERT_TRUE(cv::imwrite(path, image)) << path;
    return;
  }
  // IMREAD_UNCHANGED keeps the stored channel count. The default flag would load a grey picture as
  // three channels, and the type check below would fail for the single-channel views.
  const cv::Mat golden = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(golden.empty()) << path << " is missing; QUILLMERE_UPDATE_GOLDEN=1 writes it";
  // absdiff needs equal sizes and types, so a mismatch must end the function here instead of
  // raising an OpenCV exception below.
  ASSERT_EQ(golden.size(), image.size()) << name;
  ASSERT_EQ(golden.type(), image.type()) << name;
  cv::Mat difference;
  cv::absdiff(golden, image, difference);
  // One row per pixel with its channels as columns, so that the row maximum is the pixel's worst
  // channel. A pixel off by 20, 0 and 30 levels becomes 30 and counts once, not twice.
  cv::Mat largest = difference.reshape(1, difference.rows * difference.cols);
  cv::reduce(largest, largest, 1, cv::REDUCE_MAX);
  const int different = cv::countNonZero(largest > kMaxLevelDifference);
  EXPECT_LE(different, kMaxDifferentShare * image.rows * image.cols)
      << name << ": " << different << " pixels differ";
}

// Two camera pictures: shaded gradients with a few shapes.
cv::Mat cameraPicture(int k) {
  cv::Mat image(200, 320, CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      // The gradients stay within 8 bits: the first channel ends at 60 + 319 / 4 = 139, the second
      // at 60 + 199 / 2 = 159, and the third is 120 or 160.
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<std::uint8_t>(60 + x / 4),
                                            static_cast<std::uint8_t>(60 + y / 2),
                                            static_cast<std::uint8_t>(120 + 40 * k));
    }
  }
  // From picture 0 to picture 1 the rectangle moves 10 pixels right and the circle 10 pixels left,
  // so the two pictures cannot be mistaken for each other.
  cv::rectangle(image, {40 + 10 * k, 40}, {120 + 10 * k, 110}, cv::Scalar(230, 220, 90), -1);
  cv::circle(image, {230 - 10 * k, 120}, 35, cv::Scalar(40, 40, 160), -1);
  return image;
}

Feature trackedFeature(int id, float x0, float y0, float x1, float y1, std::uint64_t age) {
  Feature feature;
  feature.id = id;
  feature.cameras = {0, 1};
  feature.status = {Feature::Status::TRACKED, Feature::Status::TRACKED};
  feature.pixels = {{{x0, y0}, {x1, y1}}};
  feature.age = age;
  return feature;
}

// A stereo record with something for every overlay.
std::shared_ptr<api::FrameVisualizationData> videoRecord(api::VisualizationHelper& helper) {
  std::shared_ptr<api::FrameVisualizationData> record =
      helper.createStereoFrameData(cameraPicture(0), cameraPicture(1));
  // The x values run from 30 to 283 and y cycles through 40 to 84, so the points lie inside the
  // 320 x 200 pictures, also in the second camera, where x is 12 smaller.
  for (int i = 0; i < 12; ++i) {
    const float x = 30.0f + 23.0f * i;
    const float y = 40.0f + 11.0f * (i % 5);
    record->trackedFeatures.push_back(
        trackedFeature(i, x, y, x - 12, y, static_cast<std::uint64_t>(i)));
    // Copied from the tracked feature so that id and age agree between the flow start, the flow
    // end and the track; only the pixels are moved.
    Feature start = record->trackedFeatures.back();
    start.pixels = {{{x - 4, y - 3}, {x - 15, y - 2}}};
    record->flowStarts.push_back(start);
    Feature end = record->trackedFeatures.back();
    // Cycles the second camera through status values 1 to 8. Twelve features give 1 to 8 and then
    // 1 to 4 again, so each of the eight occurs, while the first camera stays TRACKED.
    end.status[1] = static_cast<Feature::Status>(1 + i % 8);
    record->flowEnds.push_back(end);
    record->stereoPointsFirst.push_back({x, y});
    record->stereoPointsSecond.push_back({x - 12, y});
    record->epipolarCurves.push_back({{x - 30, y - 4}, {x - 12, y}, {x + 6, y + 4}});
    record->trackTrails[i] = {{{x - 10, y + 20}, {x - 5, y + 22}, {x, y + 25}}, i % 2 == 0};
  }
  // Sized after the loop, when the feature count is final, so that there is one entry per tracked
  // feature; the entry for index 3 is the only one that differs from -1.
  record->trackPointLinks.assign(record->trackedFeatures.size(), -1);
  record->trackPointLinks[3] = 1;
  record->overlayPoints = {{{50, 150}, {110, 160}, {170, 150}}, {{40, 150}, {98, 160}}};
  record->overlayLines = {{0, 10, 190, 300, 190}, {1, 10, 10, 100, 60}};
  record->highlightBoxes = std::make_shared<api::HighlightBoxes>();
  record->highlightBoxes->boxes = {{0, 0, 200, 20, 260, 60}, {2, 1, 20, 140, 90, 190}};
  cv::Mat mask(200, 320, CV_8UC1, cv::Scalar(1));
  mask(cv::Rect(0, 0, 320, 15)).setTo(0);
  record->cameraMasks = {mask};
  api::VisualUpdateTrack track;
  track.passedTest = true;
  track.observationSelection = 0;
  track.camera = {0, 1};
  for (std::size_t slot = 0; slot < 2; ++slot) {
    // Four points stored as x, y pairs in one vector of 8: point k takes entries 2k and 2k + 1.
    // Each projection lies one pixel right of and below its observation, for example (261, 31)
    // against (260, 30).
    track.projectedPoints[slot].setZero(8);
    track.observedPoints[slot].setZero(8);
    for (int k = 0; k < 4; ++k) {
      track.observedPoints[slot].segment<2>(2 * k) << 260 - 12.0 * slot - 8 * k, 30 + 5 * k;
      track.projectedPoints[slot].segment<2>(2 * k) << 261 - 12.0 * slot - 8 * k, 31 + 5 * k;
    }
  }
  // A view the second camera did not see at the oldest pose: drawn in the single-camera colour.
  track.projectedPoints[1].segment<2>(6).setZero();
  record->visualUpdateTracks = {track};
  return record;
}

TEST(ViewsGolden, VideoWithEveryOverlay) {
  const auto session = std::make_shared<viewstest::FakeSession>();
  // The switches are set before anything can ask the session for its helper, because it is made
  // once and reads the settings at that moment.
  session->settings.showTrackOverlay = session->settings.showVisualUpdateTracks =
      session->settings.showHighlightBoxes = session->settings.showCameraMasks =
          session->settings.showAllTrails = session->settings.showOpticalFlow =
              session->settings.showTrackStatus = session->settings.showStereoMatches = true;
  const auto view = api::makeVisualizationVideo(session);
  // The record has to come from the helper before the default target is requested: on a session
  // whose helper has made no frame data, createDefaultRenderTarget throws.
  const auto record = videoRecord(session->getVisualizationHelper());
  std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
  view->update(outputAt(1, {}, record));
  view->draw(*target);
  expectMatchesGolden(matrixOf(*target), "video");
}

// A walk around a loop with the ground truth turned and shifted beside it, a GNSS track, the
// newest output's trail, uncertainty and points.
TEST(ViewsGolden, Pose) {
  const auto session = std::make_shared<viewstest::FakeSession>();
  const auto view = api::makeVisualizationPose(session);
  const auto position = [](double t) {
    // The path starts at the origin, since 8 * cos(0) - 8 = 0. The outputs below reach t = 15, an
    // angle of 3 radians and thus just short of half the loop.
    return quillmere::Vector3d{8 * std::cos(t / 5) - 8, 5 * std::sin(t / 5), 0.2 * std::sin(t)};
  };
  std::vector<quillmere::Pose> truth;
  // The truth runs to t = 20 while the outputs stop at 15, so the reference track is longer than
  // the estimated one.
  for (int i = 0; i <= 200; ++i) {
    const double t = 0.1 * i;
    const quillmere::Vector3d p = position(t);
    quillmere::Pose pose;
    pose.time = t;
    // Turned by 90 degrees and shifted.
    pose.position = {-p.y + 3, p.x - 2, p.z};
    // A turn by an angle a about z is (0, 0, sin(a/2), cos(a/2)), hence a quarter of pi for 90
    // degrees. It stays constant along the track, unlike the heading of the outputs.
    pose.orientation = {0, 0, std::sin(kPi / 4), std::cos(kPi / 4)};
    truth.push_back(pose);
  }
  std::vector<api::GnssReading> gps;
  for (int i = 0; i <= 20; ++i) {
    api::GnssReading fix;
    fix.time = i;
    fix.coordinates = {60.0 + 3e-6 * i, 24.0, 0.0};
    gps.push_back(fix);
  }
  view->addReferenceTracks(
      {{api::PoseHistory::GROUND_TRUTH, truth}}, {{api::PoseHistory::GPS, gps}}, false);
  std::shared_ptr<viewstest::TestOutput> output;
  for (int i = 0; i <= 150; ++i) {
    const double t = 0.1 * i;
    output = outputAt(t, position(t));
    const double heading = t / 5;
    output->pose.orientation = {0, 0, std::sin(heading / 2), std::cos(heading / 2)};
    output->positionCovariance = {{{0.04, 0.01, 0}, {0.01, 0.02, 0}, {0, 0, 0.01}}};
    // The trail holds min(10, i + 1) poses, newest first: one for the first output, ten from the
    // tenth on. The bound k <= i keeps the position function from being asked for times before 0.
    for (int k = 0; k < 10 && k <= i; ++k) {
      quillmere::Pose trail = output->pose;
      trail.position = position(t - 0.1 * k);
      output->poseTrail.push_back(trail);
    }
    view->update(output);
  }
  // The loop variable still holds the output of t = 15. Its points and sensor means are filled in
  // afterwards and the same object is passed to update again, so only this output carries them.
  for (int kind = 0; kind < 7; ++kind) {
    quillmere::OutputPoint point;
    point.kind = kind;
    point.position = {output->pose.position.x + 0.3 * kind - 1, output->pose.position.y + 1, 0};
    output->points.push_back(point);
  }
  output->accelerometerAdditiveMean = {0.02, -0.01, 0.005};
  output->accelerometerTransformMean = {1.001, 0.999, 1.0};
  output->gyroscopeAdditiveMean = {0.003, -0.002, 0.001};
  view->update(output);
  std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
  view->draw(*target);
  expectMatchesGolden(matrixOf(*target), "pose");
}

TEST(ViewsGolden, TrackStatistics) {
  const auto view = api::makeVisualizationTrackStatistics();
  auto record = std::make_shared<api::FrameVisualizationData>();
  record->trackStatistics = std::make_unique<tracker::TrackStatistics>();
  tracker::TrackStatistics& statistics = *record->trackStatistics;
  // With 15 columns and 9 rows, cells of this size span about 640 by 384.
  statistics.cellWidth = statistics.cellHeight = 42.67;
  int block = 0;
  for (Eigen::MatrixXd* matrix : {&statistics.recentOrigin,
                                  &statistics.recentLost,
                                  &statistics.allOrigin,
                                  &statistics.allLost}) {
    matrix->resize(9, 15);
    for (int r = 0; r < 9; ++r) {
      // The block number scales the column term, so each matrix has its own pattern: block 0
      // varies by row only, later ones change faster along the columns. Swapped blocks would
      // therefore alter the picture. The absolute value keeps entries within 0 to 1.
      for (int c = 0; c < 15; ++c) (*matrix)(r, c) = std::abs(std::sin(0.4 * r + 0.3 * c * block));
    }
    ++block;
  }
  view->update(outputAt(1, {}, record));
  std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
  view->draw(*target);
  expectMatchesGolden(matrixOf(*target), "track-statistics");
}

// A covariance with correlated blocks over the default layout, and three hybrid-map points.
TEST(ViewsGolden, CovarianceAndCorrelation) {
  const auto session = std::make_shared<viewstest::FakeSession>();
  // The session builds its layout from these parameters at each draw, so the map size must match
  // the 3 * 3 = 9 rows added to the matrix below.
  session->parameters.part<odometry::OdometryTrailParameters>().hybridMapSize = 3;
  const int size = 157 + 9;
  std::mt19937 random(7);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd factor(size, size);
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) factor(r, c) = normal(random) * std::pow(10.0, -(r % 7));
  }
  // A matrix times its own transpose is symmetric with no negative variances, as a covariance must
  // be. Row scales from 1 down to 1e-6 spread the variances over about twelve orders of magnitude,
  // which the magnitude picture has to cope with.
  session->covariance = factor * factor.transpose() / size;
  session->firstMapPointIndex = 157;
  for (const bool correlation : {false, true}) {
    SCOPED_TRACE(correlation);
    const auto view = api::makeVisualizationCovariance(session, correlation);
    std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
    view->draw(*target);
    expectMatchesGolden(matrixOf(*target), correlation ? "correlation" : "covariance-magnitudes");
  }
}

// The signal kinds differ only in their range: each draws the same three sinusoids.
TEST(ViewsGolden, Signals) {
  struct Kind {
    const char* name;
    double range;
  };
  const Kind kinds[] = {{"accelerometer", 30.0},
                        {"gyroscope", 5.0},
                        {"orientation", 2.0},
                        {"velocity", 1.0},
                        {"angular-velocity", 5.0},
                        {"acceleration", 4.0}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const auto view = api::makeVisualizationSignal(kind.range);
    // The samples span 6.99 seconds, more than the 5 seconds the plot keeps left of the newest
    // time, so the oldest ones fall outside it.
    for (int i = 0; i < 700; ++i) {
      const double t = 0.01 * i;
      // The first curve peaks near 1 and the others at 0.6 and 0.5: with range 1 the first nearly
      // fills the plot, with range 30 all three lie close to the zero line.
      view->addSample({std::sin(2 * t), 0.6 * std::cos(3 * t), 0.3 * std::sin(7 * t) + 0.2}, t);
    }
    std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
    view->draw(*target);
    expectMatchesGolden(matrixOf(*target), std::string("signal-") + kind.name);
  }
}

}  // namespace

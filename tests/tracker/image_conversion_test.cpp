#include "tracker/image_conversion.hpp"

#include "tracker/camera/camera.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include "support/simulator.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

bool equal(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(RotateImage, TurnsClockwiseByQuarterTurnsModuloFour) {
  const cv::Mat source = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
  const cv::Mat clockwise = (cv::Mat_<uchar>(3, 2) << 4, 1, 5, 2, 6, 3);
  const cv::Mat halfTurn = (cv::Mat_<uchar>(2, 3) << 6, 5, 4, 3, 2, 1);
  const cv::Mat counterClockwise = (cv::Mat_<uchar>(3, 2) << 3, 6, 2, 5, 1, 4);
  struct Case {
    int quarterTurns;
    cv::Mat expected;
  };
  const Case cases[] = {
      {0, source},
      {4, source},
      {-4, source},
      {1, clockwise},
      {5, clockwise},
      {2, halfTurn},
      {6, halfTurn},
      {-2, halfTurn},
      {3, counterClockwise},
      {-1, counterClockwise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quarterTurns);
    cv::Mat destination;
    tracker::rotateImage(source, destination, c.quarterTurns);
    EXPECT_TRUE(equal(destination, c.expected)) << destination;
    EXPECT_NE(destination.data, source.data);
  }
}

TEST(RotateImage, TurnsAnImageInPlace) {
  cv::Mat image = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
  const uchar* const pixels = image.data;
  tracker::rotateImage(image, image, 4);
  EXPECT_EQ(image.data, pixels);
  EXPECT_TRUE(equal(image, (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6)));
  tracker::rotateImage(image, image, 1);
  EXPECT_TRUE(equal(image, (cv::Mat_<uchar>(3, 2) << 4, 1, 5, 2, 6, 3)));
}

// Half the pixels at mean - deviation, half at mean + deviation: exact statistics.
cv::Mat twoLevels(int low, int high) {
  cv::Mat image(4, 4, CV_8UC1, cv::Scalar(low));
  image.rowRange(0, 2).setTo(high);
  return image;
}

cv::Mat twice(const cv::Mat& image) {
  cv::Mat larger;
  cv::resize(image, larger, cv::Size(), 2.0, 2.0, cv::INTER_NEAREST);
  return larger;
}

// Target mean 100 and deviation 10 against a reference of mean 140 and deviation 30 with
// strength 0.5: the scale is 2, the scaled mean 200, the offset 170, so 110 becomes 190 and 90
// becomes 150. Results round halves away from zero and clamp to the byte range.
TEST(MatchImageIntensities, MovesDeviationAndScaledMeanTowardsTheReference) {
  struct Case {
    const char* name;
    cv::Mat reference;
    double strength;
    cv::Mat expected;
  };
  const Case cases[] = {
      {"halfway", twoLevels(110, 170), 0.5, twoLevels(150, 190)},
      {"all the way", twoLevels(110, 170), 1.0, twoLevels(110, 170)},
      {"not at all", twoLevels(110, 170), 0.0, twoLevels(90, 110)},
      {"beyond, clamped at 0", twoLevels(110, 170), 1.5, twoLevels(0, 50)},
      {"beyond, clamped at 255", twoLevels(230, 250), 2.0, twoLevels(255, 255)},
      {"halves rounded up", twoLevels(200, 250), 1.5, twoLevels(143, 208)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat target = twoLevels(90, 110);
    tracker::matchImageIntensities(c.reference, target, c.strength);
    EXPECT_TRUE(equal(target, c.expected)) << target;
  }
}

// A uniform target has no deviation to scale: it stays as it is instead of filling with the
// result of a division by zero.
TEST(MatchImageIntensities, LeavesAUniformOrEmptyTargetUnchanged) {
  cv::Mat uniform(4, 4, CV_8UC1, cv::Scalar(77));
  tracker::matchImageIntensities(twoLevels(110, 170), uniform, 1.0);
  EXPECT_TRUE(equal(uniform, cv::Mat(4, 4, CV_8UC1, cv::Scalar(77))));

  cv::Mat empty;
  tracker::matchImageIntensities(twoLevels(110, 170), empty, 1.0);
  EXPECT_TRUE(empty.empty());
}

// Target 90/110 (mean 100, deviation 10). The map onto the reference moves some grey level by
// more than 4 only when the reference's brightness differs beyond what two views of one scene
// differ by alone; then `matched` holds the mapped target and the target is untouched. Where the
// two pictures agree everywhere the map is the whole picture's.
TEST(MatchDifferingIntensities, MapsOnlyATargetOfClearlyOtherBrightness) {
  struct Case {
    const char* name;
    cv::Mat reference;
    bool maps;
  };
  const Case cases[] = {
      {"equal", twoLevels(90, 110), false},
      {"mean 3 higher", twoLevels(93, 113), false},
      {"mean 5 higher", twoLevels(95, 115), true},
      {"0.85 times the reference's gain", twoLevels(106, 129), true},
      {"the same, the reference at twice the resolution", twice(twoLevels(106, 129)), true},
      {"uniform reference: nothing to match", cv::Mat(4, 4, CV_8UC1, cv::Scalar(100)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat target = twoLevels(90, 110);
    cv::Mat matched(4, 4, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(tracker::matchDifferingIntensities(c.reference, target, matched), c.maps);
    EXPECT_TRUE(equal(target, twoLevels(90, 110)));
    cv::Mat expected = target.clone();
    tracker::matchImageIntensities(c.reference, expected, 1.0);
    EXPECT_TRUE(equal(matched, c.maps ? expected : cv::Mat(4, 4, CV_8UC1, cv::Scalar(7))))
        << matched;
  }
  cv::Mat matched;
  EXPECT_FALSE(tracker::matchDifferingIntensities(
      twoLevels(110, 170), cv::Mat(4, 4, CV_8UC1, cv::Scalar(77)), matched));
  EXPECT_FALSE(tracker::matchDifferingIntensities(twoLevels(110, 170), cv::Mat(), matched));
  EXPECT_FALSE(tracker::matchDifferingIntensities(cv::Mat(), twoLevels(110, 170), matched));
  EXPECT_TRUE(matched.empty());
}

// The simulator's room seen by its stereo pair, camera 1's sensor 0.87 times as sensitive as
// camera 0's and 2 grey levels darker, and camera 0's corners matched into camera 1 with
// Lucas-Kanade as stereo matching does. Where one camera alone sees a bright or dark region, a
// map taken from the whole pictures is off by as much as the pair's sensors differ: the matches'
// median error along the epipolar line was 0.08 to 0.2 px instead of 0.02 to 0.03 px, and up to a
// third of them landed over 1 px off, as many as with no map at all.
TEST(MatchDifferingIntensities, StereoMatchesStayTrueWhenOneCameraSeesWhatTheOtherDoesNot) {
  constexpr double kGain = 0.87;
  constexpr int kWidth = 640;
  constexpr int kHeight = 480;
  // Lucas-Kanade's window reaches this far at full resolution from the coarsest level.
  constexpr int kReach = 40;
  sim::SimulatorSettings settings;
  settings.duration = 6.0;
  settings.sensorGain = {1.0, kGain};
  settings.sensorOffset = {1.0, -1.0};
  settings.imageNoise = 2.0;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  std::shared_ptr<const tracker::Camera> cameras[2];
  for (int i = 0; i < 2; ++i) {
    cameras[i] =
        tracker::Camera::build(simulator->rigCalibration(i).modelParameters, kWidth, kHeight);
  }
  const auto& parameters = support::defaultPart<odometry::TrackerOpticalFlowParameters>();
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const auto flow = tracker::PyramidalOpticalFlow::create(parameters);

  struct Case {
    const char* name;
    int camera;
    cv::Rect region;
    int grey;
  };
  const Case cases[] = {
      {"only the sensors differ", 1, cv::Rect(), 0},
      {"a window at the edge of camera 1's view", 1, cv::Rect(kWidth - 77, 0, 77, kHeight), 250},
      {"a dark object near camera 1", 1, cv::Rect(0, 0, 128, kHeight), 12},
      {"a lamp at the edge of camera 0's view", 0, cv::Rect(0, 0, 77, kHeight), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> errors;
    for (const std::size_t frame : {20, 60, 100}) {
      cv::Mat pictures[2];
      for (int i = 0; i < 2; ++i) {
        pictures[i] = simulator->renderImage(frame, i)->asMat().clone();
      }
      pictures[c.camera](c.region).setTo(c.grey);
      // Corners and matches near the region see it through the window.
      const cv::Rect judged(kReach, kReach, kWidth - 2 * kReach, kHeight - 2 * kReach);
      const cv::Rect near(c.region.tl() - cv::Point(kReach, kReach),
                          c.region.br() + cv::Point(kReach, kReach));
      std::vector<cv::Point2f> corners;
      cv::goodFeaturesToTrack(pictures[0], corners, 300, 0.01, 8);
      const Eigen::Matrix4d worldFromFirst = sim::worldFromCamera(*simulator, frame, 0);
      const Eigen::Matrix4d secondFromFirst =
          sim::worldFromCamera(*simulator, frame, 1).inverse() * worldFromFirst;
      std::vector<cv::Point2f> sources;
      std::vector<cv::Point2f> truths;
      std::vector<cv::Point2f> alongLine;
      for (const cv::Point2f& corner : corners) {
        Eigen::Vector3d ray;
        if (!judged.contains(corner) || (c.camera == 0 && near.contains(corner)) ||
            !cameras[0]->pixelToRay(Eigen::Vector2d(corner.x, corner.y), ray)) {
          continue;
        }
        ray.normalize();
        const double distance = sim::distanceToSurface(simulator->room(),
                                                       worldFromFirst.topRightCorner<3, 1>(),
                                                       worldFromFirst.topLeftCorner<3, 3>() * ray);
        const auto inSecond = [&](double depth) {
          Eigen::Vector2d pixel;
          const Eigen::Vector3d point = secondFromFirst.topLeftCorner<3, 3>() * (depth * ray) +
                                        secondFromFirst.topRightCorner<3, 1>();
          EXPECT_TRUE(cameras[1]->rayToPixel(point, pixel));
          return cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
        };
        const cv::Point2f truth = inSecond(distance);
        if (!judged.contains(truth) || (c.camera == 1 && near.contains(truth))) continue;
        const cv::Point2f along = inSecond(1.1 * distance) - truth;
        sources.push_back(corner);
        truths.push_back(truth);
        alongLine.push_back(along / std::hypot(along.x, along.y));
      }
      cv::Mat matched;
      ASSERT_TRUE(tracker::matchDifferingIntensities(pictures[0], pictures[1], matched));
      const auto first = builder->build(pictures[0]);
      const auto second = builder->build(matched);
      std::vector<cv::Point2f> matches;
      std::vector<tracker::Feature::Status> statuses;
      flow->track(*first, *second, sources, matches, statuses, false, -1);
      for (std::size_t i = 0; i < sources.size(); ++i) {
        errors.push_back(statuses[i] == tracker::Feature::Status::TRACKED
                             ? std::abs((matches[i] - truths[i]).dot(alongLine[i]))
                             : 1e3);
      }
    }
    ASSERT_GT(errors.size(), 300u);
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    EXPECT_LT(errors[errors.size() / 2], 0.04);
  }
}

}  // namespace

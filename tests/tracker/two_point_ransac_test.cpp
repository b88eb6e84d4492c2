#include "tracker/two_point_ransac.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_ransac_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using Status = tracker::Feature::Status;

constexpr double kFocal = 200.0;

std::shared_ptr<const tracker::Camera> pinhole() {
  api::CameraModelParameters p;
  p.focalLengthX = kFocal;
  p.focalLengthY = kFocal;
  p.principalPointX = 160.0;
  p.principalPointY = 120.0;
  return tracker::Camera::build(p, 320, 240);
}

// A pinhole camera that cannot unproject pixels left of the image, as models with a limited field
// of view refuse pixels beyond it.
class LeftBlindCamera final : public tracker::Camera {
 public:
  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    return pixel.x() >= 0.0 && camera_->pixelToRay(pixel, ray);
  }
  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    return camera_->isValidPixel(pixel);
  }
  bool rayToPixel(const Eigen::Vector3d& ray,
                  Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    return camera_->rayToPixel(ray, pixel, jacobian);
  }
  double getFocalLength() const override { return camera_->getFocalLength(); }
  void getImageSize(int& width, int& height) const override {
    camera_->getImageSize(width, height);
  }
  api::CameraModelParameters getParameters() const override { return camera_->getParameters(); }
  Eigen::Matrix3d getRotation() const override { return camera_->getRotation(); }

 private:
  std::shared_ptr<const tracker::Camera> camera_ = pinhole();
};

struct Tracks {
  std::vector<cv::Point2f> first;
  std::vector<cv::Point2f> second;
  std::vector<bool> outlier;
  std::vector<bool> other;  // turned with the other rotation
};

cv::Point2f toPixel(const tracker::Camera& camera, const Eigen::Vector3d& ray) {
  Eigen::Vector2d pixel;
  EXPECT_TRUE(camera.rayToPixel(ray, pixel));
  return cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
}

// `count` tracks of a camera turning by 3 degrees; a share `outlierShare` of second pixels moved
// 5 to 20 pixels (an angle of 1.4 to 5.7 degrees at this focal length), and a further share
// `otherShare` turned 2 degrees more, as tracks on an object moving of its own (outliers too).
Tracks turningCamera(int count, double outlierShare, unsigned seed, double otherShare = 0.0) {
  const auto cameraOwner = pinhole();
  const tracker::Camera& camera = *cameraOwner;
  const Eigen::Vector3d axis = Eigen::Vector3d(0.2, 1.0, 0.3).normalized();
  const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.05, axis).toRotationMatrix();
  const Eigen::Matrix3d otherRotation = Eigen::AngleAxisd(0.085, axis).toRotationMatrix();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Tracks tracks;
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3d ray(unit(rng) * 1.2 - 0.6, unit(rng) * 0.9 - 0.45, 1.0);
    tracks.first.push_back(toPixel(camera, ray));
    const double draw = unit(rng);
    const bool other = draw >= outlierShare && draw < outlierShare + otherShare;
    cv::Point2f second = toPixel(camera, (other ? otherRotation : rotation) * ray);
    const bool outlier = draw < outlierShare;
    if (outlier) {
      const double angle = unit(rng) * 2.0 * M_PI;
      const double distance = 5.0 + 15.0 * unit(rng);
      second += cv::Point2f(static_cast<float>(distance * std::cos(angle)),
                            static_cast<float>(distance * std::sin(angle)));
    }
    tracks.second.push_back(second);
    tracks.outlier.push_back(outlier || other);
    tracks.other.push_back(other);
  }
  return tracks;
}

std::vector<Status> planted(const Tracks& tracks) {
  std::vector<Status> statuses;
  for (bool outlier : tracks.outlier)
    statuses.push_back(outlier ? Status::RANSAC : Status::TRACKED);
  return statuses;
}

}  // namespace

TEST(TwoPointRansac, FindsPlantedInliersAmongThirtyPercentOutliers) {
  odometry::TrackerRansacParameters parameters;
  const auto ransac = tracker::TwoPointRansac::create(parameters);
  const auto camera = pinhole();
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    const Tracks tracks = turningCamera(200, 0.3, seed);
    std::vector<Status> status(tracks.first.size(), Status::TRACKED);
    std::size_t inliers = 0;
    std::mt19937 rng(4649);
    ransac->estimate(tracks.first, tracks.second, *camera, *camera, status, inliers, rng);
    EXPECT_EQ(status, planted(tracks));
    EXPECT_EQ(inliers,
              static_cast<std::size_t>(std::count(status.begin(), status.end(), Status::TRACKED)));
  }
}

// Two groups of tracks of nearly equal size agree on a rotation each: the larger one wins,
// wherever the smaller one's hypotheses come among the samples.
TEST(TwoPointRansac, TheRotationExplainingMostTracksWins) {
  odometry::TrackerRansacParameters parameters;
  const auto ransac = tracker::TwoPointRansac::create(parameters);
  const auto camera = pinhole();
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    const Tracks tracks = turningCamera(200, 0.2, seed, 0.38);
    const auto others = std::count(tracks.other.begin(), tracks.other.end(), true);
    const auto outliers = std::count(tracks.outlier.begin(), tracks.outlier.end(), true);
    const bool otherWins = others > 200 - outliers;
    ASSERT_NE(others, 200 - outliers);
    std::vector<Status> expected;
    for (std::size_t i = 0; i < tracks.first.size(); ++i) {
      const bool inGroup = otherWins ? tracks.other[i] : !tracks.outlier[i];
      expected.push_back(inGroup ? Status::TRACKED : Status::RANSAC);
    }
    std::vector<Status> status(tracks.first.size(), Status::TRACKED);
    std::size_t inliers = 0;
    std::mt19937 rng(seed);
    ransac->estimate(tracks.first, tracks.second, *camera, *camera, status, inliers, rng);
    EXPECT_EQ(status, expected);
  }
}

// The threshold is an angle in degrees between rays: one track's second ray is turned a little
// against the camera's rotation, just inside or just outside the threshold.
TEST(TwoPointRansac, AcceptsRaysWithinTheThresholdAngle) {
  const auto camera = pinhole();
  const Tracks tracks = turningCamera(20, 0.0, 7);
  struct Case {
    const char* name;
    float thresholdDegrees;
    double offDegrees;
    Status expected;
  };
  const Case cases[] = {
      {"default threshold, 0.09 degrees off", 0.1f, 0.09, Status::TRACKED},
      {"default threshold, 0.11 degrees off", 0.1f, 0.11, Status::RANSAC},
      {"1 degree, 0.9 degrees off", 1.0f, 0.9, Status::TRACKED},
      {"1 degree, 1.1 degrees off", 1.0f, 1.1, Status::RANSAC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerRansacParameters parameters;
    parameters.ransac2InlierThresholdDegrees = c.thresholdDegrees;
    const auto ransac = tracker::TwoPointRansac::create(parameters);
    std::vector<cv::Point2f> second = tracks.second;
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(second[5].x, second[5].y), ray));
    const Eigen::AngleAxisd turn(c.offDegrees * M_PI / 180.0, Eigen::Vector3d::UnitY());
    second[5] = toPixel(*camera, turn * ray);
    std::vector<Status> status(tracks.first.size(), Status::TRACKED);
    std::size_t inliers = 0;
    std::mt19937 rng(4649);
    ransac->estimate(tracks.first, second, *camera, *camera, status, inliers, rng);
    std::vector<Status> expected(tracks.first.size(), Status::TRACKED);
    expected[5] = c.expected;
    EXPECT_EQ(status, expected);
    EXPECT_EQ(inliers, c.expected == Status::TRACKED ? 20u : 19u);
  }
}

// Without sampling the rotation comes from tracks 0 and 1 and is refitted to what it explains;
// with two tracks only, the one possible pair decides.
TEST(TwoPointRansac, FitsTheFirstPairWithoutSampling) {
  const auto camera = pinhole();
  // Tracks 0 and 1 must be inliers for the first pair to explain the rest.
  Tracks tracks;
  for (unsigned seed = 12; tracks.outlier.empty() || tracks.outlier[0] || tracks.outlier[1];
       ++seed) {
    tracks = turningCamera(30, 0.3, seed);
  }
  struct Case {
    const char* name;
    int iterations;
    std::size_t count;
  };
  const Case cases[] = {
      {"no iterations", 0, 30},
      {"two tracks", 100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerRansacParameters parameters;
    parameters.ransac2MaxIterations = c.iterations;
    const auto ransac = tracker::TwoPointRansac::create(parameters);
    Tracks subset = tracks;
    subset.first.resize(c.count);
    subset.second.resize(c.count);
    subset.outlier.resize(c.count);
    std::vector<Status> status(c.count, Status::TRACKED);
    std::size_t inliers = 0;
    std::mt19937 rng(4649);
    ransac->estimate(subset.first, subset.second, *camera, *camera, status, inliers, rng);
    EXPECT_EQ(status, planted(subset));
  }
}

// Nothing can be fitted to fewer than two tracks: they are rejected, and no draw is taken.
TEST(TwoPointRansac, RejectsFewerThanTwoTracksWithoutDrawing) {
  odometry::TrackerRansacParameters parameters;
  const auto ransac = tracker::TwoPointRansac::create(parameters);
  const auto camera = pinhole();
  for (std::size_t count : {0u, 1u}) {
    SCOPED_TRACE(count);
    const std::vector<cv::Point2f> points(count, cv::Point2f(100.0f, 100.0f));
    std::vector<Status> status(count, Status::TRACKED);
    std::size_t inliers = 7;
    std::mt19937 rng(4649);
    ransac->estimate(points, points, *camera, *camera, status, inliers, rng);
    EXPECT_EQ(inliers, 0u);
    EXPECT_EQ(status, std::vector<Status>(count, Status::RANSAC));
    EXPECT_EQ(rng, std::mt19937(4649));
  }
}

// A pixel that the camera cannot unproject must not keep the ray of the track before it, which
// would make it an inlier.
TEST(TwoPointRansac, RejectsTracksTheCameraCannotUnproject) {
  odometry::TrackerRansacParameters parameters;
  const auto ransac = tracker::TwoPointRansac::create(parameters);
  const LeftBlindCamera camera;
  Tracks tracks = turningCamera(40, 0.0, 13);
  tracks.first[7] = cv::Point2f(-3.0f, 100.0f);
  tracks.second[7] = tracks.second[6];
  tracks.first[0] = cv::Point2f(-5.0f, 50.0f);
  std::vector<Status> status(tracks.first.size(), Status::TRACKED);
  std::size_t inliers = 0;
  std::mt19937 rng(4649);
  ransac->estimate(tracks.first, tracks.second, camera, camera, status, inliers, rng);
  std::vector<Status> expected(tracks.first.size(), Status::TRACKED);
  expected[0] = Status::RANSAC;
  expected[7] = Status::RANSAC;
  EXPECT_EQ(status, expected);
  EXPECT_EQ(inliers, 38u);
}

TEST(TwoPointRansac, RepeatsItsResultForTheSameEngineState) {
  odometry::TrackerRansacParameters parameters;
  parameters.ransac2MaxIterations = 3;
  const auto ransac = tracker::TwoPointRansac::create(parameters);
  const auto camera = pinhole();
  const Tracks tracks = turningCamera(100, 0.6, 17);
  std::vector<Status> first;
  for (int run = 0; run < 2; ++run) {
    std::vector<Status> status(tracks.first.size(), Status::TRACKED);
    std::size_t inliers = 0;
    std::mt19937 rng(99);
    ransac->estimate(tracks.first, tracks.second, *camera, *camera, status, inliers, rng);
    if (run == 0) {
      first = status;
    } else {
      EXPECT_EQ(status, first);
    }
  }
}

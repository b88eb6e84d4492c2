#include "tracker/depth_frame.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_depth_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/disparity_estimator.hpp"
#include "tracker/point_cloud.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr double kFocalLength = 50.0;
constexpr double kScale = 0.001;  // millimetres

std::shared_ptr<const tracker::Camera> pinhole(int width = kWidth, int height = kHeight) {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = kFocalLength;
  parameters.focalLengthY = kFocalLength;
  parameters.principalPointX = width / 2.0;
  parameters.principalPointY = height / 2.0;
  return tracker::Camera::build(parameters, width, height);
}

std::shared_ptr<util::Bitmap> depthImage(int width, int height, uint16_t value) {
  std::shared_ptr<util::Bitmap> depth =
      util::Bitmap::createZeroedOfType(width, height, 1, util::Bitmap::DataType::UINT16);
  depth->asMat().setTo(value);
  return depth;
}

// The point at `depth` metres along the ray through `pixel` of the 64 x 48 pinhole.
Eigen::Vector3f pointAt(double x, double y, double depth) {
  return Eigen::Vector3f(static_cast<float>((x - kWidth / 2.0) / kFocalLength * depth),
                         static_cast<float>((y - kHeight / 2.0) / kFocalLength * depth),
                         static_cast<float>(depth));
}

Eigen::Vector3f asEigen(const cv::Point3f& p) {
  return Eigen::Vector3f(p.x, p.y, p.z);
}

Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return matrix;
}

class DepthFrameTest : public ::testing::Test {
 protected:
  // Aligned raw depth of `depth`'s size for the 64 x 48 camera.
  void setUpAligned(const std::shared_ptr<util::Bitmap>& depth) {
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    frame_->setup(kWidth, kHeight, true, camera_, camera_, &identity, nullptr, kScale);
    frame_->setDepthBitmap(depth, nullptr);
  }

  support::ParameterRecord parameterRecord_;
  odometry::TrackerDepthParameters& trackerParameters_ =
      parameterRecord_.part<odometry::TrackerDepthParameters>();
  tracker::TrackerSettings parameters_ = support::trackerSettings(parameterRecord_.tracker);
  std::shared_ptr<const tracker::Camera> camera_ = pinhole();
  std::unique_ptr<tracker::DepthFrame> frame_ = tracker::DepthFrame::create(parameters_);
};

}  // namespace

// Raw depth is the z of the point along the ray through the camera pixel; an aligned depth image
// of another size is read at the scaled pixel but still unprojected through the camera pixel.
TEST_F(DepthFrameTest, RawDepthQueriesScaleBetweenCameraAndDepthPixels) {
  struct Case {
    const char* name;
    int depthWidth;
    int depthHeight;
    cv::Point depthPixel;  // where the value is written
    uint16_t value;
    bool cameraPixelQuery;  // else a depth-pixel query
    cv::Point query;
    cv::Point2d unprojected;  // the camera pixel whose ray carries the point; x < 0: no point
  };
  const Case cases[] = {
      {"same size", kWidth, kHeight, {10, 20}, 1000, true, {10, 20}, {10, 20}},
      {"half size, camera pixel", 32, 24, {10, 6}, 2000, true, {21, 13}, {21, 13}},
      {"half size, depth pixel", 32, 24, {10, 6}, 2000, false, {10, 6}, {20, 12}},
      {"no depth", kWidth, kHeight, {10, 20}, 0, true, {10, 20}, {-1, -1}},
      {"left of the image", kWidth, kHeight, {0, 20}, 1000, true, {-1, 20}, {-1, -1}},
      {"below the depth image", 32, 24, {10, 6}, 2000, false, {10, 24}, {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto depth = depthImage(c.depthWidth, c.depthHeight, 0);
    depth->asMat().at<uint16_t>(c.depthPixel.y, c.depthPixel.x) = c.value;
    setUpAligned(depth);
    cv::Point3f point;
    const float squaredDistance = c.cameraPixelQuery
                                      ? frame_->getPointAtPixel(c.query.x, c.query.y, point)
                                      : frame_->getPointAtDepthPixel(c.query.x, c.query.y, point);
    if (c.unprojected.x < 0) {
      EXPECT_EQ(squaredDistance, -1.0f);
      continue;
    }
    const Eigen::Vector3f expected = pointAt(c.unprojected.x, c.unprojected.y, c.value * kScale);
    EXPECT_TRUE(asEigen(point).isApprox(expected, 1e-6f)) << asEigen(point).transpose();
    EXPECT_NEAR(squaredDistance, expected.squaredNorm(), 1e-5f);
    if (c.cameraPixelQuery) {
      // Fractions of a pixel are cut off.
      const cv::Point2f inside(c.query.x + 0.7f, c.query.y + 0.2f);
      EXPECT_NEAR(frame_->getDistance(inside), expected.norm(), 1e-5f);
      Eigen::Vector3d same;
      EXPECT_NEAR(frame_->getPoint(inside, same), expected.squaredNorm(), 1e-5f);
      EXPECT_TRUE(same.cast<float>().isApprox(expected, 1e-6f));
    }
  }
}

// A depth camera beside the camera: its points are moved into the camera frame, unless its
// transform is missing, which makes the two co-located.
TEST_F(DepthFrameTest, MovesPointsOfASeparateDepthCameraIntoTheCameraFrame) {
  const auto depth = depthImage(kWidth, kHeight, 1000);
  const Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  // The depth camera sits 0.1 m to the right of the camera.
  const Eigen::Matrix4d imuToDepth = translation(-0.1, 0.0, 0.0);
  frame_->setup(kWidth, kHeight, false, camera_, camera_, &imuToCamera, &imuToDepth, kScale);
  frame_->setDepthBitmap(depth, nullptr);
  cv::Point3f point;
  EXPECT_GT(frame_->getPointAtDepthPixel(32, 24, point), 0.0f);
  EXPECT_TRUE(asEigen(point).isApprox(Eigen::Vector3f(0.1f, 0.0f, 1.0f), 1e-6f));

  frame_->setup(kWidth, kHeight, false, camera_, camera_, &imuToCamera, nullptr, kScale);
  frame_->setDepthBitmap(depth, nullptr);
  EXPECT_GT(frame_->getPointAtDepthPixel(32, 24, point), 0.0f);
  EXPECT_TRUE(asEigen(point).isApprox(Eigen::Vector3f(0.0f, 0.0f, 1.0f), 1e-6f));
}

// A camera pixel's point in a separate depth camera's picture is found by walking the pixel's ray
// through the depth picture until the surface crosses it.
TEST_F(DepthFrameTest, FindsThePointOfASeparateDepthCameraAlongTheRay) {
  // A wall 2 m ahead of both cameras; the depth camera is 0.1 m to the right.
  const auto depth = depthImage(kWidth, kHeight, 2000);
  const Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  const Eigen::Matrix4d imuToDepth = translation(-0.1, 0.0, 0.0);
  frame_->setup(kWidth, kHeight, false, camera_, camera_, &imuToCamera, &imuToDepth, kScale);
  frame_->setDepthBitmap(depth, nullptr);
  for (const cv::Point2f pixel : {cv::Point2f(32.0f, 24.0f), cv::Point2f(20.5f, 30.5f)}) {
    SCOPED_TRACE(::testing::Message() << pixel);
    const Eigen::Vector3f expected = pointAt(pixel.x, pixel.y, 2.0);
    Eigen::Vector3d point;
    const float squaredDistance = frame_->getPoint(pixel, point);
    ASSERT_GT(squaredDistance, 0.0f);
    // One depth pixel at 2 m spans 4 cm; the crossing is found within it.
    EXPECT_NEAR(std::sqrt(squaredDistance), expected.norm(), 0.04);
    EXPECT_NEAR(frame_->getDistance(pixel), expected.norm(), 0.04);
    EXPECT_LT(point.cast<float>().normalized().cross(expected.normalized()).norm(), 1e-6f);
  }

  // A depth camera that looks the other way sees none of the ray.
  Eigen::Matrix4d backwards = Eigen::Matrix4d::Identity();
  backwards.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
  frame_->setup(kWidth, kHeight, false, camera_, camera_, &imuToCamera, &backwards, kScale);
  frame_->setDepthBitmap(depth, nullptr);
  Eigen::Vector3d point;
  EXPECT_EQ(frame_->getPoint(cv::Point2f(32.0f, 24.0f), point), 0.0f);
  EXPECT_EQ(frame_->getDistance(cv::Point2f(32.0f, 24.0f)), 0.0f);
}

// Only points strictly between the minimum and maximum distance enter the cloud.
TEST_F(DepthFrameTest, PointCloudKeepsDistancesStrictlyInsideTheLimits) {
  trackerParameters_.stereoPointCloudStride = 1;
  struct Case {
    uint16_t value;  // millimetres, on the optical axis
    bool kept;
  };
  const Case cases[] = {{200, false}, {201, true}, {19999, true}, {20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto depth = depthImage(kWidth, kHeight, 0);
    depth->asMat().at<uint16_t>(kHeight / 2, kWidth / 2) = c.value;
    setUpAligned(depth);
    const tracker::PointCloud& cloud = frame_->getPointCloud();
    ASSERT_EQ(cloud.points.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_TRUE(cloud.center.isApprox(
          Eigen::Vector3f(0.0f, 0.0f, static_cast<float>(c.value * kScale)), 1e-6f))
          << cloud.center.transpose();
    } else {
      EXPECT_TRUE(cloud.center.isZero(0.0f));
    }
    EXPECT_TRUE(cloud.normals.empty());
  }
}

// With normals, a point needs its four direct neighbours (radius 1) within 0.1 m: image borders
// and isolated pixels drop out. Normals are perpendicular to the surface and face the camera.
TEST_F(DepthFrameTest, NormalsFaceTheCameraAndNeedFourNeighbours) {
  trackerParameters_.pointCloudNormalsEnabled = true;
  setUpAligned(depthImage(kWidth, kHeight, 1000));
  const tracker::PointCloud& wall = frame_->getPointCloud();
  // Columns 5 to 60 and rows 5 to 45 of the stride-5 grid; column and row 0 lack a neighbour.
  ASSERT_EQ(wall.points.size(), 12u * 9u);
  ASSERT_EQ(wall.normals.size(), wall.points.size());
  for (const Eigen::Vector3f& normal : wall.normals) {
    EXPECT_TRUE(normal.isApprox(Eigen::Vector3f(0.0f, 0.0f, -1.0f), 1e-4f)) << normal.transpose();
  }

  // A wall turned about the vertical axis: z = 1 + 0.3 x, in tenths of millimetres.
  const auto turned = depthImage(kWidth, kHeight, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double normalizedX = (x - kWidth / 2.0) / kFocalLength;
      turned->asMat().at<uint16_t>(y, x) =
          static_cast<uint16_t>(std::lround(1e4 / (1.0 - 0.3 * normalizedX)));
    }
  }
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  frame_->setup(kWidth, kHeight, true, camera_, camera_, &identity, nullptr, 1e-4);
  frame_->setDepthBitmap(turned, nullptr);
  const Eigen::Vector3f towardsCamera = Eigen::Vector3f(0.3f, 0.0f, -1.0f).normalized();
  ASSERT_FALSE(frame_->getPointCloud().normals.empty());
  for (const Eigen::Vector3f& normal : frame_->getPointCloud().normals) {
    EXPECT_GT(normal.dot(towardsCamera), std::cos(0.01f)) << normal.transpose();
  }

  const auto isolated = depthImage(kWidth, kHeight, 0);
  isolated->asMat().at<uint16_t>(25, 30) = 1000;
  setUpAligned(isolated);
  EXPECT_TRUE(frame_->getPointCloud().points.empty());
  trackerParameters_.pointCloudNormalsEnabled = false;
  setUpAligned(isolated);
  EXPECT_EQ(frame_->getPointCloud().points.size(), 1u);
}

// The cloud is computed once per setup: a later depth picture changes it only after a new setup.
TEST_F(DepthFrameTest, PointCloudIsKeptUntilTheNextSetup) {
  setUpAligned(depthImage(kWidth, kHeight, 1000));
  const tracker::PointCloud& first = frame_->getPointCloud();
  const std::size_t count = first.points.size();
  ASSERT_GT(count, 0u);
  frame_->setDepthBitmap(depthImage(kWidth, kHeight, 0), nullptr);
  const tracker::PointCloud& again = frame_->getPointCloud();
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.points.size(), count);

  setUpAligned(depthImage(kWidth, kHeight, 0));
  const tracker::PointCloud& empty = frame_->getPointCloud();
  EXPECT_EQ(&empty, &first);
  EXPECT_TRUE(empty.points.empty());
  EXPECT_TRUE(empty.center.isZero(0.0f));
}

// A disparity picture is read through its estimator.
TEST_F(DepthFrameTest, DisparityPicturesGoThroughTheirInterpreter) {
  constexpr double kBaseline = 0.1;
  Eigen::Matrix4d q = Eigen::Matrix4d::Zero();
  q(0, 0) = 1.0;
  q(1, 1) = 1.0;
  q(0, 3) = -kWidth / 2.0;
  q(1, 3) = -kHeight / 2.0;
  q(2, 3) = kFocalLength;
  q(3, 2) = 1.0 / kBaseline;
  const auto estimator = tracker::DisparityEstimator::create(kWidth, kHeight, q);
  std::shared_ptr<util::Bitmap> disparity =
      util::Bitmap::createOfType(kWidth, kHeight, 1, util::Bitmap::DataType::INT16);
  disparity->asMat().setTo(5 * 16);  // 5 pixels: 1 m
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  frame_->setup(kWidth, kHeight, true, camera_, camera_, &identity, nullptr, 1.0);
  frame_->setDepthBitmap(disparity, estimator.get());
  cv::Point3f point;
  EXPECT_NEAR(frame_->getPointAtPixel(10, 20, point), pointAt(10, 20, 1.0).squaredNorm(), 1e-5f);
  EXPECT_TRUE(asEigen(point).isApprox(pointAt(10, 20, 1.0), 1e-6f));
  EXPECT_NEAR(frame_->getDistance(cv::Point2f(10.5f, 20.5f)), pointAt(10, 20, 1.0).norm(), 1e-5f);
  EXPECT_EQ(frame_->getPointAtPixel(kWidth, 20, point), -1.0f);
}

// A stride of 0 would never advance through the picture.
TEST_F(DepthFrameTest, RefusesAZeroStride) {
  support::ParameterRecord zero;
  zero.part<odometry::TrackerDepthParameters>().stereoPointCloudStride = 0;
  EXPECT_THROW(tracker::DepthFrame::create(support::trackerSettings(zero.tracker)),
               std::runtime_error);

  setUpAligned(depthImage(kWidth, kHeight, 1000));
  trackerParameters_.stereoPointCloudStride = 0;
  EXPECT_DEATH(frame_->getPointCloud(),
               "^Quillmere ERROR: stereoPointCloudStride must be at least 1, got 0");
}

#pragma once

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

// A camera of every model and option, and the pixel -> ray -> pixel round trip that every camera
// must pass.

namespace testsupport {

struct NamedCamera {
  const char* name;
  std::shared_ptr<const tracker::Camera> camera;
};

// The test image: small enough to visit every half pixel.
constexpr int kTestImageWidth = 64;
constexpr int kTestImageHeight = 48;
// Off the pixel grid, so that no grid pixel sits exactly on the optical axis.
constexpr double kTestPrincipalPointX = 31.7;
constexpr double kTestPrincipalPointY = 23.4;
// fy / fx, so that a swap of fx and fy shows.
constexpr double kTestAspectRatio = 1.03;

// A calibration for the test image with fx = `focalLength`, fy = 1.03 fx and the principal point
// above.
inline api::CameraModelParameters testCameraParameters(tracker::CameraModel model,
                                                       double focalLength,
                                                       std::vector<double> coefficients,
                                                       float fieldOfViewDegrees) {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = focalLength;
  parameters.focalLengthY = focalLength * kTestAspectRatio;
  parameters.principalPointX = kTestPrincipalPointX;
  parameters.principalPointY = kTestPrincipalPointY;
  parameters.model = static_cast<int>(model);
  parameters.distortionCoefficients = std::move(coefficients);
  parameters.fieldOfViewDegrees = fieldOfViewDegrees;
  return parameters;
}

// One camera per model and option on the test image, with typical distortion. The fisheye and
// omnidirectional cameras see the limit of their field of view inside the image.
inline std::vector<NamedCamera> camerasOfEveryModel() {
  const auto make = [](tracker::CameraModel model,
                       double focalLength,
                       std::vector<double> coefficients,
                       float fieldOfViewDegrees,
                       const Eigen::Matrix3d* rotation = nullptr) {
    return std::shared_ptr<const tracker::Camera>(tracker::Camera::build(
        testCameraParameters(model, focalLength, std::move(coefficients), fieldOfViewDegrees),
        kTestImageWidth,
        kTestImageHeight,
        rotation));
  };
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, -1.0, 0.4).normalized()).toRotationMatrix();
  using tracker::CameraModel;
  const CameraModel pinhole = CameraModel::PINHOLE;
  const CameraModel fisheye = CameraModel::KANNALA_BRANDT;
  const CameraModel brownConrady = CameraModel::BROWN_CONRADY;
  const CameraModel cylindrical = CameraModel::CYLINDRICAL;
  const CameraModel omnidir = CameraModel::OMNIDIR;
  return {
      {"pinhole", make(pinhole, 40.0, {}, 140.0f)},
      {"pinhole radial", make(pinhole, 40.0, {-0.2, 0.05, -0.001}, 140.0f)},
      {"pinhole rotated", make(pinhole, 40.0, {-0.2, 0.05, -0.001}, 140.0f, &rotation)},
      {"brown-conrady",
       make(brownConrady, 40.0, {-0.3, 0.1, 0.001, -0.0005, -0.01, 0.05, 0.01, 0.001}, 140.0f)},
      {"kannala-brandt 4", make(fisheye, 22.0, {0.05, -0.01, 0.002, -0.0003}, 170.0f)},
      {"kannala-brandt equidistant", make(fisheye, 22.0, {}, 160.0f)},
      {"kannala-brandt 18",
       make(fisheye,
            40.0,
            {0.05,
             -0.01,
             0.002,
             -0.0003,
             0.01,
             -0.002,
             0.0005,
             0.005,
             -0.001,
             0.0002,
             0.5,
             -0.3,
             0.2,
             0.1,
             -0.4,
             0.3,
             0.1,
             -0.2},
            140.0f)},
      {"omnidir", make(omnidir, 25.0, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.001}, 180.0f)},
      {"cylindrical", make(cylindrical, 40.0, {}, 140.0f)},
      {"cylindrical rotated", make(cylindrical, 40.0, {}, 140.0f, &rotation)},
  };
}

// Visits every half pixel of the image and a border of two pixels. Each pixel that pixelToRay
// accepts must give a unit ray that rayToPixel accepts and maps back to the pixel within
// `tolerancePixels`, also when the ray is scaled by 3. Fails the test at the worst pixel, and
// when the grid held no accepted pixel at all.
inline void expectPixelRayRoundTrip(const tracker::Camera& camera, double tolerancePixels) {
  int width = 0;
  int height = 0;
  camera.getImageSize(width, height);
  int accepted = 0;
  int notProjected = 0;
  double worstError = 0.0;
  Eigen::Vector2d worstPixel(0.0, 0.0);
  Eigen::Vector2d refusedPixel(0.0, 0.0);
  double worstRayLengthError = 0.0;
  for (double y = -2.0; y <= height + 2.0; y += 0.5) {
    for (double x = -2.0; x <= width + 2.0; x += 0.5) {
      const Eigen::Vector2d pixel(x, y);
      Eigen::Vector3d ray;
      if (!camera.pixelToRay(pixel, ray)) {
        continue;
      }
      ++accepted;
      worstRayLengthError = std::max(worstRayLengthError, std::abs(ray.norm() - 1.0));
      for (const double scale : {1.0, 3.0}) {
        Eigen::Vector2d back;
        if (!camera.rayToPixel(scale * ray, back)) {
          ++notProjected;
          refusedPixel = pixel;
          continue;
        }
        const double error = (back - pixel).norm();
        if (!(error <= worstError)) {
          worstError = error;
          worstPixel = pixel;
        }
      }
    }
  }
  EXPECT_GT(accepted, 0) << "no pixel of the grid gave a ray";
  EXPECT_EQ(notProjected, 0) << "rays that rayToPixel refused, e.g. from pixel "
                             << refusedPixel.transpose();
  EXPECT_LE(worstError, tolerancePixels) << "at pixel " << worstPixel.transpose();
  EXPECT_LE(worstRayLengthError, 1e-12) << "rays from pixelToRay are not unit length";
}

}  // namespace testsupport

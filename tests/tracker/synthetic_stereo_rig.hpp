#pragma once

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

// A calibrated stereo pair with lens distortion, a slight rotation between the cameras and a
// mostly horizontal baseline, and images of a textured plane rendered through the camera models.
namespace synthetic {

constexpr int kRigWidth = 320;
constexpr int kRigHeight = 240;
constexpr double kRigFocalLength = 200.0;

struct StereoRig {
  api::CameraModelParameters parameters[2];
  std::shared_ptr<const tracker::Camera> cameras[2];
  // Camera i's rotation and position in camera 0's frame; the IMU frame is camera 0's.
  Eigen::Matrix3d firstFromCamera[2];
  Eigen::Vector3d position[2];
  // IMU (= camera 0) to camera i.
  std::vector<Eigen::Matrix4d> imuToCameras;

  // Camera 0 coordinates into camera i coordinates.
  Eigen::Vector3d toCamera(int i, const Eigen::Vector3d& point) const {
    return firstFromCamera[i].transpose() * (point - position[i]);
  }
};

inline StereoRig makeStereoRig() {
  StereoRig rig;
  const double coefficients[2][3] = {{-0.25, 0.08, -0.01}, {-0.2, 0.05, 0.0}};
  const double principalPoints[2][2] = {{160.0, 120.0}, {157.5, 121.5}};
  for (int i = 0; i < 2; ++i) {
    api::CameraModelParameters& p = rig.parameters[i];
    p.focalLengthX = kRigFocalLength + i;
    p.focalLengthY = kRigFocalLength + 2 * i;
    p.principalPointX = principalPoints[i][0];
    p.principalPointY = principalPoints[i][1];
    p.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    p.distortionCoefficients = {coefficients[i][0], coefficients[i][1], coefficients[i][2]};
    rig.cameras[i] = tracker::Camera::build(p, kRigWidth, kRigHeight);
  }
  rig.firstFromCamera[0].setIdentity();
  rig.position[0].setZero();
  rig.firstFromCamera[1] =
      Eigen::AngleAxisd(0.025, Eigen::Vector3d(0.3, 1.0, 0.2).normalized()).toRotationMatrix();
  rig.position[1] = Eigen::Vector3d(0.1, 0.004, -0.003);
  for (int i = 0; i < 2; ++i) {
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    imuToCamera.topLeftCorner<3, 3>() = rig.firstFromCamera[i].transpose();
    imuToCamera.topRightCorner<3, 1>() = -rig.firstFromCamera[i].transpose() * rig.position[i];
    rig.imuToCameras.push_back(imuToCamera);
  }
  return rig;
}

// A texture on the plane z = `depth` of camera 0's frame, covering x in [-halfWidth, halfWidth]
// and y in [-halfHeight, halfHeight] metres.
struct TexturedPlane {
  cv::Mat texture;  // one 8-bit channel
  double depth;
  double halfWidth;
  double halfHeight;

  // The texture position of a point of the plane.
  cv::Point2f texel(const Eigen::Vector3d& point) const {
    return cv::Point2f(
        static_cast<float>((point.x() + halfWidth) / (2.0 * halfWidth) * texture.cols - 0.5),
        static_cast<float>((point.y() + halfHeight) / (2.0 * halfHeight) * texture.rows - 0.5));
  }
};

// Smooth random grey values of about one image pixel in size at 2 m, for block matching.
inline TexturedPlane noisePlane(double depth) {
  TexturedPlane plane{cv::Mat(1200, 1600, CV_8UC1), depth, 2.0, 1.5};
  cv::RNG random(12345);
  random.fill(plane.texture, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(plane.texture, plane.texture, cv::Size(0, 0), 3.0);
  cv::normalize(plane.texture, plane.texture, 0, 255, cv::NORM_MINMAX);
  return plane;
}

// Bright Gaussian dots of 2 cm standard deviation on a black plane at `points` (camera 0 frame,
// on the plane).
inline TexturedPlane dotPlane(double depth, const std::vector<Eigen::Vector3d>& points) {
  TexturedPlane plane{cv::Mat::zeros(1200, 1600, CV_8UC1), depth, 2.0, 1.5};
  const double texelsPerMetre = plane.texture.cols / (2.0 * plane.halfWidth);
  const double sigma = 0.02 * texelsPerMetre;
  cv::Mat canvas = cv::Mat::zeros(plane.texture.size(), CV_32FC1);
  for (const Eigen::Vector3d& point : points) {
    const cv::Point2f centre = plane.texel(point);
    for (int y = static_cast<int>(centre.y - 4 * sigma); y <= centre.y + 4 * sigma; ++y) {
      for (int x = static_cast<int>(centre.x - 4 * sigma); x <= centre.x + 4 * sigma; ++x) {
        if (x < 0 || y < 0 || x >= canvas.cols || y >= canvas.rows) continue;
        const double dx = x - centre.x;
        const double dy = y - centre.y;
        canvas.at<float>(y, x) +=
            static_cast<float>(255.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma)));
      }
    }
  }
  canvas.convertTo(plane.texture, CV_8UC1);
  return plane;
}

// What camera `i` of `rig` sees of `plane`: each pixel's ray through the camera model, to the
// plane, into the texture, resampled bilinearly with cv::remap. Black where the ray misses.
inline cv::Mat renderPlane(const StereoRig& rig, int i, const TexturedPlane& plane) {
  cv::Mat mapX(kRigHeight, kRigWidth, CV_32FC1, cv::Scalar(-1.0f));
  cv::Mat mapY(kRigHeight, kRigWidth, CV_32FC1, cv::Scalar(-1.0f));
  for (int y = 0; y < kRigHeight; ++y) {
    for (int x = 0; x < kRigWidth; ++x) {
      Eigen::Vector3d ray;
      if (!rig.cameras[i]->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
      const Eigen::Vector3d direction = rig.firstFromCamera[i] * ray;
      if (direction.z() <= 0.0) continue;
      const double t = (plane.depth - rig.position[i].z()) / direction.z();
      const cv::Point2f texel = plane.texel(rig.position[i] + t * direction);
      mapX.at<float>(y, x) = texel.x;
      mapY.at<float>(y, x) = texel.y;
    }
  }
  cv::Mat image;
  cv::remap(plane.texture, image, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  return image;
}

}  // namespace synthetic

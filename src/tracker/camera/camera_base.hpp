#pragma once

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Core>
#include <Eigen/LU>  // 2x2 inverse in undistortByNewton

namespace tracker {

// State and operations every camera model shares: the image size and the intrinsic matrix
// K = [fx s cx; 0 fy cy; 0 0 1]. The skew s is 0 except for the omnidirectional model.
class CameraBase : public Camera {
 public:
  double getFocalLength() const final;
  void getImageSize(int& width, int& height) const final;

 protected:
  // Throws std::runtime_error naming `modelName` when fx or fy is not a positive number: such a
  // calibration (for example one without intrinsics, -1) would give meaningless rays.
  CameraBase(const api::CameraModelParameters& parameters,
             int width,
             int height,
             double skew,
             const char* modelName);

  // The bounds rule of the pinhole-like models: x and y rounded to the nearest integer (halves
  // away from zero) must lie in [0, width) and [0, height).
  bool isInsideImage(const Eigen::Vector2d& pixel) const;

  // The first two components of K^-1 * (pixel, 1), by back substitution (K is upper triangular),
  // so that the principal point maps to exactly (0, 0).
  Eigen::Vector2d pixelToNormalized(const Eigen::Vector2d& pixel) const;
  // The first two components of K * (point, 1).
  Eigen::Vector2d normalizedToPixel(const Eigen::Vector2d& point) const;
  // The derivative of normalizedToPixel: the upper-left 2x2 block of K.
  Eigen::Matrix2d pixelFromNormalizedJacobian() const { return k_.topLeftCorner<2, 2>(); }

  // A fresh record with the intrinsics of K and `model`; the caller adds its coefficients.
  api::CameraModelParameters intrinsicsRecord(CameraModel model) const;

  double skew() const { return k_(0, 1); }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
  Eigen::Matrix3d k_;
};

// The derivative of (v.x / v.z, v.y / v.z) with respect to v.
inline Eigen::Matrix<double, 2, 3> perspectiveDivisionJacobian(const Eigen::Vector3d& v) {
  const double inverseZ = 1.0 / v.z();
  Eigen::Matrix<double, 2, 3> jacobian;
  jacobian << inverseZ, 0.0, -v.x() * inverseZ * inverseZ, 0.0, inverseZ,
      -v.y() * inverseZ * inverseZ;
  return jacobian;
}

// The derivative of v / |v| with respect to v.
inline Eigen::Matrix3d normalizationJacobian(const Eigen::Vector3d& v) {
  const double inverseNorm = 1.0 / v.norm();
  const Eigen::Vector3d unit = v * inverseNorm;
  return (Eigen::Matrix3d::Identity() - unit * unit.transpose()) * inverseNorm;
}

// Solves distort(point) = target by Newton's method from point = target. `distort(point,
// &jacobian)` returns the distorted point and writes its 2x2 derivative. Stops after the first
// step not longer than 1e-5 (normalised units: far below a pixel for any real focal length) or
// after 100 steps; not converging is not reported. A step that is not finite (a singular
// derivative far outside the calibrated area) ends the iteration at the last finite point.
template <typename Distort>
Eigen::Vector2d undistortByNewton(const Eigen::Vector2d& target, const Distort& distort) {
  constexpr int kMaxSteps = 100;
  constexpr double kStepTolerance = 1e-5;
  Eigen::Vector2d point = target;
  Eigen::Matrix2d jacobian;
  for (int i = 0; i < kMaxSteps; ++i) {
    const Eigen::Vector2d residual = target - distort(point, &jacobian);
    const Eigen::Vector2d step = jacobian.inverse() * residual;
    if (!step.allFinite()) {
      break;
    }
    point += step;
    if (step.norm() <= kStepTolerance) {
      break;
    }
  }
  return point;
}

}  // namespace tracker

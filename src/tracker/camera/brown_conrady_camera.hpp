#pragma once

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera_base.hpp"

#include <Eigen/Core>

#include <array>
#include <memory>

namespace tracker {

// OpenCV's rational radial-tangential model with the 8 coefficients k1, k2, p1, p2, k3, k4, k5,
// k6, valid up to half of `fieldOfViewDegrees` from the optical axis. pixelToRay writes the ray
// also when it returns false.
class BrownConradyCamera : public CameraBase {
 public:
  // Throws std::runtime_error for a coefficient count other than 8; a rotation is a bug (fatal).
  static std::unique_ptr<BrownConradyCamera> build(const api::CameraModelParameters& parameters,
                                                   int width,
                                                   int height,
                                                   const Eigen::Matrix3d* rotation);

 protected:
  using CameraBase::CameraBase;
};

// Coefficients k1, k2, p1, p2, k3, k4, k5, k6 in OpenCV's order.
using BrownConradyCoefficients = std::array<double, 8>;

// Distorts the normalised point (x, y) with the rational radial-tangential model and, when
// `jacobian` is given, writes the derivative of the result with respect to (x, y). The pinhole
// model's radial distortion (k1, k2, k3 only) and the omnidirectional model's (k1, k2, p1, p2)
// are special cases of it.
Eigen::Vector2d distortBrownConrady(const BrownConradyCoefficients& coefficients,
                                    const Eigen::Vector2d& point,
                                    Eigen::Matrix2d* jacobian);

}  // namespace tracker

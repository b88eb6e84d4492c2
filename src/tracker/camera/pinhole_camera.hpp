#pragma once

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera_base.hpp"

#include <Eigen/Core>

#include <memory>

namespace tracker {

// The pinhole model, without distortion or with the radial coefficients k1, k2, k3, and an
// optional fixed rotation of its rays. It has no field-of-view limit: pixelToRay never fails.
class PinholeCamera : public CameraBase {
 public:
  // Accepts no coefficient, a single 0 (no distortion) or three (k1, k2, k3); any other list
  // throws std::runtime_error. A rotation within 1e-8 (Frobenius norm of R - I) of the identity
  // is dropped.
  static std::unique_ptr<PinholeCamera> build(const api::CameraModelParameters& parameters,
                                              int width,
                                              int height,
                                              const Eigen::Matrix3d* rotation);

 protected:
  using CameraBase::CameraBase;
};

}  // namespace tracker

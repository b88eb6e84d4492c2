#pragma once

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera_base.hpp"

#include <Eigen/Core>

#include <memory>

namespace tracker {

// A cylindrical projection, the target of rectification and undistortion: the normalised x is
// the horizontal angle in radians (limited to half of `fieldOfViewDegrees`), the normalised y the
// height on a unit-radius cylinder around the camera's y axis. Rays are turned by an optional
// fixed rotation.
class CylindricalCamera : public CameraBase {
 public:
  // Coefficients are ignored. The rotation (may be null: identity) is kept as given.
  static std::unique_ptr<CylindricalCamera> build(const api::CameraModelParameters& parameters,
                                                  int width,
                                                  int height,
                                                  const Eigen::Matrix3d* rotation);

 protected:
  using CameraBase::CameraBase;
};

}  // namespace tracker

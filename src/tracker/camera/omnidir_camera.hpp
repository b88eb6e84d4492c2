#pragma once

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera_base.hpp"

#include <Eigen/Core>

#include <memory>

namespace tracker {

// The unified sphere model: a ray is put on the unit sphere, projected from the point xi behind
// the centre and distorted radially (k1, k2) and tangentially (p1, p2); K carries a skew. Valid
// up to half of `fieldOfViewDegrees` from the optical axis.
class OmnidirCamera : public CameraBase {
 public:
  // Coefficients k1, k2, skew, xi, p1, p2. Another count, or xi outside [0, 1], throws
  // std::runtime_error; a rotation is a bug (fatal).
  static std::unique_ptr<OmnidirCamera> build(const api::CameraModelParameters& parameters,
                                              int width,
                                              int height,
                                              const Eigen::Matrix3d* rotation);

 protected:
  using CameraBase::CameraBase;
};

}  // namespace tracker

#pragma once

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Core>

#include <memory>

namespace tracker {

// Builds a Kannala-Brandt fisheye camera, valid up to half of `fieldOfViewDegrees` from the
// optical axis:
//  - 18 coefficients: the model with radial, asymmetric radial and tangential terms;
//  - 4 or more (others): OpenCV's fisheye model with k1..k4, further coefficients ignored;
//  - 0 or 1: the equidistant model (pixel radius f * angle), a single coefficient ignored.
// Two or three coefficients throw std::runtime_error. A rotation is a bug (fatal).
std::unique_ptr<Camera> buildFisheyeCamera(const api::CameraModelParameters& parameters,
                                           int width,
                                           int height,
                                           const Eigen::Matrix3d* rotation);

}  // namespace tracker

/*
 * Chooses the concrete camera class from the model number of a calibration record and hands all
 * arguments on unchanged. Apart from the coefficient count that splits the pinhole case, nothing
 * is checked here: each model's own builder judges its coefficients and the rotation.
 */
#include "tracker/camera/camera.hpp"

#include "tracker/camera/brown_conrady_camera.hpp"
#include "tracker/camera/cylindrical_camera.hpp"
#include "tracker/camera/fisheye_camera.hpp"
#include "tracker/camera/omnidir_camera.hpp"
#include "tracker/camera/pinhole_camera.hpp"
#include "util/diagnostics.hpp"

namespace tracker {

namespace {
// Calibrations write OpenCV's rational model as a "pinhole" with its 8 coefficients.
constexpr size_t kBrownConradyCoefficientCount = 8;
}  // namespace

std::unique_ptr<Camera> Camera::build(const api::CameraModelParameters& parameters,
                                      int width,
                                      int height,
                                      const Eigen::Matrix3d* rotation) {
  switch (parameters.model) {
    case static_cast<int>(CameraModel::PINHOLE):
      // Only a count of exactly 8 is diverted; other counts go to the pinhole builder. A diverted
      // camera reports BROWN_CONRADY from getParameters and, unlike a true pinhole, accepts no
      // rotation.
      if (parameters.distortionCoefficients.size() == kBrownConradyCoefficientCount) {
        return BrownConradyCamera::build(parameters, width, height, rotation);
      }
      return PinholeCamera::build(parameters, width, height, rotation);
    case static_cast<int>(CameraModel::KANNALA_BRANDT):
      return buildFisheyeCamera(parameters, width, height, rotation);
    case static_cast<int>(CameraModel::BROWN_CONRADY):
      return BrownConradyCamera::build(parameters, width, height, rotation);
    case static_cast<int>(CameraModel::CYLINDRICAL):
      return CylindricalCamera::build(parameters, width, height, rotation);
    case static_cast<int>(CameraModel::OMNIDIR):
      return OmnidirCamera::build(parameters, width, height, rotation);
    default:
      // `model` is a plain int, so a record can carry a number that matches no enumerator.
      util::fatal("unrecognized camera model %d", parameters.model);
  }
}

}  // namespace tracker

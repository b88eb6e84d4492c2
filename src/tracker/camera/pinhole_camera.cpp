// Radial distortion of a normalised point (x, y), s = x^2 + y^2:
//   (xd, yd) = (x, y) L(s),  L(s) = 1 + k1 s + k2 s^2 + k3 s^3,
// the Brown-Conrady distortion with p1 = p2 = k4 = k5 = k6 = 0, whose derivative is
//   [L + 2 x^2 L'   2 x y L'    ]
//   [2 x y L'       L + 2 y^2 L'],  L' = k1 + 2 k2 s + 3 k3 s^2.
// pixelToRay inverts it by Newton's method with that derivative. For the projection
// pixel = K (xd, yd, 1) of the ray v (rotated into the model's frame, c = R^T v) the jacobian is
// K2 * D * d(x, y)/dc * R^T, K2 the upper-left 2x2 block of K and D the derivative above.
#include "tracker/camera/pinhole_camera.hpp"

#include "tracker/camera/brown_conrady_camera.hpp"
#include "util/text.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace tracker {

namespace {

// A rotation this close to the identity is rounding noise from the caller's arithmetic.
constexpr double kIdentityRotationTolerance = 1e-8;

class PinholeCameraImpl final : public PinholeCamera {
 public:
  PinholeCameraImpl(const api::CameraModelParameters& parameters,
                    int width,
                    int height,
                    const Eigen::Matrix3d* rotation)
      : PinholeCamera(parameters, width, height, 0.0, "pinhole"),
        coefficients_(parameters.distortionCoefficients),
        radial_(coefficients_.size() == 3) {
    if (radial_) {
      radialCoefficients_ = {
          coefficients_[0], coefficients_[1], 0.0, 0.0, coefficients_[2], 0.0, 0.0, 0.0};
    }
    if (rotation != nullptr &&
        (*rotation - Eigen::Matrix3d::Identity()).norm() > kIdentityRotationTolerance) {
      rotated_ = true;
      rotation_ = *rotation;
    }
  }

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    Eigen::Vector2d point = pixelToNormalized(pixel);
    if (radial_) {
      point = undistortByNewton(point, [this](const Eigen::Vector2d& p, Eigen::Matrix2d* jacobian) {
        return distortBrownConrady(radialCoefficients_, p, jacobian);
      });
    }
    ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
    if (rotated_) {
      ray = rotation_ * ray;
    }
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override { return isInsideImage(pixel); }

  bool rayToPixel(const Eigen::Vector3d& ray,
                  Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    const Eigen::Vector3d v = rotated_ ? Eigen::Vector3d(rotation_.transpose() * ray) : ray;
    if (v.z() <= 0.0) {
      return false;
    }
    Eigen::Vector2d point = v.head<2>() / v.z();
    Eigen::Matrix2d distortionJacobian = Eigen::Matrix2d::Identity();
    if (radial_) {
      point = distortBrownConrady(
          radialCoefficients_, point, jacobian != nullptr ? &distortionJacobian : nullptr);
    }
    pixel = normalizedToPixel(point);
    if (jacobian != nullptr) {
      *jacobian =
          pixelFromNormalizedJacobian() * distortionJacobian * perspectiveDivisionJacobian(v);
      if (rotated_) {
        *jacobian = *jacobian * rotation_.transpose();
      }
    }
    return true;
  }

  api::CameraModelParameters getParameters() const override {
    api::CameraModelParameters parameters = intrinsicsRecord(CameraModel::PINHOLE);
    parameters.distortionCoefficients = coefficients_;
    return parameters;
  }

  Eigen::Matrix3d getRotation() const override { return rotation_; }

 private:
  // As given (empty, a single 0 or k1, k2, k3), for getParameters.
  std::vector<double> coefficients_;
  bool radial_;
  BrownConradyCoefficients radialCoefficients_{};
  bool rotated_ = false;
  Eigen::Matrix3d rotation_ = Eigen::Matrix3d::Identity();
};

}  // namespace

std::unique_ptr<PinholeCamera> PinholeCamera::build(const api::CameraModelParameters& parameters,
                                                    int width,
                                                    int height,
                                                    const Eigen::Matrix3d* rotation) {
  const std::vector<double>& coefficients = parameters.distortionCoefficients;
  const bool singleZero = coefficients.size() == 1 && coefficients[0] == 0.0;
  if (!(coefficients.empty() || singleZero || coefficients.size() == 3)) {
    // Eight coefficients never get here: the factory builds a Brown-Conrady camera for them.
    std::string given = util::format("%zu", coefficients.size());
    if (coefficients.size() == 1) {
      given += util::format(" (%g)", coefficients[0]);
    }
    throw std::runtime_error(
        util::format("pinhole camera needs 0, 3 (k1, k2, k3) or 8 distortion coefficients or a "
                     "single 0, calibration has %s",
                     given.c_str()));
  }
  return std::make_unique<PinholeCameraImpl>(parameters, width, height, rotation);
}

}  // namespace tracker

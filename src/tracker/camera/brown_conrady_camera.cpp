// Distortion of a normalised point (x, y), r2 = x^2 + y^2:
//   F = (1 + k1 r2 + k2 r2^2 + k3 r2^3) / (1 + k4 r2 + k5 r2^2 + k6 r2^3) = N / M
//   xd = x F + 2 p1 x y + p2 (r2 + 2 x^2)
//   yd = y F + p1 (r2 + 2 y^2) + 2 p2 x y
// With F' = dF/dr2 = (N' M - N M') / M^2, dF/dx = 2 x F', dF/dy = 2 y F':
//   dxd/dx = F + 2 x^2 F' + 2 p1 y + 6 p2 x      dxd/dy = 2 x y F' + 2 p1 x + 2 p2 y
//   dyd/dx = 2 x y F' + 2 p1 x + 2 p2 y          dyd/dy = F + 2 y^2 F' + 6 p1 y + 2 p2 x
// The pixel is K (xd, yd, 1) with (x, y) = (v.x / v.z, v.y / v.z), so its jacobian with respect to
// the ray v is K2 * d(xd, yd)/d(x, y) * d(x, y)/dv, K2 being the upper-left 2x2 block of K.
#include "tracker/camera/brown_conrady_camera.hpp"

#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <cmath>
#include <stdexcept>

namespace tracker {

namespace {

constexpr size_t kCoefficientCount = 8;

class BrownConradyCameraImpl final : public BrownConradyCamera {
 public:
  BrownConradyCameraImpl(const api::CameraModelParameters& parameters, int width, int height)
      : BrownConradyCamera(parameters, width, height, 0.0, "brown-conrady") {
    for (size_t i = 0; i < kCoefficientCount; ++i) {
      coefficients_[i] = parameters.distortionCoefficients[i];
    }
    const double halfFov = parameters.fieldOfViewDegrees * 0.5 / 180.0 * M_PI;
    cosHalfFov_ = std::cos(halfFov);
    tanHalfFovSquared_ = std::tan(halfFov) * std::tan(halfFov);
  }

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector2d point = undistortByNewton(
        pixelToNormalized(pixel), [this](const Eigen::Vector2d& p, Eigen::Matrix2d* jacobian) {
          return distortBrownConrady(coefficients_, p, jacobian);
        });
    ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
    return ray.z() >= cosHalfFov_;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override { return isInsideImage(pixel); }

  bool rayToPixel(const Eigen::Vector3d& ray,
                  Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    if (ray.z() <= 0.0) {
      return false;
    }
    const Eigen::Vector2d point = ray.head<2>() / ray.z();
    if (point.squaredNorm() > tanHalfFovSquared_) {
      return false;
    }
    Eigen::Matrix2d distortionJacobian;
    pixel = normalizedToPixel(distortBrownConrady(
        coefficients_, point, jacobian != nullptr ? &distortionJacobian : nullptr));
    if (jacobian != nullptr) {
      *jacobian =
          pixelFromNormalizedJacobian() * distortionJacobian * perspectiveDivisionJacobian(ray);
    }
    return true;
  }

  api::CameraModelParameters getParameters() const override {
    api::CameraModelParameters parameters = intrinsicsRecord(CameraModel::BROWN_CONRADY);
    parameters.distortionCoefficients.assign(coefficients_.begin(), coefficients_.end());
    return parameters;
  }

  Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }

 private:
  BrownConradyCoefficients coefficients_;
  double cosHalfFov_;
  double tanHalfFovSquared_;
};

}  // namespace

std::unique_ptr<BrownConradyCamera> BrownConradyCamera::build(
    const api::CameraModelParameters& parameters,
    int width,
    int height,
    const Eigen::Matrix3d* rotation) {
  QUILLMERE_CHECK(rotation == nullptr);
  if (parameters.distortionCoefficients.size() != kCoefficientCount) {
    throw std::runtime_error(util::format(
        "brown-conrady camera needs %zu distortion coefficients (k1, k2, p1, p2, k3, k4, k5, k6), "
        "calibration has %zu",
        kCoefficientCount,
        parameters.distortionCoefficients.size()));
  }
  return std::make_unique<BrownConradyCameraImpl>(parameters, width, height);
}

Eigen::Vector2d distortBrownConrady(const BrownConradyCoefficients& coefficients,
                                    const Eigen::Vector2d& point,
                                    Eigen::Matrix2d* jacobian) {
  const double k1 = coefficients[0];
  const double k2 = coefficients[1];
  const double p1 = coefficients[2];
  const double p2 = coefficients[3];
  const double k3 = coefficients[4];
  const double k4 = coefficients[5];
  const double k5 = coefficients[6];
  const double k6 = coefficients[7];
  const double x = point.x();
  const double y = point.y();
  const double r2 = x * x + y * y;
  const double numerator = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
  const double denominator = 1.0 + r2 * (k4 + r2 * (k5 + r2 * k6));
  const double factor = numerator / denominator;
  const Eigen::Vector2d distorted(x * factor + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
                                  y * factor + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
  if (jacobian != nullptr) {
    const double numeratorDerivative = k1 + r2 * (2.0 * k2 + r2 * 3.0 * k3);
    const double denominatorDerivative = k4 + r2 * (2.0 * k5 + r2 * 3.0 * k6);
    const double factorDerivative =
        (numeratorDerivative * denominator - numerator * denominatorDerivative) /
        (denominator * denominator);
    const double crossTerm = 2.0 * x * y * factorDerivative + 2.0 * p1 * x + 2.0 * p2 * y;
    (*jacobian) << factor + 2.0 * x * x * factorDerivative + 2.0 * p1 * y + 6.0 * p2 * x, crossTerm,
        crossTerm, factor + 2.0 * y * y * factorDerivative + 6.0 * p1 * y + 2.0 * p2 * x;
  }
  return distorted;
}

}  // namespace tracker

// Projection of a ray v: u = v / |v|, (x, y) = (u.x, u.y) / (xi + u.z), distorted by the
// Brown-Conrady terms k1, k2, p1, p2 into (xd, yd), pixel = K (xd, yd, 1) with the skew in K.
// Jacobian: K2 * D * d(x, y)/du * du/dv, where d(x, y)/du is the perspective division of
// (u.x, u.y, xi + u.z) and du/dv = (I - u u^T) / |v|.
// Unprojection of an undistorted point (x, y), r2 = x^2 + y^2: the sphere point is
// (eta x, eta y, eta - xi) with eta = (xi + sqrt(1 + (1 - xi^2) r2)) / (r2 + 1), which is unit
// length; its z = eta - xi = (sqrt(1 + (1 - xi^2) r2) - xi r2) / (r2 + 1).
#include "tracker/camera/omnidir_camera.hpp"

#include "tracker/camera/brown_conrady_camera.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace tracker {

namespace {

constexpr size_t kCoefficientCount = 6;
// Shorter rays have no usable direction.
constexpr double kMinRayLength = 1e-5;

class OmnidirCameraImpl final : public OmnidirCamera {
 public:
  OmnidirCameraImpl(const api::CameraModelParameters& parameters, int width, int height)
      : OmnidirCamera(parameters, width, height, parameters.distortionCoefficients[2], "omnidir") {
    const std::vector<double>& c = parameters.distortionCoefficients;
    distortion_ = {c[0], c[1], c[4], c[5], 0.0, 0.0, 0.0, 0.0};
    xi_ = c[3];
    cosHalfFov_ = std::cos(parameters.fieldOfViewDegrees * 0.5 / 180.0 * M_PI);
  }

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector2d point = undistortByNewton(
        pixelToNormalized(pixel), [this](const Eigen::Vector2d& p, Eigen::Matrix2d* jacobian) {
          return distortBrownConrady(distortion_, p, jacobian);
        });
    const double r2 = point.squaredNorm();
    const double z = (std::sqrt(1.0 + (1.0 - xi_ * xi_) * r2) - xi_ * r2) / (r2 + 1.0);
    if (!(z >= cosHalfFov_)) {
      return false;
    }
    ray << (xi_ + z) * point, z;
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override { return isInsideImage(pixel); }

  bool rayToPixel(const Eigen::Vector3d& ray,
                  Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    if (ray.squaredNorm() <= kMinRayLength * kMinRayLength) {
      return false;
    }
    const Eigen::Vector3d unit = ray.normalized();
    // The second test matters only with a field of view beyond 180 degrees: rays that far back
    // do not cross the projection plane.
    if (!(unit.z() >= cosHalfFov_) || xi_ + unit.z() <= 0.0) {
      return false;
    }
    const Eigen::Vector3d shifted(unit.x(), unit.y(), xi_ + unit.z());
    Eigen::Matrix2d distortionJacobian;
    pixel =
        normalizedToPixel(distortBrownConrady(distortion_,
                                              shifted.head<2>() / shifted.z(),
                                              jacobian != nullptr ? &distortionJacobian : nullptr));
    if (jacobian != nullptr) {
      *jacobian = pixelFromNormalizedJacobian() * distortionJacobian *
                  perspectiveDivisionJacobian(shifted) * normalizationJacobian(ray);
    }
    return true;
  }

  api::CameraModelParameters getParameters() const override {
    api::CameraModelParameters parameters = intrinsicsRecord(CameraModel::OMNIDIR);
    parameters.distortionCoefficients = {
        distortion_[0], distortion_[1], skew(), xi_, distortion_[2], distortion_[3]};
    return parameters;
  }

  Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }

 private:
  // k1, k2, p1, p2 in the Brown-Conrady layout, the rational terms zero.
  BrownConradyCoefficients distortion_;
  double xi_;
  double cosHalfFov_;
};

}  // namespace

std::unique_ptr<OmnidirCamera> OmnidirCamera::build(const api::CameraModelParameters& parameters,
                                                    int width,
                                                    int height,
                                                    const Eigen::Matrix3d* rotation) {
  QUILLMERE_CHECK(rotation == nullptr);
  const std::vector<double>& coefficients = parameters.distortionCoefficients;
  if (coefficients.size() != kCoefficientCount) {
    throw std::runtime_error(
        util::format("omnidir camera needs %zu distortion coefficients (k1, k2, skew, xi, p1, "
                     "p2), calibration has %zu",
                     kCoefficientCount,
                     coefficients.size()));
  }
  const double xi = coefficients[3];
  // Written to be false for NaN as well. Beyond 1 the projection centre leaves the sphere and
  // rays stop mapping to one pixel each.
  if (!(xi >= 0.0 && xi <= 1.0)) {
    throw std::runtime_error(
        util::format("omnidir camera needs xi (the fourth coefficient) in [0, 1], calibration "
                     "has %g",
                     xi));
  }
  return std::make_unique<OmnidirCameraImpl>(parameters, width, height);
}

}  // namespace tracker

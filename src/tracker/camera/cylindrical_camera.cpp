// Projection of a ray v with c = R^T v and g = c.x^2 + c.z^2:
//   (u, w) = (atan2(c.x, c.z), c.y / sqrt(g)),  pixel = K (u, w, 1).
// d(u, w)/dc = [ c.z / g                0           -c.x / g             ]
//              [ -c.x c.y / g^(3/2)     1/sqrt(g)   -c.z c.y / g^(3/2)   ]
// and the pixel jacobian is K2 * d(u, w)/dc * R^T.
#include "tracker/camera/cylindrical_camera.hpp"

#include <cmath>

namespace tracker {

namespace {

// Rays closer than this (squared, horizontally) to the cylinder axis have no defined angle.
constexpr double kMinHorizontalSquaredLength = 1e-12;

class CylindricalCameraImpl final : public CylindricalCamera {
 public:
  CylindricalCameraImpl(const api::CameraModelParameters& parameters,
                        int width,
                        int height,
                        const Eigen::Matrix3d* rotation)
      : CylindricalCamera(parameters, width, height, 0.0, "cylindrical"),
        rotation_(rotation != nullptr ? *rotation : Eigen::Matrix3d::Identity()),
        halfFov_(parameters.fieldOfViewDegrees * 0.5 / 180.0 * M_PI) {}

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector2d point = pixelToNormalized(pixel);
    const double angle = point.x();
    if (!(std::abs(angle) <= halfFov_)) {
      return false;
    }
    ray = rotation_ * Eigen::Vector3d(std::sin(angle), point.y(), std::cos(angle)).normalized();
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    // Columns are limited by the angle only, so the round trip of a wide view stays valid.
    const double y = std::round(pixel.y());
    Eigen::Vector3d ray;
    return y >= 0.0 && y < height() && pixelToRay(pixel, ray);
  }

  bool rayToPixel(const Eigen::Vector3d& ray,
                  Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    const Eigen::Vector3d c = rotation_.transpose() * ray;
    const double g = c.x() * c.x() + c.z() * c.z();
    if (g < kMinHorizontalSquaredLength) {
      return false;
    }
    const double horizontalLength = std::sqrt(g);
    pixel = normalizedToPixel(Eigen::Vector2d(std::atan2(c.x(), c.z()), c.y() / horizontalLength));
    if (jacobian != nullptr) {
      const double g32 = g * horizontalLength;
      Eigen::Matrix<double, 2, 3> pointJacobian;
      pointJacobian << c.z() / g, 0.0, -c.x() / g, -c.x() * c.y() / g32, 1.0 / horizontalLength,
          -c.z() * c.y() / g32;
      *jacobian = pixelFromNormalizedJacobian() * pointJacobian * rotation_.transpose();
    }
    return true;
  }

  api::CameraModelParameters getParameters() const override {
    return intrinsicsRecord(CameraModel::CYLINDRICAL);
  }

  Eigen::Matrix3d getRotation() const override { return rotation_; }

 private:
  Eigen::Matrix3d rotation_;
  double halfFov_;
};

}  // namespace

std::unique_ptr<CylindricalCamera> CylindricalCamera::build(
    const api::CameraModelParameters& parameters,
    int width,
    int height,
    const Eigen::Matrix3d* rotation) {
  return std::make_unique<CylindricalCameraImpl>(parameters, width, height, rotation);
}

}  // namespace tracker

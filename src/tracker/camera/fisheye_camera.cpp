// Kannala-Brandt 4: a ray at angle theta from the optical axis, in direction d = (v.x, v.y) / rho
// (rho = |(v.x, v.y)|), lands at the normalised point r(theta) d with
//   r(theta) = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8),
//   r'(theta) = 1 + 3 k1 theta^2 + 5 k2 theta^4 + 7 k3 theta^6 + 9 k4 theta^8.
// Writing the point as g (v.x, v.y) with g = r(theta) / rho, theta = atan2(rho, v.z), n = |v|:
//   dtheta/dv = (v.z v.x / (rho n^2), v.z v.y / (rho n^2), -rho / n^2)
//   d(g v.x, g v.y)/d(v.x, v.y) = g I + b e e^T,  e = (v.x, v.y) / rho,  b = r' v.z / n^2 - g
//   d(g v.x, g v.y)/dv.z = -r' (v.x, v.y) / n^2
// On the axis (rho = 0) the limit is g = 1 / v.z, b = 0. The pixel jacobian is K2 times this.
//
// Kannala-Brandt 18: for the unit ray (x, y, z), s = |(x, y)| = sin(theta), theta = atan2(s, z),
// (cos phi, sin phi) = (x, y) / s, the normalised point is
//   xd = A cos phi - T sin phi,  yd = A sin phi + T cos phi,
//   A = R(theta) + P(theta) Fr(phi),  T = Q(theta) Ft(phi),
//   R = theta + c0 theta^3 + c1 theta^5 + c2 theta^7 + c3 theta^9,
//   P = c4 theta + c5 theta^3 + c6 theta^5,  Q = c7 theta + c8 theta^3 + c9 theta^5,
//   Fr = c10 cos phi + c11 sin phi + c12 cos 2phi + c13 sin 2phi,  Ft likewise with c14..c17.
// Partial derivatives in (theta, phi) follow term by term; with dtheta/dx = cos phi / z,
// dtheta/dy = sin phi / z, dphi/dx = -sin phi / s, dphi/dy = cos phi / s they give the 2x2
// derivative with respect to (x, y) that the Newton inversion uses; the pixel jacobian chains it
// with the first two rows of d(v / |v|)/dv.
#include "tracker/camera/fisheye_camera.hpp"

#include "tracker/camera/camera_base.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace tracker {

namespace {

constexpr size_t kKannalaBrandt18CoefficientCount = 18;
constexpr int kInverseTableSize = 50;
constexpr int kMaxRadiusNewtonSteps = 20;
// Unit rays this close to the axis have no defined direction phi; the distortion is the identity.
constexpr double kAxisSine = 1e-6;
constexpr int kMaxKannalaBrandt18Rounds = 100;
// Normalised units: well below a hundredth of a pixel for any real focal length.
constexpr double kKannalaBrandt18Tolerance = 1e-5;
// The Newton derivative is singular where the model folds over; no unique ray there.
constexpr double kMinDeterminant = 1e-5;

double halfFieldOfView(const api::CameraModelParameters& parameters) {
  return parameters.fieldOfViewDegrees * 0.5 / 180.0 * M_PI;
}

class KannalaBrandt4CameraImpl final : public CameraBase {
 public:
  KannalaBrandt4CameraImpl(const api::CameraModelParameters& parameters, int width, int height)
      : CameraBase(parameters, width, height, 0.0, "kannala-brandt"),
        distorted_(parameters.distortionCoefficients.size() > 1),
        thetaMax_(halfFieldOfView(parameters)),
        // A hundredth of a pixel.
        tolerance_(0.01 / getFocalLength()) {
    if (distorted_) {
      for (int i = 0; i < 4; ++i) {
        k_[i] = parameters.distortionCoefficients[i];
      }
    }
    radiusMax_ = radius(thetaMax_);
    if (distorted_) {
      // Starting points for inverting r: entry j holds the angle of radius (j + 0.5) * step.
      const double step = radiusMax_ / kInverseTableSize;
      double theta = 0.0;
      for (int j = 0; j < kInverseTableSize; ++j) {
        if (j > 0) {
          theta = inverseTable_[j - 1] + step;
        }
        const bool converged = solveRadius((j + 0.5) * step, theta);
        inverseTable_[j] = converged ? std::max(0.0, theta) : -1.0;
      }
    }
  }

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector2d point = pixelToNormalized(pixel);
    const double rho = point.norm();
    if (rho == 0.0) {
      ray = Eigen::Vector3d::UnitZ();
      return true;
    }
    const Eigen::Vector2d direction = point / rho;
    if (rho > radiusMax_) {
      ray << std::sin(thetaMax_) * direction, std::cos(thetaMax_);
      return false;
    }
    double theta = rho;
    if (distorted_) {
      const int index = std::min(
          kInverseTableSize - 1,
          static_cast<int>(std::floor(kInverseTableSize * std::max(0.0, rho / radiusMax_))));
      theta = inverseTable_[index];
      if (!solveRadius(rho, theta)) {
        util::warn("undistort() did not converge.\n");
        theta = rho;
      } else if (theta < 0.0) {
        ray = Eigen::Vector3d::UnitZ();
        return true;
      }
    }
    ray << std::sin(theta) * direction, std::cos(theta);
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    Eigen::Vector3d ray;
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
  }

  bool rayToPixel(const Eigen::Vector3d& ray,
                  Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    if (ray.z() <= 0.0) {
      return false;
    }
    const double rho = ray.head<2>().norm();
    const double theta = std::atan2(rho, ray.z());
    if (theta > thetaMax_) {
      return false;
    }
    // Scale from (v.x, v.y) to the normalised point; its limit on the axis is 1 / v.z.
    const double scale = rho > 0.0 ? radius(theta) / rho : 1.0 / ray.z();
    pixel = normalizedToPixel(scale * ray.head<2>());
    if (jacobian != nullptr) {
      Eigen::Matrix<double, 2, 3> pointJacobian = Eigen::Matrix<double, 2, 3>::Zero();
      pointJacobian.leftCols<2>() = scale * Eigen::Matrix2d::Identity();
      if (rho > 0.0) {
        const double radiusDerivative = radiusDerivativeAt(theta);
        const double inverseSquaredNorm = 1.0 / ray.squaredNorm();
        const Eigen::Vector2d e = ray.head<2>() / rho;
        const double b = radiusDerivative * ray.z() * inverseSquaredNorm - scale;
        pointJacobian.leftCols<2>() += b * e * e.transpose();
        pointJacobian.col(2) = -radiusDerivative * inverseSquaredNorm * ray.head<2>();
      }
      *jacobian = pixelFromNormalizedJacobian() * pointJacobian;
    }
    return true;
  }

  api::CameraModelParameters getParameters() const override {
    api::CameraModelParameters parameters = intrinsicsRecord(CameraModel::KANNALA_BRANDT);
    parameters.distortionCoefficients.assign(k_.begin(), k_.end());
    return parameters;
  }

  Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }

 private:
  double radius(double theta) const {
    if (!distorted_) {
      return theta;
    }
    const double t2 = theta * theta;
    return theta * (1.0 + t2 * (k_[0] + t2 * (k_[1] + t2 * (k_[2] + t2 * k_[3]))));
  }

  double radiusDerivativeAt(double theta) const {
    if (!distorted_) {
      return 1.0;
    }
    const double t2 = theta * theta;
    return 1.0 + t2 * (3.0 * k_[0] + t2 * (5.0 * k_[1] + t2 * (7.0 * k_[2] + t2 * 9.0 * k_[3])));
  }

  // Newton's method for r(theta) = target from `theta`; true when a step fell below the
  // tolerance within the step limit.
  bool solveRadius(double target, double& theta) const {
    for (int i = 0; i < kMaxRadiusNewtonSteps; ++i) {
      const double step = (radius(theta) - target) / radiusDerivativeAt(theta);
      theta -= step;
      if (std::abs(step) < tolerance_) {
        return true;
      }
    }
    return false;
  }

  bool distorted_;
  std::array<double, 4> k_{};
  double thetaMax_;
  double tolerance_;
  double radiusMax_;
  std::array<double, kInverseTableSize> inverseTable_{};
};

class KannalaBrandt18CameraImpl final : public CameraBase {
 public:
  KannalaBrandt18CameraImpl(const api::CameraModelParameters& parameters, int width, int height)
      : CameraBase(parameters, width, height, 0.0, "kannala-brandt"),
        thetaMax_(halfFieldOfView(parameters)) {
    std::copy(parameters.distortionCoefficients.begin(),
              parameters.distortionCoefficients.end(),
              c_.begin());
  }

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector2d target = pixelToNormalized(pixel);
    Eigen::Vector2d point = target;
    for (int round = 0; round < kMaxKannalaBrandt18Rounds; ++round) {
      const double s2 = point.squaredNorm();
      if (s2 > 1.0) {
        return false;
      }
      const double z = std::sqrt(1.0 - s2);
      if (z <= 0.0 || std::atan2(std::sqrt(s2), z) > thetaMax_) {
        return false;
      }
      Eigen::Vector2d residual;
      Eigen::Vector2d step;
      if (std::sqrt(s2) < kAxisSine) {
        residual = target - point;
        step = residual;
      } else {
        Eigen::Matrix2d derivative;
        residual = target - distort(point, z, &derivative);
        if (std::abs(derivative.determinant()) < kMinDeterminant) {
          return false;
        }
        step = derivative.inverse() * residual;
      }
      point += step;
      if (residual.squaredNorm() <= kKannalaBrandt18Tolerance * kKannalaBrandt18Tolerance) {
        break;
      }
    }
    ray.head<2>() = point;
    const double s2 = point.squaredNorm();
    if (s2 > 1.0) {
      return false;
    }
    ray.z() = std::sqrt(1.0 - s2);
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    Eigen::Vector3d ray;
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
  }

  bool rayToPixel(const Eigen::Vector3d& ray,
                  Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    if (ray.z() <= 0.0) {
      return false;
    }
    const Eigen::Vector3d unit = ray.normalized();
    const double s2 = unit.head<2>().squaredNorm();
    if (s2 > 1.0 || unit.z() <= 0.0 || std::atan2(std::sqrt(s2), unit.z()) > thetaMax_) {
      return false;
    }
    Eigen::Matrix2d distortionJacobian = Eigen::Matrix2d::Identity();
    const bool onAxis = std::sqrt(s2) < kAxisSine;
    const Eigen::Vector2d point =
        onAxis ? Eigen::Vector2d(unit.head<2>())
               : distort(
                     unit.head<2>(), unit.z(), jacobian != nullptr ? &distortionJacobian : nullptr);
    pixel = normalizedToPixel(point);
    if (jacobian != nullptr) {
      *jacobian = pixelFromNormalizedJacobian() * distortionJacobian *
                  normalizationJacobian(ray).topRows<2>();
    }
    return true;
  }

  api::CameraModelParameters getParameters() const override {
    api::CameraModelParameters parameters = intrinsicsRecord(CameraModel::KANNALA_BRANDT);
    parameters.distortionCoefficients.assign(c_.begin(), c_.end());
    return parameters;
  }

  Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }

 private:
  // The normalised point of the unit ray (xy, z) away from the axis, and its derivative with
  // respect to xy.
  Eigen::Vector2d distort(const Eigen::Vector2d& xy, double z, Eigen::Matrix2d* jacobian) const {
    const double s = xy.norm();
    const double theta = std::atan2(s, z);
    const double cosPhi = xy.x() / s;
    const double sinPhi = xy.y() / s;
    const double cos2Phi = 1.0 - 2.0 * sinPhi * sinPhi;
    const double sin2Phi = 2.0 * sinPhi * cosPhi;
    const double t2 = theta * theta;

    const double radial = theta * (1.0 + t2 * (c_[0] + t2 * (c_[1] + t2 * (c_[2] + t2 * c_[3]))));
    const double asymmetric = theta * (c_[4] + t2 * (c_[5] + t2 * c_[6]));
    const double tangential = theta * (c_[7] + t2 * (c_[8] + t2 * c_[9]));
    const double radialPhi =
        c_[10] * cosPhi + c_[11] * sinPhi + c_[12] * cos2Phi + c_[13] * sin2Phi;
    const double tangentialPhi =
        c_[14] * cosPhi + c_[15] * sinPhi + c_[16] * cos2Phi + c_[17] * sin2Phi;
    const double a = radial + asymmetric * radialPhi;
    const double t = tangential * tangentialPhi;
    const Eigen::Vector2d distorted(a * cosPhi - t * sinPhi, a * sinPhi + t * cosPhi);

    if (jacobian != nullptr) {
      const double radialTheta =
          1.0 + t2 * (3.0 * c_[0] + t2 * (5.0 * c_[1] + t2 * (7.0 * c_[2] + t2 * 9.0 * c_[3])));
      const double asymmetricTheta = c_[4] + t2 * (3.0 * c_[5] + t2 * 5.0 * c_[6]);
      const double tangentialTheta = c_[7] + t2 * (3.0 * c_[8] + t2 * 5.0 * c_[9]);
      const double radialPhiDerivative =
          -c_[10] * sinPhi + c_[11] * cosPhi - 2.0 * c_[12] * sin2Phi + 2.0 * c_[13] * cos2Phi;
      const double tangentialPhiDerivative =
          -c_[14] * sinPhi + c_[15] * cosPhi - 2.0 * c_[16] * sin2Phi + 2.0 * c_[17] * cos2Phi;
      const double aTheta = radialTheta + asymmetricTheta * radialPhi;
      const double aPhi = asymmetric * radialPhiDerivative;
      const double tTheta = tangentialTheta * tangentialPhi;
      const double tPhi = tangential * tangentialPhiDerivative;
      // Columns: derivatives with respect to theta and phi.
      Eigen::Matrix2d polar;
      polar << aTheta * cosPhi - tTheta * sinPhi,
          aPhi * cosPhi - a * sinPhi - tPhi * sinPhi - t * cosPhi,
          aTheta * sinPhi + tTheta * cosPhi,
          aPhi * sinPhi + a * cosPhi + tPhi * cosPhi - t * sinPhi;
      Eigen::Matrix2d polarFromXy;
      polarFromXy << cosPhi / z, sinPhi / z, -sinPhi / s, cosPhi / s;
      *jacobian = polar * polarFromXy;
    }
    return distorted;
  }

  std::array<double, kKannalaBrandt18CoefficientCount> c_{};
  double thetaMax_;
};

}  // namespace

std::unique_ptr<Camera> buildFisheyeCamera(const api::CameraModelParameters& parameters,
                                           int width,
                                           int height,
                                           const Eigen::Matrix3d* rotation) {
  QUILLMERE_CHECK(rotation == nullptr);
  const size_t count = parameters.distortionCoefficients.size();
  if (count == kKannalaBrandt18CoefficientCount) {
    return std::make_unique<KannalaBrandt18CameraImpl>(parameters, width, height);
  }
  if (count == 2 || count == 3) {
    // Neither model: k1..k4 would be read past the list.
    throw std::runtime_error(
        util::format("kannala-brandt camera needs 0 or 1 (no distortion), 4 (k1..k4; more are "
                     "ignored) or 18 distortion coefficients, calibration has %zu",
                     count));
  }
  return std::make_unique<KannalaBrandt4CameraImpl>(parameters, width, height);
}

}  // namespace tracker

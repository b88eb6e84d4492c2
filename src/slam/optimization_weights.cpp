#include "slam/optimization_weights.hpp"

#include "slam/map.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace slam {

namespace {

// Below this angle between a ray and the optical axis the ray counts as the axis.
constexpr float kMinBearingAngle = 0.001f;
// Depths are taken as at least this, metres, so the inverse depth stays finite.
constexpr float kMinDepth = 0.001f;

}  // namespace

Eigen::Matrix3f depthSqrtInformation(const Map& map, float pixelSigma, float depthErrorScale) {
  const std::vector<std::int32_t> cameraIds = map.cameraIds();
  if (cameraIds.size() < 2) return Eigen::Matrix3f::Zero();
  const util::RigidPose secondFromFirst = util::RigidPose::compose(
      map.camera(cameraIds[1]).pose, map.camera(cameraIds[0]).pose.inverse());
  const double baseline = secondFromFirst.position.norm();
  const float scaledBaseline = static_cast<float>(baseline / depthErrorScale);
  return Eigen::Vector3f(1.0f / pixelSigma, 1.0f / pixelSigma, scaledBaseline / pixelSigma)
      .asDiagonal();
}

Eigen::Matrix<float, 6, 6> vioLinkInformation(const PoseUncertainty& uncertainty,
                                              float positionWeight,
                                              float orientationWeight) {
  const Eigen::Map<const Eigen::Matrix3f> orientationCovariance(uncertainty.data());
  const Eigen::Map<const Eigen::Matrix3f> positionCovariance(uncertainty.data() + 9);
  // The covariance is block-diagonal, and so are its inverse and the inverse's factor: the
  // position block is inverted and factored alone, which gives the values the whole 6x6 matrix
  // gives (every other term of the elimination is an exact zero) at a fraction of the cost.
  const Eigen::Matrix3f positionInformation =
      (positionCovariance / (positionWeight * positionWeight)).partialPivLu().inverse();
  Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Zero();
  weight.topLeftCorner<3, 3>() = positionInformation.llt().matrixU();
  // Only the size of the orientation covariance counts: its shape comes from the odometry's
  // linearisation and does not carry over to the map frame.
  const float orientationVariance =
      orientationCovariance.norm() / (orientationWeight * orientationWeight);
  weight.bottomRightCorner<3, 3>().diagonal().setConstant(std::sqrt(1.0f / orientationVariance));
  return weight;
}

Eigen::Matrix3f covarianceSqrtInformation3(const Eigen::Matrix3f& covariance) {
  const Eigen::Matrix3f information = covariance.inverse();
  return information.llt().matrixU();
}

std::array<Eigen::Vector3f, 2> tangentBasis(const Eigen::Vector3f& direction) {
  const Eigen::Vector3f magnitude = direction.cwiseAbs();
  Eigen::Vector3f axis = Eigen::Vector3f::UnitZ();
  if (magnitude.x() <= magnitude.y() && magnitude.x() <= magnitude.z()) {
    axis = Eigen::Vector3f::UnitX();
  } else if (magnitude.y() <= magnitude.x() && magnitude.y() <= magnitude.z()) {
    axis = Eigen::Vector3f::UnitY();
  }
  Eigen::Vector3f first = direction.cross(axis);
  const float norm = first.norm();
  if (norm > 0.0f) first /= norm;
  return {first, direction.cross(first)};
}

BearingRotation bearingRotation(const Eigen::Vector2d& normalized, float depth) {
  const Eigen::Vector3f bearing =
      Eigen::Vector3f(static_cast<float>(normalized.x()), static_cast<float>(normalized.y()), 1.0f)
          .normalized();
  Eigen::Vector3f axis(-bearing.y(), bearing.x(), 0.0f);
  const float sine = axis.norm();
  if (sine > 0.0f) axis /= sine;
  const float angle = std::asin(std::min(sine, 1.0f));
  BearingRotation result;
  if (std::abs(angle) > kMinBearingAngle) {
    result.rotation = Eigen::AngleAxisf(-angle, axis).toRotationMatrix();
  }
  result.inverseDepth = 1.0f / std::max(depth, kMinDepth);
  return result;
}

}  // namespace slam

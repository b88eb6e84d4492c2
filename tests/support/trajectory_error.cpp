/*
 * Fits a yaw and a translation that carry an estimated path onto the truth, then measures the
 * distance that remains. absoluteTrajectoryError first calls alignYawAndTranslation, whose length
 * check therefore also guards its own indexing and division.
 */
#include "support/trajectory_error.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace support {

namespace {

// The list must not be empty: zero divided by zero would give NaN.
Eigen::Vector3d mean(const std::vector<Eigen::Vector3d>& points) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& point : points) sum += point;
  return sum / static_cast<double>(points.size());
}

}  // namespace

Eigen::Vector3d YawTranslation::apply(const Eigen::Vector3d& point) const {
  const double c = std::cos(yaw);
  const double s = std::sin(yaw);
  return Eigen::Vector3d(c * point.x() - s * point.y(), s * point.x() + c * point.y(), point.z()) +
         translation;
}

// With both sets centred, the yaw maximising Σ gᵢ·R(yaw)eᵢ over the horizontal components is
// atan2(Σ eᵢ × gᵢ, Σ eᵢ · gᵢ); the translation then matches the centroids.
YawTranslation alignYawAndTranslation(const std::vector<Eigen::Vector3d>& estimate,
                                      const std::vector<Eigen::Vector3d>& truth) {
  if (estimate.empty() || estimate.size() != truth.size()) {
    throw std::invalid_argument("alignYawAndTranslation needs equally long, non-empty lists, got " +
                                std::to_string(estimate.size()) + " and " +
                                std::to_string(truth.size()) + " positions");
  }
  const Eigen::Vector3d estimateCentre = mean(estimate);
  const Eigen::Vector3d truthCentre = mean(truth);
  double cross = 0.0;
  double dot = 0.0;
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    const Eigen::Vector3d e = estimate[i] - estimateCentre;
    const Eigen::Vector3d g = truth[i] - truthCentre;
    // Heights are left out since yaw does not change them. For e = (1, 0) and g = (0, 1), cross is
    // 1 and dot is 0, which gives a yaw of π/2. With a single point both sums stay 0 and the yaw
    // is 0.
    cross += e.x() * g.y() - e.y() * g.x();
    dot += e.x() * g.x() + e.y() * g.y();
  }
  YawTranslation alignment;
  alignment.yaw = std::atan2(cross, dot);
  // The yaw has to be set before this line. The translation is still zero while apply runs, so
  // apply returns just the rotated centroid.
  alignment.translation = truthCentre - alignment.apply(estimateCentre);
  return alignment;
}

double absoluteTrajectoryError(const std::vector<Eigen::Vector3d>& estimate,
                               const std::vector<Eigen::Vector3d>& truth) {
  const YawTranslation alignment = alignYawAndTranslation(estimate, truth);
  double sum = 0.0;
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    sum += (alignment.apply(estimate[i]) - truth[i]).squaredNorm();
  }
  return std::sqrt(sum / static_cast<double>(estimate.size()));
}

}  // namespace support

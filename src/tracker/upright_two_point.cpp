#include "tracker/upright_two_point.hpp"

#include <Eigen/QR>

#include <algorithm>
#include <cmath>

// A rotation by θ about the unit axis a maps X to
//   R X = c (X - (a·X) a) + s (a × X) + (a·X) a,   c = cos θ, s = sin θ,
// which is linear in (c, s). R X + t lies on the line of a ray r exactly when it is orthogonal to
// two vectors n that span the plane normal to r:
//   c n·(X - (a·X) a) + s n·(a × X) + n·t = -(a·X)(n·a).
// Two rays give four such rows, A [c s tᵀ]ᵀ = b, in five unknowns. The four normals n (the rows'
// t part, a 4 x 3 block T) are linearly dependent, so a vector w with wᵀT = 0 eliminates t:
//   α c + β s = γ   with   (α, β, γ) = wᵀ [A_c A_s b].
// Together with c² + s² = 1 this gives θ = atan2(β, α) ± acos(γ / √(α² + β²)), and t is the
// least-squares solution of T t = b - A_c c - A_s s, exact without noise.

namespace theia {
namespace {

// Below this (relative to the rows' scale) the eliminated equation fixes no angle.
constexpr double kDegenerate = 1e-12;

// Two unit vectors spanning the plane normal to `ray`.
void normalPlane(const Eigen::Vector3d& ray, Eigen::Vector3d* first, Eigen::Vector3d* second) {
  Eigen::Index smallest;
  ray.cwiseAbs().minCoeff(&smallest);
  *first = ray.cross(Eigen::Vector3d::Unit(smallest)).normalized();
  *second = ray.cross(*first).normalized();
}

}  // namespace

int TwoPointPosePartialRotation(const Eigen::Vector3d& axis,
                                const Eigen::Vector3d& point0,
                                const Eigen::Vector3d& point1,
                                const Eigen::Vector3d& ray0,
                                const Eigen::Vector3d& ray1,
                                Eigen::Quaterniond solutionRotations[2],
                                Eigen::Vector3d solutionTranslations[2]) {
  Eigen::Matrix<double, 4, 2> rotationPart;
  Eigen::Matrix<double, 4, 3> translationPart;
  Eigen::Vector4d rightSide;
  const Eigen::Vector3d* points[2] = {&point0, &point1};
  const Eigen::Vector3d* rays[2] = {&ray0, &ray1};
  for (int i = 0; i < 2; ++i) {
    const Eigen::Vector3d& point = *points[i];
    const double along = axis.dot(point);
    const Eigen::Vector3d across = point - along * axis;
    const Eigen::Vector3d turned = axis.cross(point);
    Eigen::Vector3d normals[2];
    normalPlane(*rays[i], &normals[0], &normals[1]);
    for (int j = 0; j < 2; ++j) {
      const int row = 2 * i + j;
      rotationPart(row, 0) = normals[j].dot(across);
      rotationPart(row, 1) = normals[j].dot(turned);
      translationPart.row(row) = normals[j].transpose();
      rightSide[row] = -along * normals[j].dot(axis);
    }
  }

  // w: the signed 3 x 3 minors of Tᵀ (a generalised cross product of its four columns).
  Eigen::Vector4d eliminator;
  for (int k = 0; k < 4; ++k) {
    Eigen::Matrix3d minor;
    for (int row = 0, m = 0; row < 4; ++row) {
      if (row != k) minor.row(m++) = translationPart.row(row);
    }
    eliminator[k] = ((k % 2 == 0) ? 1.0 : -1.0) * minor.determinant();
  }
  const double alpha = eliminator.dot(rotationPart.col(0));
  const double beta = eliminator.dot(rotationPart.col(1));
  const double gamma = eliminator.dot(rightSide);
  const double radius = std::hypot(alpha, beta);
  const double scale =
      eliminator.norm() * std::max(1.0, rotationPart.cwiseAbs().maxCoeff() + rightSide.norm());
  if (!(radius > kDegenerate * scale)) return 0;
  const double ratio = gamma / radius;
  if (!(std::abs(ratio) <= 1.0)) return 0;

  const double centre = std::atan2(beta, alpha);
  const double offset = std::acos(ratio);
  const int count = offset == 0.0 ? 1 : 2;
  const Eigen::ColPivHouseholderQR<Eigen::Matrix<double, 4, 3>> qr(translationPart);
  for (int k = 0; k < count; ++k) {
    const double angle = k == 0 ? centre + offset : centre - offset;
    const Eigen::Vector2d cs(std::cos(angle), std::sin(angle));
    solutionRotations[k] = Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis));
    solutionTranslations[k] = qr.solve(rightSide - rotationPart * cs);
  }
  return count;
}

}  // namespace theia

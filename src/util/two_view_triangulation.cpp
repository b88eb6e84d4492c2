#include "util/two_view_triangulation.hpp"

#include <Eigen/Geometry>
#include <unsupported/Eigen/AutoDiff>

#include <algorithm>
#include <cmath>

// Geometry, in the code's notation: u0 and u1 are the unit bearings of the two observations, w1 =
// R·u1 the second bearing in first-camera coordinates, m = w1 × u0. The closest points of the rays
// u0·λ0 (from the origin) and t + w1·λ1 (from the second centre) lie at
//   λ0 = |w1 × t| / |m|,   λ1 = |u0 × t| / |m|,
// and the returned point is their midpoint weighted by the depth along the other ray,
//   P = α·(t + λ1·w1) + (1 − α)·λ0·u0,   α = λ0 / (λ0 + λ1),
// which simplifies to α·(t + λ1·(w1 + u0)) because (1 − α)·λ0 = α·λ1.
//
// The derivative with respect to the four observation coordinates is exact: the same code runs on
// forward-mode dual numbers carrying four partial derivatives.

namespace util {
namespace {

// Cameras less than 1 mm apart (squared baseline, m²) give no usable depth.
constexpr double kMinSquaredBaseline = 1e-6;

using Dual = Eigen::AutoDiffScalar<Eigen::Vector4d>;

double valueOf(double x) {
  return x;
}
double valueOf(const Dual& x) {
  return x.value();
}

template <typename T>
using Vector3 = Eigen::Matrix<T, 3, 1>;

template <typename T>
T length(const Vector3<T>& v) {
  using std::sqrt;
  return sqrt(v.squaredNorm());
}

// Steps shared by the plain and the dual evaluation; false on a geometric rejection.
template <typename T>
bool triangulate(const Vector3<T>& ray0,
                 const Vector3<T>& ray1,
                 const Eigen::Matrix3d& rotation,
                 const Eigen::Vector3d& translation,
                 Vector3<T>& inverseDepthPoint) {
  const Vector3<T> t = translation.cast<T>();
  const Vector3<T> u0 = ray0 / length(ray0);
  const Vector3<T> w1 = rotation.cast<T>() * (ray1 / length(ray1));
  const Vector3<T> m = w1.cross(u0);
  const T mLength = length(m);
  if (valueOf(mLength) == 0.0) return false;
  const T w1CrossT = length(Vector3<T>(w1.cross(t)));
  const T u0CrossT = length(Vector3<T>(u0.cross(t)));
  const T lambda0 = w1CrossT / mLength;
  const T lambda1 = u0CrossT / mLength;

  // Of the four sign choices of the two depths, the closest pair of points must be the one with
  // both depths positive.
  const Eigen::Vector3d p0 = (u0 * lambda0).unaryExpr([](const T& x) { return valueOf(x); });
  const Eigen::Vector3d p1 = (t + w1 * lambda1).unaryExpr([](const T& x) { return valueOf(x); });
  const Eigen::Vector3d q1 = (t - w1 * lambda1).unaryExpr([](const T& x) { return valueOf(x); });
  const double d = (p1 - p0).squaredNorm();
  const double alternative =
      std::min({(p1 + p0).squaredNorm(), (q1 - p0).squaredNorm(), (q1 + p0).squaredNorm()});
  if (d > alternative) return false;

  const T alpha = w1CrossT / (w1CrossT + u0CrossT);
  const Vector3<T> point = alpha * (t + lambda1 * (w1 + u0));
  inverseDepthPoint << point.x() / point.z(), point.y() / point.z(), T(1.0) / point.z();
  return true;
}

}  // namespace

bool triangulateTwoView(const Eigen::Vector2d& first,
                        const Eigen::Vector2d& second,
                        const Eigen::Matrix4d& firstFromSecond,
                        Eigen::Vector3d& inverseDepthPoint,
                        Eigen::Matrix3d* covariance,
                        Eigen::Matrix<double, 3, 4>* derivative) {
  const Eigen::Matrix3d rotation = firstFromSecond.topLeftCorner<3, 3>();
  const Eigen::Vector3d translation = firstFromSecond.topRightCorner<3, 1>();
  if (translation.squaredNorm() < kMinSquaredBaseline) return false;

  if (derivative == nullptr && covariance == nullptr) {
    if (!triangulate<double>(
            first.homogeneous(), second.homogeneous(), rotation, translation, inverseDepthPoint)) {
      return false;
    }
    return inverseDepthPoint.allFinite();
  }

  // Seed the four observation coordinates as the independent variables.
  Vector3<Dual> ray0(Dual(first.x(), 4, 0), Dual(first.y(), 4, 1), Dual(1.0));
  Vector3<Dual> ray1(Dual(second.x(), 4, 2), Dual(second.y(), 4, 3), Dual(1.0));
  Vector3<Dual> point;
  if (!triangulate<Dual>(ray0, ray1, rotation, translation, point)) return false;
  Eigen::Matrix<double, 3, 4> jacobian;
  for (int i = 0; i < 3; ++i) {
    inverseDepthPoint(i) = point(i).value();
    jacobian.row(i) = point(i).derivatives().transpose();
  }
  if (derivative != nullptr) *derivative = jacobian;
  if (covariance != nullptr) *covariance = jacobian * jacobian.transpose();
  return inverseDepthPoint.allFinite() && jacobian.allFinite();
}

}  // namespace util

#include "tracker/p3p.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <complex>

// Grunert's solution. With unit rays j_i and unknown distances s_i the camera points are s_i j_i,
// and their mutual distances equal those of the world points:
//   s2² + s3² - 2 s2 s3 cα = a²,  s1² + s3² - 2 s1 s3 cβ = b²,  s1² + s2² - 2 s1 s2 cγ = c²,
// with a = |X2 - X3|, b = |X1 - X3|, c = |X1 - X2|, cα = j2·j3, cβ = j1·j3, cγ = j1·j2.
// Substituting s2 = u s1, s3 = v s1 and eliminating s1 leaves
//   E1: b² (u² + v² - 2 u v cα) - a² (1 + v² - 2 v cβ) = 0,
//   E2: b² (1 + u² - 2 u cγ) - c² (1 + v² - 2 v cβ) = 0.
// E1 - E2 is linear in u, so u = N(v) / D(v) with
//   N(v) = -((b² - a² + c²) v² + 2 (a² - c²) cβ v + c² - a² - b²),  D(v) = 2 b² (cγ - cα v),
// and E2 · D² is a quartic in v:
//   b² (D² + N² - 2 cγ N D) - c² (1 + v² - 2 cβ v) D² = 0.
// A real root v > 0 gives s1² = b² / (1 + v² - 2 v cβ) (the squared length of j1 - v j3) and u
// from the quadratic E2 (the root that fits E1), hence the camera points; Newton steps on the
// three distance equations polish them, and the pose is the rigid map of the world triangle onto
// the camera triangle.

namespace theia {
namespace {

// Roots closer to real than this (relative to their size) count as real: a double root of the
// quartic comes out of the eigenvalue solver as a pair with a tiny imaginary part.
constexpr double kRealRootTolerance = 1e-6;
// Coefficients this small against the largest are dropped before solving, so a quartic that
// degenerates to a cubic is solved as one.
constexpr double kNegligibleCoefficient = 1e-14;
constexpr int kNewtonSteps = 3;
// Sine of the smallest triangle angle accepted: below it three points count as collinear.
constexpr double kCollinear = 1e-9;

// Polynomials in v as coefficients of ascending powers.
template <int A, int B>
Eigen::Matrix<double, A + B - 1, 1> multiply(const Eigen::Matrix<double, A, 1>& p,
                                             const Eigen::Matrix<double, B, 1>& q) {
  Eigen::Matrix<double, A + B - 1, 1> product = Eigen::Matrix<double, A + B - 1, 1>::Zero();
  for (int i = 0; i < A; ++i) {
    for (int j = 0; j < B; ++j) {
      product[i + j] += p[i] * q[j];
    }
  }
  return product;
}

double evaluate(const Eigen::Matrix<double, 5, 1>& p, double v) {
  return (((p[4] * v + p[3]) * v + p[2]) * v + p[1]) * v + p[0];
}

double derivative(const Eigen::Matrix<double, 5, 1>& p, double v) {
  return ((4.0 * p[4] * v + 3.0 * p[3]) * v + 2.0 * p[2]) * v + p[1];
}

// Real roots of a polynomial of degree at most four, from the eigenvalues of its companion
// matrix, polished by Newton steps. Returns their number.
int realRoots(const Eigen::Matrix<double, 5, 1>& p, double roots[4]) {
  const double largest = p.cwiseAbs().maxCoeff();
  if (!(largest > 0.0)) return 0;
  int degree = 4;
  while (degree > 0 && std::abs(p[degree]) <= kNegligibleCoefficient * largest) --degree;
  if (degree == 0) return 0;
  using Companion = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 4, 4>;
  Companion companion = Companion::Zero(degree, degree);
  for (int i = 0; i < degree; ++i) {
    companion(0, i) = -p[degree - 1 - i] / p[degree];
    if (i + 1 < degree) companion(i + 1, i) = 1.0;
  }
  const Eigen::EigenSolver<Companion> solver(companion, false);
  if (solver.info() != Eigen::Success) return 0;
  int count = 0;
  for (int i = 0; i < degree; ++i) {
    const std::complex<double> root = solver.eigenvalues()[i];
    if (std::abs(root.imag()) > kRealRootTolerance * std::max(1.0, std::abs(root.real()))) {
      continue;
    }
    double v = root.real();
    for (int step = 0; step < kNewtonSteps; ++step) {
      const double slope = derivative(p, v);
      if (slope == 0.0) break;
      v -= evaluate(p, v) / slope;
    }
    roots[count++] = v;
  }
  return count;
}

// Orthonormal frame of a triangle: first axis along p0 -> p1, third normal to the triangle.
Eigen::Matrix3d triangleFrame(const Eigen::Vector3d& p0,
                              const Eigen::Vector3d& p1,
                              const Eigen::Vector3d& p2) {
  Eigen::Matrix3d frame;
  frame.col(0) = (p1 - p0).normalized();
  frame.col(2) = frame.col(0).cross(p2 - p0).normalized();
  frame.col(1) = frame.col(2).cross(frame.col(0));
  return frame;
}

// Newton steps on the three distance equations in (s1, s2, s3). The quartic's roots lose
// precision where D(v) nearly vanishes (a near double root); the original system does not.
void refineDistances(double a2,
                     double b2,
                     double c2,
                     double cosAlpha,
                     double cosBeta,
                     double cosGamma,
                     Eigen::Vector3d* distances) {
  Eigen::Vector3d& s = *distances;
  for (int step = 0; step < kNewtonSteps; ++step) {
    const Eigen::Vector3d residual(s[1] * s[1] + s[2] * s[2] - 2.0 * s[1] * s[2] * cosAlpha - a2,
                                   s[0] * s[0] + s[2] * s[2] - 2.0 * s[0] * s[2] * cosBeta - b2,
                                   s[0] * s[0] + s[1] * s[1] - 2.0 * s[0] * s[1] * cosGamma - c2);
    Eigen::Matrix3d jacobian;
    jacobian << 0.0, 2.0 * (s[1] - s[2] * cosAlpha), 2.0 * (s[2] - s[1] * cosAlpha),
        2.0 * (s[0] - s[2] * cosBeta), 0.0, 2.0 * (s[2] - s[0] * cosBeta),
        2.0 * (s[0] - s[1] * cosGamma), 2.0 * (s[1] - s[0] * cosGamma), 0.0;
    const Eigen::Vector3d update = jacobian.partialPivLu().solve(residual);
    if (!update.allFinite()) return;
    s -= update;
  }
}

bool isDegenerate(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2) {
  const Eigen::Vector3d first = p1 - p0;
  const Eigen::Vector3d second = p2 - p0;
  return !(first.cross(second).norm() > kCollinear * first.norm() * second.norm());
}

}  // namespace

bool PoseFromThreePoints(const std::array<Eigen::Vector2d, 3>& featurePoints,
                         const std::array<Eigen::Vector3d, 3>& worldPoints,
                         std::vector<Eigen::Matrix3d>* solutionRotations,
                         std::vector<Eigen::Vector3d>* solutionTranslations) {
  solutionRotations->clear();
  solutionTranslations->clear();
  std::array<Eigen::Vector3d, 3> rays;
  for (int i = 0; i < 3; ++i) {
    rays[i] = featurePoints[i].homogeneous().normalized();
  }
  const double a2 = (worldPoints[1] - worldPoints[2]).squaredNorm();
  const double b2 = (worldPoints[0] - worldPoints[2]).squaredNorm();
  const double c2 = (worldPoints[0] - worldPoints[1]).squaredNorm();
  if (isDegenerate(worldPoints[0], worldPoints[1], worldPoints[2])) return false;
  const double cosAlpha = rays[1].dot(rays[2]);
  const double cosBeta = rays[0].dot(rays[2]);
  const double cosGamma = rays[0].dot(rays[1]);

  const Eigen::Vector3d n(-(c2 - a2 - b2), -2.0 * (a2 - c2) * cosBeta, -(b2 - a2 + c2));
  const Eigen::Vector2d d(2.0 * b2 * cosGamma, -2.0 * b2 * cosAlpha);
  const Eigen::Vector3d distanceTerm(1.0, -2.0 * cosBeta, 1.0);
  const Eigen::Matrix<double, 3, 1> dd = multiply(d, d);
  const Eigen::Matrix<double, 4, 1> nd = multiply(n, d);
  Eigen::Matrix<double, 5, 1> quartic = multiply(n, n);
  quartic.head<3>() += dd;
  quartic.head<4>() -= 2.0 * cosGamma * nd;
  quartic *= b2;
  quartic -= c2 * multiply(distanceTerm, dd);

  double roots[4];
  const int rootCount = realRoots(quartic, roots);
  for (int r = 0; r < rootCount; ++r) {
    const double v = roots[r];
    if (!(v > 0.0)) continue;
    // u from E2, the root that fits E1 better: N / D loses all precision where D vanishes.
    const double distanceRatio = c2 / b2 * (1.0 + v * v - 2.0 * v * cosBeta);
    const double root = std::sqrt(std::max(0.0, cosGamma * cosGamma - 1.0 + distanceRatio));
    double u = cosGamma + root;
    const auto e1 = [&](double candidate) {
      return std::abs(b2 * (candidate * candidate + v * v - 2.0 * candidate * v * cosAlpha) -
                      a2 * (1.0 + v * v - 2.0 * v * cosBeta));
    };
    if (e1(cosGamma - root) < e1(u)) u = cosGamma - root;
    if (!(u > 0.0)) continue;
    const double s1 = std::sqrt(b2 / (1.0 + v * v - 2.0 * v * cosBeta));
    Eigen::Vector3d distances(s1, u * s1, v * s1);
    refineDistances(a2, b2, c2, cosAlpha, cosBeta, cosGamma, &distances);
    if (!(distances.minCoeff() > 0.0)) continue;
    const Eigen::Vector3d p0 = distances[0] * rays[0];
    const Eigen::Vector3d p1 = distances[1] * rays[1];
    const Eigen::Vector3d p2 = distances[2] * rays[2];
    const Eigen::Matrix3d rotation =
        triangleFrame(p0, p1, p2) *
        triangleFrame(worldPoints[0], worldPoints[1], worldPoints[2]).transpose();
    const Eigen::Vector3d translation = p0 - rotation * worldPoints[0];
    if (!rotation.allFinite() || !translation.allFinite()) continue;
    solutionRotations->push_back(rotation);
    solutionTranslations->push_back(translation);
  }
  return !solutionRotations->empty();
}

}  // namespace theia

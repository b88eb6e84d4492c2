// Both minimisers solve for a step x = [w; t] (rotation vector, translation) that moves every
// reading point p to R(w) p + t, and linearise R(w) p = p + w x p.
//
// Point to plane, reference point q with normal n, error e = n.(p - q):
//   e(x) = a.x + e,  a = [p x n; n],  J = sum_i w_i e_i(x)^2,
//   so A x = -sum w e a with A = sum w a a^T.
// Point to point, r = p - q:  r(x) = B x + r,  B = [-[p]x  I],  A = sum w B^T B.
//
// Censi's covariance of the minimiser of J over the measurements z (every p and q, each with
// isotropic noise sigma):  cov(x) = H^-1 (sum_i D_i sigma^2 D_i^T) H^-1, with H = d2J/dx2 = 2A and
// D_i = d2J/dx dz_i:
//   plane:  D_p = 2w (a n^T + e [-[n]x; 0]),       D_q = -2w a n^T
//   point:  D_p = 2w [[p]x - [r]x; I],             D_q = 2w [-[p]x; -I]
// An H that is not invertible leaves directions without information: the covariance is NaN.
#include "slam/registration/error_minimizers.hpp"

#include "slam/registration/modules.hpp"

#include <Eigen/Dense>

#include <limits>

namespace registration {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

// H^-1 M H^-1 sigma^2 with H = 2A, or NaN when A is singular.
template <int N>
Eigen::Matrix<double, N, N> censi(const Eigen::Matrix<double, N, N>& a,
                                  const Eigen::Matrix<double, N, N>& m,
                                  double sigma) {
  const Eigen::FullPivLU<Eigen::Matrix<double, N, N>> lu(2.0 * a);
  if (!lu.isInvertible()) {
    return Eigen::Matrix<double, N, N>::Constant(std::numeric_limits<double>::quiet_NaN());
  }
  const Eigen::Matrix<double, N, N> inverse = lu.inverse();
  return sigma * sigma * inverse * m * inverse;
}

Transform stepTransform(const Eigen::Vector3d& rotation, const Eigen::Vector3d& translation) {
  Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
  const double angle = rotation.norm();
  if (angle > 0.0) {
    step.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, rotation / angle).toRotationMatrix();
  }
  step.topRightCorner<3, 1>() = translation;
  return step.cast<float>();
}

class PointToPlaneMinimizer final : public ErrorMinimizer {
 public:
  explicit PointToPlaneMinimizer(const ParameterReader& reader)
      : force4Dof_(reader.flag("force4DOF")), sigma_(reader.real("sensorStdDev")) {}

  Transform compute(const MatchedPoints& pairs) override {
    if (pairs.referenceNormals.cols() != pairs.reference.cols()) {
      throw std::invalid_argument("PointToPlaneWithCovErrorMinimizer needs reference normals");
    }
    last_ = pairs;
    Matrix6d a = Matrix6d::Zero();
    Vector6d b = Vector6d::Zero();
    for (Eigen::Index i = 0; i < pairs.reading.cols(); ++i) {
      const Eigen::Vector3d p = pairs.reading.col(i).cast<double>();
      const Eigen::Vector3d n = pairs.referenceNormals.col(i).cast<double>();
      const double w = pairs.weights[i];
      const Vector6d row = jacobianRow(p, n);
      const double e = n.dot(p - pairs.reference.col(i).cast<double>());
      a.selfadjointView<Eigen::Upper>().rankUpdate(row, w);
      b -= w * e * row;
    }
    a.triangularView<Eigen::StrictlyLower>() = a.transpose();
    if (force4Dof_) {
      const Eigen::Vector4d x = reduce(a).completeOrthogonalDecomposition().solve(reduce(b));
      return stepTransform(Eigen::Vector3d(0.0, 0.0, x[0]), x.tail<3>());
    }
    const Vector6d x = a.completeOrthogonalDecomposition().solve(b);
    return stepTransform(x.head<3>(), x.tail<3>());
  }

  Eigen::Matrix<float, 6, 6> covariance() const override {
    Matrix6d a = Matrix6d::Zero();
    Matrix6d m = Matrix6d::Zero();
    for (Eigen::Index i = 0; i < last_.reading.cols(); ++i) {
      const Eigen::Vector3d p = last_.reading.col(i).cast<double>();
      const Eigen::Vector3d n = last_.referenceNormals.col(i).cast<double>();
      const double w = last_.weights[i];
      const Vector6d row = jacobianRow(p, n);
      const double e = n.dot(p - last_.reference.col(i).cast<double>());
      Eigen::Matrix<double, 6, 3> dp = row * n.transpose();
      dp.topRows<3>() -= e * skew(n);
      dp *= 2.0 * w;
      a += w * row * row.transpose();
      m += dp * dp.transpose() + 4.0 * w * w * n.squaredNorm() * row * row.transpose();
    }
    if (!force4Dof_) return censi<6>(a, m, sigma_).cast<float>();
    const Eigen::Matrix4d reduced = censi<4>(reduce(a), reduce(m), sigma_);
    Matrix6d full = Matrix6d::Zero();
    full.bottomRightCorner<4, 4>() = reduced;
    return full.cast<float>();
  }

 private:
  static Vector6d jacobianRow(const Eigen::Vector3d& p, const Eigen::Vector3d& n) {
    Vector6d row;
    row << p.cross(n), n;
    return row;
  }

  // Keeps yaw and translation (indices 2 to 5).
  static Eigen::Matrix4d reduce(const Matrix6d& m) { return m.bottomRightCorner<4, 4>(); }
  static Eigen::Vector4d reduce(const Vector6d& v) { return v.tail<4>(); }

  const bool force4Dof_;
  const double sigma_;
  MatchedPoints last_;
};

class PointToPointMinimizer final : public ErrorMinimizer {
 public:
  explicit PointToPointMinimizer(const ParameterReader& reader)
      : sigma_(reader.real("sensorStdDev")) {}

  Transform compute(const MatchedPoints& pairs) override {
    last_ = pairs;
    const Eigen::Matrix3Xd p = pairs.reading.cast<double>();
    const Eigen::Matrix3Xd q = pairs.reference.cast<double>();
    const Eigen::VectorXd w = pairs.weights.cast<double>();
    const double total = w.sum();
    if (!(total > 0.0)) return Transform::Identity();
    const Eigen::Vector3d meanP = p * w / total;
    const Eigen::Vector3d meanQ = q * w / total;
    const Eigen::Matrix3d cross =
        (p.colwise() - meanP) * w.asDiagonal() * (q.colwise() - meanQ).transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d correction = Eigen::Matrix3d::Identity();
    correction(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
    const Eigen::Matrix3d rotation = svd.matrixV() * correction * svd.matrixU().transpose();
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    step.topLeftCorner<3, 3>() = rotation;
    step.topRightCorner<3, 1>() = meanQ - rotation * meanP;
    return step.cast<float>();
  }

  Eigen::Matrix<float, 6, 6> covariance() const override {
    Matrix6d a = Matrix6d::Zero();
    Matrix6d m = Matrix6d::Zero();
    for (Eigen::Index i = 0; i < last_.reading.cols(); ++i) {
      const Eigen::Vector3d p = last_.reading.col(i).cast<double>();
      const Eigen::Vector3d r = p - last_.reference.col(i).cast<double>();
      const double w = last_.weights[i];
      Eigen::Matrix<double, 3, 6> b;
      b << -skew(p), Eigen::Matrix3d::Identity();
      Eigen::Matrix<double, 6, 3> dp;
      dp << skew(p) - skew(r), Eigen::Matrix3d::Identity();
      Eigen::Matrix<double, 6, 3> dq;
      dq << -skew(p), -Eigen::Matrix3d::Identity();
      a += w * b.transpose() * b;
      m += 4.0 * w * w * (dp * dp.transpose() + dq * dq.transpose());
    }
    return censi<6>(a, m, sigma_).cast<float>();
  }

 private:
  const double sigma_;
  MatchedPoints last_;
};

}  // namespace

std::unique_ptr<ErrorMinimizer> buildPointToPlaneWithCovErrorMinimizer(
    const ModuleParameters& parameters) {
  return std::make_unique<PointToPlaneMinimizer>(
      ParameterReader("PointToPlaneWithCovErrorMinimizer",
                      parameters,
                      {{"force4DOF", "0"}, {"sensorStdDev", "0.01"}}));
}

std::unique_ptr<ErrorMinimizer> buildPointToPointWithCovErrorMinimizer(
    const ModuleParameters& parameters) {
  return std::make_unique<PointToPointMinimizer>(
      ParameterReader("PointToPointWithCovErrorMinimizer", parameters, {{"sensorStdDev", "0.01"}}));
}

}  // namespace registration

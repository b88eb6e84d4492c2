// Jacobians (V the three vector rows of a 4×4 multiplication matrix):
//   pose prior: e_p = R(q̄)ᵀ·(p − p̄), e = q̄* ⊗ q = L(q̄*)·q, so ∂/∂p = L·[R(q̄)ᵀ; 0] and
//     ∂/∂q = L·[0; 2·V·L(q̄*)], both constant;
//   absolute position: ∂/∂p = S, ∂/∂q_k = S·(∂R/∂q_k)·a;
//   gravity: ∂u/∂q_k = (∂R/∂q_k)ᵀ·v, so ∂/∂q_k = W·[b₁ᵀ; b₂ᵀ]·(∂R/∂q_k)ᵀ·v;
//   gauge fix: ∂/∂q_k = ω·rᵀ·(∂R/∂q_k)·a.
#include "slam/optimizer/prior_residuals.hpp"

#include "slam/optimizer/quaternion_algebra.hpp"
#include "slam/optimizer/residual_output.hpp"
#include "slam/optimizer/switchable_term.hpp"

#include <ceres/sized_cost_function.h>

namespace slam::optimization {

namespace {

using Matrix6f = Eigen::Matrix<float, 6, 6>;

// The plain pose prior's residual (accumulated in double) and its constant Jacobians.
class PosePrior {
 public:
  // Both Jacobians are built here once, since the residual is linear in p and in the four stored
  // coefficients of q. They use the single-precision argument, not the widened member.
  // orientation_ must stay declared before rotationTransposed_, and both before the Jacobians,
  // because members are initialised in declaration order.
  PosePrior(const util::RigidPose& prior, const Matrix6f& sqrtInformation)
      : position_(prior.position),
        orientation_(prior.orientation.coeffs().cast<float>()),
        rotationTransposed_(rotationMatrix(orientation_).transpose()),
        sqrtInformation_(sqrtInformation.cast<double>()),
        positionJacobian_(sqrtInformation.leftCols<3>() * rotationTransposed_),
        orientationJacobian_(sqrtInformation.rightCols<3>() *
                             (2.0f * leftMultiplication(conjugate(orientation_)).topRows<3>())) {}

  // Reads three doubles of position and four of orientation, stored x, y, z, w.
  Eigen::Matrix<double, 6, 1> residual(const double* position, const double* orientation) const {
    // The subtraction runs in double and only the small difference is narrowed, so a pose far from
    // the origin loses no precision to its large coordinates.
    const Eigen::Vector3f difference =
        (Eigen::Map<const Eigen::Vector3d>(position) - position_).cast<float>();
    const Eigen::Vector4f q = Eigen::Map<const Eigen::Vector4d>(orientation).cast<float>();
    Eigen::Matrix<float, 6, 1> e;
    // With an identity prior and q a quarter turn about z, (0, 0, 0.7071, 0.7071), the rotation
    // part is (0, 0, 1.4142): twice the sine of the half angle, close to the angle itself only for
    // small errors.
    e << rotationTransposed_ * difference, 2.0f * vec(multiply(conjugate(orientation_), q));
    return sqrtInformation_ * e.cast<double>();
  }

  // Independent of the current state, so the error terms may read these without calling residual
  // first.
  const Eigen::Matrix<float, 6, 3>& positionJacobian() const { return positionJacobian_; }
  const Eigen::Matrix<float, 6, 4>& orientationJacobian() const { return orientationJacobian_; }

 private:
  // Kept in double for the subtraction in residual; the orientation, whose coefficients stay
  // within ±1, is held in single precision.
  Eigen::Vector3d position_;
  Eigen::Vector4f orientation_;
  Eigen::Matrix3f rotationTransposed_;
  Eigen::Matrix<double, 6, 6> sqrtInformation_;  // widened exactly
  Eigen::Matrix<float, 6, 3> positionJacobian_;
  Eigen::Matrix<float, 6, 4> orientationJacobian_;
};

// The Jacobians are copied from the stored ones, so an evaluation costs little more than the
// residual.
class PosePriorErrorTerm final : public ceres::SizedCostFunction<6, 3, 4> {
 public:
  PosePriorErrorTerm(const util::RigidPose& prior, const Matrix6f& sqrtInformation)
      : prior_(prior, sqrtInformation) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    writeBlock(residuals, prior_.residual(parameters[0], parameters[1]));
    if (!jacobians) return true;
    if (jacobians[0]) writeBlock(jacobians[0], prior_.positionJacobian());
    if (jacobians[1]) writeBlock(jacobians[1], prior_.orientationJacobian());
    return true;
  }

 private:
  PosePrior prior_;
};

// Same pose prior with a seventh residual for the switch, which is block 2 here because there is
// only one pose.
class PosePriorRobustErrorTerm final : public ceres::SizedCostFunction<7, 3, 4, 1> {
 public:
  PosePriorRobustErrorTerm(const util::RigidPose& prior,
                           const Matrix6f& sqrtInformation,
                           float switchPriorCovariance)
      : prior_(prior, sqrtInformation), switchWeight_(switchPriorWeight(switchPriorCovariance)) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    const float s = static_cast<float>(parameters[2][0]);
    // The array itself may be null, so it is tested before its entry for the switch is taken; that
    // entry may be null as well.
    writeSwitchedResiduals(prior_.residual(parameters[0], parameters[1]),
                           s,
                           switchWeight_,
                           residuals,
                           jacobians ? jacobians[2] : nullptr);
    if (!jacobians) return true;
    // The prior's Jacobians are constant, but these blocks also depend on the switch and are
    // therefore written anew with the current s.
    if (jacobians[0]) writeSwitchedJacobian<3>(prior_.positionJacobian(), s, jacobians[0]);
    if (jacobians[1]) writeSwitchedJacobian<4>(prior_.orientationJacobian(), s, jacobians[1]);
    return true;
  }

 private:
  PosePrior prior_;
  float switchWeight_;
};

// Ties a body-fixed point, displaced from the body origin by `offset`, to a world position, so the
// error depends on the orientation as well as the position.
class AbsolutePositionPriorErrorTerm final : public ceres::SizedCostFunction<3, 3, 4> {
 public:
  AbsolutePositionPriorErrorTerm(const Eigen::Vector3d& priorPosition,
                                 const Eigen::Vector3f& offset,
                                 const Eigen::Matrix3f& sqrtInformation)
      : priorPosition_(priorPosition), offset_(offset), sqrtInformation_(sqrtInformation) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    const Eigen::Vector4f q = Eigen::Map<const Eigen::Vector4d>(parameters[1]).cast<float>();
    // Only the rotated offset is computed in single precision; it is widened before the sum so
    // that large world coordinates cancel in double. With q the identity, p = (10, 0, 0), offset
    // (0, 0, 2) and prior (10, 0, 1.5) the difference is (0, 0, 0.5).
    const Eigen::Vector3f difference = (Eigen::Map<const Eigen::Vector3d>(parameters[0]) +
                                        rotate(q, offset_).cast<double>() - priorPosition_)
                                           .cast<float>();
    writeBlock(residuals, sqrtInformation_.cast<double>() * difference.cast<double>());
    if (!jacobians) return true;
    // The position enters the error unrotated, so its derivative is the weight alone.
    if (jacobians[0]) writeBlock(jacobians[0], sqrtInformation_);
    if (jacobians[1]) {
      // Proportional to the offset: with a zero offset this block is zero and the term constrains
      // the position alone.
      writeBlock(jacobians[1], sqrtInformation_ * RotationDerivatives<float>(q).times(offset_));
    }
    return true;
  }

 private:
  Eigen::Vector3d priorPosition_;
  Eigen::Vector3f offset_;
  Eigen::Matrix3f sqrtInformation_;
};

class GravityDirectionErrorTerm final : public ceres::SizedCostFunction<2, 4> {
 public:
  // The basis vectors are in body axes while the reference is a world direction; Evaluate brings
  // the reference into the body before projecting it.
  GravityDirectionErrorTerm(const std::array<Eigen::Vector3f, 2>& basis,
                            const Eigen::Vector3f& reference,
                            const Eigen::Matrix2f& sqrtInformation)
      : reference_(reference), sqrtInformation_(sqrtInformation) {
    // Stacked as rows, so that one product yields both projections.
    basis_ << basis[0].transpose(), basis[1].transpose();
  }

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    const Eigen::Vector4f q = Eigen::Map<const Eigen::Vector4d>(parameters[0]).cast<float>();
    // With reference ẑ and basis x̂, ŷ, a roll of 0.1 rad about x from the identity gives (0, sin
    // 0.1) ≈ (0, 0.0998). The component of u along the basis normal is dropped, so u and −u along
    // that normal both give zero.
    const Eigen::Vector2f projected = basis_ * rotateInverse(q, reference_);
    writeBlock(residuals, sqrtInformation_.cast<double>() * projected.cast<double>());
    // There is a single parameter block, so a missing array and a missing entry both end the work
    // here.
    if (!jacobians || !jacobians[0]) return true;
    // The sizes chain as 2×2 · 2×3 · 3×4, giving two rows by the four stored quaternion
    // coefficients.
    writeBlock(
        jacobians[0],
        sqrtInformation_ * basis_ * RotationDerivatives<float>(q).transposedTimes(reference_));
    return true;
  }

 private:
  Eigen::Vector3f reference_;
  Eigen::Matrix<float, 2, 3> basis_;  // rows b₁ᵀ, b₂ᵀ
  Eigen::Matrix2f sqrtInformation_;
};

class GaugeFixTerm final : public ceres::SizedCostFunction<1, 4> {
 public:
  // Widening to double is exact, so the term evaluates the same direction, reference and weight it
  // was handed.
  GaugeFixTerm(const Eigen::Vector3f& direction, const Eigen::Vector3f& reference, float weight)
      : direction_(direction.cast<double>()),
        reference_(reference.cast<double>()),
        weight_(weight) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    const Eigen::Vector4d q = Eigen::Map<const Eigen::Vector4d>(parameters[0]);
    // For q₀ the identity, direction x̂, reference ŷ and a weight of 5, a turn of 0.1 rad about z
    // gives 5·sin 0.1 ≈ 0.499. The value falls back to zero at half a turn, so the term holds the
    // heading near q₀ and does not tell it from the opposite one.
    residuals[0] = weight_ * reference_.dot(rotate(q, direction_));
    if (!jacobians || !jacobians[0]) return true;
    // A 1×3 row times the 3×4 derivative of R(q)·direction, giving one value for each stored
    // quaternion coefficient.
    writeBlock(jacobians[0],
               weight_ * reference_.transpose() * RotationDerivatives<double>(q).times(direction_));
    return true;
  }

 private:
  // In body axes, while reference_ is in world axes; swapping them would give a different
  // residual.
  Eigen::Vector3d direction_;
  Eigen::Vector3d reference_;
  double weight_;
};

}  // namespace

std::unique_ptr<ceres::CostFunction> createPosePriorErrorTerm(const util::RigidPose& prior,
                                                              const Matrix6f& sqrtInformation) {
  return std::make_unique<PosePriorErrorTerm>(prior, sqrtInformation);
}

// As with the pose-graph link, the covariance is turned into a weight at construction and must be
// positive.
std::unique_ptr<ceres::CostFunction> createPosePriorRobustErrorTerm(const util::RigidPose& prior,
                                                                    const Matrix6f& sqrtInformation,
                                                                    float switchPriorCovariance) {
  return std::make_unique<PosePriorRobustErrorTerm>(prior, sqrtInformation, switchPriorCovariance);
}

std::unique_ptr<ceres::CostFunction> createAbsolutePositionPriorErrorTerm(
    const Eigen::Vector3d& priorPosition,
    const Eigen::Vector3f& offset,
    const Eigen::Matrix3f& sqrtInformation) {
  return std::make_unique<AbsolutePositionPriorErrorTerm>(priorPosition, offset, sqrtInformation);
}

// The basis is not checked or normalised: vectors that are not of unit length scale the residual
// in addition to the weight.
std::unique_ptr<ceres::CostFunction> createGravityDirectionErrorTerm(
    const std::array<Eigen::Vector3f, 2>& basis,
    const Eigen::Vector3f& reference,
    const Eigen::Matrix2f& sqrtInformation) {
  return std::make_unique<GravityDirectionErrorTerm>(basis, reference, sqrtInformation);
}

// The weight multiplies the residual, so doubling it quadruples the cost of the same turn.
std::unique_ptr<ceres::CostFunction> createGaugeDirectionFixTerm(const Eigen::Vector3f& direction,
                                                                 const Eigen::Vector3f& reference,
                                                                 float weight) {
  return std::make_unique<GaugeFixTerm>(direction, reference, weight);
}

}  // namespace slam::optimization

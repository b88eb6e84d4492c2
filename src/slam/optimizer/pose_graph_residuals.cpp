// Jacobians, with Δ = t₁ − t₂, e_p = R_mᵀ·(R(q₂)ᵀ·Δ − t_m) and e = q_m* ⊗ q₂* ⊗ q₁, e_θ = 2·vec(e):
//   ∂e_p/∂t₁ = R_mᵀ·R(q₂)ᵀ = −∂e_p/∂t₂,   ∂e_p/∂q₂,k = R_mᵀ·(∂R(q₂)/∂q₂,k)ᵀ·Δ;
//   e = L(q_m* ⊗ q₂*)·q₁                  → ∂e_θ/∂q₁ = 2·V·L(q_m* ⊗ q₂*);
//   e = L(q_m*)·R̃(q₁)·q₂* = L(q_m*)·R̃(q₁)·C·q₂ → ∂e_θ/∂q₂ = 2·V·L(q_m*)·R̃(q₁)·C;
// V the three vector rows, C = diag(−1, −1, −1, 1); every block is then multiplied by S.
#include "slam/optimizer/pose_graph_residuals.hpp"

#include "slam/optimizer/quaternion_algebra.hpp"
#include "slam/optimizer/residual_output.hpp"
#include "slam/optimizer/switchable_term.hpp"

#include <ceres/sized_cost_function.h>

namespace slam::optimization {

namespace {

using Matrix6f = Eigen::Matrix<float, 6, 6>;
using Vector6f = Eigen::Matrix<float, 6, 1>;

// The measurement in single precision, with R_mᵀ and L(q_m*) precomputed.
struct Measurement {
  // Members are initialised in declaration order, and both precomputed matrices read the member
  // `orientation`, so it must stay declared before them.
  explicit Measurement(const util::RigidPose& relativePose)
      : position(relativePose.position.cast<float>()),
        orientation(relativePose.orientation.coeffs().cast<float>()),
        rotationTransposed(rotationMatrix(orientation).transpose()),
        conjugateLeft(leftMultiplication(conjugate(orientation))) {}

  Eigen::Vector3f position;
  Eigen::Vector4f orientation;
  Eigen::Matrix3f rotationTransposed;
  Eigen::Matrix4f conjugateLeft;
};

// The plain term's residual and the Jacobians of the pose blocks that `jacobians` asks for
// (position 2 is the negative of position 1).
struct Evaluation {
  // The residual is filled on each call, the Jacobians only on request; an unrequested one stays
  // uninitialised, so read it only under the same pointer test. position1 is filled when either
  // position block is wanted.
  Vector6f residual;
  Eigen::Matrix<float, 6, 3> position1;
  Eigen::Matrix<float, 6, 4> orientation1;
  Eigen::Matrix<float, 6, 4> orientation2;
};

void evaluatePoseGraph(const Measurement& m,
                       const Matrix6f& s,
                       double const* const* parameters,
                       double** jacobians,
                       Evaluation& out) {
  // Ceres passes a null array when it needs no Jacobians and a null entry for a block it holds
  // constant, so both levels are tested.
  const bool wantPositions = jacobians && (jacobians[0] || jacobians[2]);
  const bool wantOrientation1 = jacobians && jacobians[1];
  const bool wantOrientation2 = jacobians && jacobians[3];
  // Subtracting in double keeps small offsets far from the origin: 100000.01 − 100000 is 0.01
  // here, but casting first would give about 0.0078, the spacing of floats at that size.
  const Eigen::Vector3f difference = (Eigen::Map<const Eigen::Vector3d>(parameters[0]) -
                                      Eigen::Map<const Eigen::Vector3d>(parameters[2]))
                                         .cast<float>();
  const Eigen::Vector4f q1 = Eigen::Map<const Eigen::Vector4d>(parameters[1]).cast<float>();
  const Eigen::Vector4f q2 = Eigen::Map<const Eigen::Vector4d>(parameters[3]).cast<float>();
  // t_m is subtracted in the frame of key frame 2, and the result is then turned into the
  // measurement's frame, so the position rows of S weigh errors along the axes of q_m.
  const Eigen::Vector3f positionError =
      m.rotationTransposed * (rotateInverse(q2, difference) - m.position);
  const Eigen::Vector4f measuredFromSecond = m.conjugateLeft * conjugate(q2);  // q_m* ⊗ q₂*
  // When the poses agree with the measurement this is the identity and its vector part vanishes.
  // An error of 0.1 rad about z gives 2·sin(0.05) ≈ 0.09996 in the third rotation row; negating q₁
  // flips the sign of all three.
  const Eigen::Vector4f error = multiply(measuredFromSecond, q1);
  Vector6f e;
  e << positionError, 2.0f * vec(error);
  out.residual = s * e;

  // S may couple position and rotation, so each Jacobian takes three full columns of it, six rows
  // high, rather than a 3×3 diagonal block. The column order must match the order in which e is
  // stacked.
  const auto byPosition = s.leftCols<3>();
  const auto byOrientation = s.rightCols<3>();
  // Filled by one of the two branches below whenever wantPositions holds, the only case in which
  // it is read.
  Eigen::Matrix3f rotation2;
  if (wantOrientation2) {
    // The derivative helper also yields R(q₂), which the position Jacobian reuses instead of
    // computing the matrix again.
    const RotationDerivatives<float> derivatives(q2);
    rotation2 = derivatives.rotation;
    const Eigen::Matrix<float, 3, 4> positionRows =
        m.rotationTransposed * derivatives.transposedTimes(difference);
    // q₂ enters the rotation error through its conjugate, hence the conjugating form of the right
    // multiplication. The four columns are the derivatives by the stored coefficients x, y, z, w,
    // not by tangent coordinates.
    const Eigen::Matrix<float, 3, 4> orientationRows =
        2.0f * m.conjugateLeft.topRows<3>() * conjugateRightMultiplication(q1);
    out.orientation2 = byPosition * positionRows + byOrientation * orientationRows;
  } else if (wantPositions) {
    rotation2 = rotationMatrix(q2);
  }
  if (wantPositions) {
    out.position1 = byPosition * (m.rotationTransposed * rotation2.transpose());
  }
  if (wantOrientation1) {
    out.orientation1 = byOrientation * (2.0f * leftMultiplication(measuredFromSecond).topRows<3>());
  }
}

// Six residuals on blocks of 3, 4, 3 and 4 doubles; these sizes fix the indices 0 to 3 used by
// evaluatePoseGraph and must match the order in which the blocks are added to the problem.
class PoseGraph3dErrorTerm final : public ceres::SizedCostFunction<6, 3, 4, 3, 4> {
 public:
  PoseGraph3dErrorTerm(const util::RigidPose& relativePose, const Matrix6f& sqrtInformation)
      : measurement_(relativePose), sqrtInformation_(sqrtInformation) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    Evaluation e;
    evaluatePoseGraph(measurement_, sqrtInformation_, parameters, jacobians, e);
    writeBlock(residuals, e.residual);
    if (!jacobians) return true;
    if (jacobians[0]) writeBlock(jacobians[0], e.position1);
    if (jacobians[1]) writeBlock(jacobians[1], e.orientation1);
    // t₁ and t₂ enter only through their difference, so one matrix with its sign turned serves
    // both.
    if (jacobians[2]) writeBlock(jacobians[2], -e.position1);
    if (jacobians[3]) writeBlock(jacobians[3], e.orientation2);
    return true;
  }

 private:
  Measurement measurement_;
  Matrix6f sqrtInformation_;
};

class PoseGraph3dRobustErrorTerm final : public ceres::SizedCostFunction<7, 3, 4, 3, 4, 1> {
 public:
  // The prior weight is computed once here, as the covariance does not change between evaluations;
  // a covariance of 0.25 gives a weight of 2, so the covariance must be positive.
  PoseGraph3dRobustErrorTerm(const util::RigidPose& relativePose,
                             const Matrix6f& sqrtInformation,
                             float switchPriorCovariance)
      : measurement_(relativePose),
        sqrtInformation_(sqrtInformation),
        switchWeight_(switchPriorWeight(switchPriorCovariance)) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    // Block 4 is the switch; the four pose blocks keep the indices of the plain term, which lets
    // both terms share evaluatePoseGraph.
    const float s = static_cast<float>(parameters[4][0]);
    Evaluation e;
    evaluatePoseGraph(measurement_, sqrtInformation_, parameters, jacobians, e);
    // Takes the residual before switching, together with the switch's own Jacobian pointer, so
    // block 4 is dealt with here and not among the pose blocks below.
    writeSwitchedResiduals(
        e.residual.cast<double>(), s, switchWeight_, residuals, jacobians ? jacobians[4] : nullptr);
    if (!jacobians) return true;
    if (jacobians[0]) writeSwitchedJacobian<3>(e.position1, s, jacobians[0]);
    if (jacobians[1]) writeSwitchedJacobian<4>(e.orientation1, s, jacobians[1]);
    if (jacobians[2]) writeSwitchedJacobian<3>(-e.position1, s, jacobians[2]);
    if (jacobians[3]) writeSwitchedJacobian<4>(e.orientation2, s, jacobians[3]);
    return true;
  }

 private:
  Measurement measurement_;
  Matrix6f sqrtInformation_;
  float switchWeight_;
};

}  // namespace

// The measurement and S are copied into the term, so the arguments need not outlive this call.
std::unique_ptr<ceres::CostFunction> createPoseGraph3dErrorTerm(
    const util::RigidPose& relativePose, const Eigen::Matrix<float, 6, 6>& sqrtInformation) {
  return std::make_unique<PoseGraph3dErrorTerm>(relativePose, sqrtInformation);
}

std::unique_ptr<ceres::CostFunction> createPoseGraph3dRobustErrorTerm(
    const util::RigidPose& relativePose,
    const Eigen::Matrix<float, 6, 6>& sqrtInformation,
    float switchPriorCovariance) {
  return std::make_unique<PoseGraph3dRobustErrorTerm>(
      relativePose, sqrtInformation, switchPriorCovariance);
}

}  // namespace slam::optimization

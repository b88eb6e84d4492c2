// Each factor's δ is a list of segments; J_B = A·∂δ/∂B is accumulated segment by segment from the
// columns of A that the segment occupies, so only non-zero derivative blocks are multiplied.
// Derivatives (D the derivative of Log at its argument, C = diag(−1, −1, −1, 1)):
//   ρ(q, q̄) = ½·Log(q̄* ⊗ q):        ∂/∂q = ½·D·L(q̄*)
//   ρ_Δ = ½·Log(ΔR̄* ⊗ q_i* ⊗ q_j):   ∂/∂q_i = ½·D·L(ΔR̄*)·R̃(q_j)·C, ∂/∂q_j = ½·D·L(ΔR̄*)·L(q_i*)
//   γ = (R(q_i)ᵀ·(0, 0, −1))_xy:      ∂/∂q_i,k = ((∂R/∂q_i,k)ᵀ·(0, 0, −1))_xy
//   R(q_i)ᵀ·u:                        ∂/∂q_i,k = (∂R/∂q_i,k)ᵀ·u, and R(q_i)ᵀ·∂u/∂B for blocks in u
//   p_j − p_i − dt·v_i, v_j − v_i and the blocks entering δ directly: ±I (−dt·I for v_i).
#include "slam/optimizer/linearised_imu_factors.hpp"

#include "slam/optimizer/quaternion_algebra.hpp"

#include <ceres/sized_cost_function.h>

#include <array>

namespace slam::optimization {

namespace {

// Each value names one piece of the error vector δ. A new value needs a case in both switches of
// evaluateLinearised, one for its value and one for its derivatives, and an entry in rowsOf if it
// does not have three rows.
enum class Segment {
  kPositionI,
  kPositionJ,
  kVelocityI,
  kVelocityJ,
  kGyroBiasI,
  kGyroBiasJ,
  kAccBiasI,
  kAccBiasJ,
  kOrientationI,        // ρ(q_i, q̄_i)
  kOrientationJ,        // ρ(q_j, q̄_j)
  kDeltaOrientation,    // ρ_Δ
  kGravity,             // γ, two rows
  kWorldPositionStep,   // p_j − p_i − dt·v_i
  kWorldVelocityStep,   // v_j − v_i
  kBodyPositionStep,    // R(q_i)ᵀ·(p_j − p_i − dt·v_i)
  kBodyPositionChange,  // R(q_i)ᵀ·(p_j − p_i)
  kBodyVelocityChange,  // R(q_i)ᵀ·(v_j − v_i)
  kBodyVelocity,        // R(q_i)ᵀ·v_i
};

// These row counts also advance the offset into the columns of A, so a wrong count would shift
// every later segment.
constexpr int rowsOf(Segment segment) {
  return segment == Segment::kGravity ? 2 : 3;
}

template <size_t N>
constexpr int totalRows(const std::array<Segment, N>& segments) {
  // For the recovered factor this gives 2 + 7·3 = 23, and for the full linear factor 10·3 = 30.
  // Being constexpr, the sum can be checked against the record's matrix at compile time.
  int rows = 0;
  for (Segment segment : segments) rows += rowsOf(segment);
  return rows;
}

// Parameter blocks, and the columns of a speed-and-biases block.
enum Block {
  // The order must match kBlockSizes and the size list in the LinearisedImuTerm base class, since
  // these values index the pointer arrays that Ceres passes.
  kPositionIBlock,
  kOrientationIBlock,
  kStateIBlock,
  kPositionJBlock,
  kOrientationJBlock,
  kStateJBlock
};
// These sizes also serve as the row length of the row-major Jacobian maps, so a wrong entry would
// misplace values rather than just drop columns.
constexpr std::array<int, 6> kBlockSizes = {3, 4, 9, 3, 4, 9};
constexpr int kVelocityColumn = 0;
constexpr int kGyroBiasColumn = 3;
constexpr int kAccBiasColumn = 6;

// The record's constants that δ reads, identity where the kind has none.
struct References {
  // Coefficients are stored x, y, z, w, so the trailing 1 makes this the identity rotation.
  Eigen::Vector4d orientationI = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
  Eigen::Vector4d orientationJ = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
  Eigen::Vector4d delta = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
  // Stays zero for kinds without a step segment; the position step is still computed for them, but
  // no segment of theirs reads it.
  double dt = 0.0;
};

// Only the specialisations below are defined, so using a record type without a layout fails to
// compile.
template <typename Factor>
struct Layout;

template <>
struct Layout<nextGen::NormalizedLinearImuFactor> {
  // The order here is the column order of the record's linear map: orientation i takes columns 0
  // to 2, the gyroscope bias of i takes 3 to 5, and the world velocity step ends at column 23.
  // Swapping two segments of equal size still compiles but pairs columns with the wrong errors.
  static constexpr std::array<Segment, 8> kSegments = {Segment::kOrientationI,
                                                       Segment::kGyroBiasI,
                                                       Segment::kAccBiasI,
                                                       Segment::kOrientationJ,
                                                       Segment::kGyroBiasJ,
                                                       Segment::kAccBiasJ,
                                                       Segment::kWorldPositionStep,
                                                       Segment::kWorldVelocityStep};
  static References references(const nextGen::NormalizedLinearImuFactor& f) {
    References r;
    r.orientationI = f.referenceOrientation1.coeffs();
    r.orientationJ = f.referenceOrientation2.coeffs();
    r.dt = f.dt;
    return r;
  }
};

template <>
struct Layout<nextGen::FullLinearImuFactor> {
  // Positions and velocities enter directly rather than as differences between the states, so this
  // layout needs no dt and its references leave it at zero.
  static constexpr std::array<Segment, 10> kSegments = {Segment::kPositionI,
                                                        Segment::kOrientationI,
                                                        Segment::kVelocityI,
                                                        Segment::kGyroBiasI,
                                                        Segment::kAccBiasI,
                                                        Segment::kPositionJ,
                                                        Segment::kOrientationJ,
                                                        Segment::kVelocityJ,
                                                        Segment::kGyroBiasJ,
                                                        Segment::kAccBiasJ};
  static References references(const nextGen::FullLinearImuFactor& f) {
    References r;
    r.orientationI = f.referenceOrientation1.coeffs();
    r.orientationJ = f.referenceOrientation2.coeffs();
    return r;
  }
};

template <>
struct Layout<nextGen::NonLinearRecoveredImuFactor> {
  // Gravity has two rows, so the following segments start at columns 2, 5, 8, 11, 14, 17 and 20,
  // not at multiples of three.
  static constexpr std::array<Segment, 8> kSegments = {Segment::kGravity,
                                                       Segment::kDeltaOrientation,
                                                       Segment::kBodyPositionStep,
                                                       Segment::kBodyVelocityChange,
                                                       Segment::kGyroBiasI,
                                                       Segment::kAccBiasI,
                                                       Segment::kGyroBiasJ,
                                                       Segment::kAccBiasJ};
  static References references(const nextGen::NonLinearRecoveredImuFactor& f) {
    References r;
    r.delta = f.deltaOrientation.coeffs();
    r.dt = f.dt;
    return r;
  }
};

template <>
struct Layout<nextGen::VioFactor> {
  // The position change leaves out the dt·v_i term, and the body-frame velocity of state i is a
  // segment of its own instead. That makes 2 + 8·3 = 26 errors.
  static constexpr std::array<Segment, 9> kSegments = {Segment::kGravity,
                                                       Segment::kBodyPositionChange,
                                                       Segment::kBodyVelocityChange,
                                                       Segment::kBodyVelocity,
                                                       Segment::kDeltaOrientation,
                                                       Segment::kGyroBiasI,
                                                       Segment::kAccBiasI,
                                                       Segment::kGyroBiasJ,
                                                       Segment::kAccBiasJ};
  static References references(const nextGen::VioFactor& f) {
    References r;
    r.delta = f.deltaOrientation.coeffs();
    return r;
  }
};

// The two states as read from the parameter blocks.
struct States {
  // The vector members are views into the parameter memory and hold only during the evaluation;
  // the two orientations are copied. Velocity and biases are three-element slices of the
  // nine-element state block.
  explicit States(double const* const* parameters)
      : positionI(parameters[kPositionIBlock]),
        orientationI(parameters[kOrientationIBlock]),
        velocityI(parameters[kStateIBlock] + kVelocityColumn),
        gyroBiasI(parameters[kStateIBlock] + kGyroBiasColumn),
        accBiasI(parameters[kStateIBlock] + kAccBiasColumn),
        positionJ(parameters[kPositionJBlock]),
        orientationJ(parameters[kOrientationJBlock]),
        velocityJ(parameters[kStateJBlock] + kVelocityColumn),
        gyroBiasJ(parameters[kStateJBlock] + kGyroBiasColumn),
        accBiasJ(parameters[kStateJBlock] + kAccBiasColumn) {}

  Eigen::Map<const Eigen::Vector3d> positionI;
  Eigen::Vector4d orientationI;
  Eigen::Map<const Eigen::Vector3d> velocityI, gyroBiasI, accBiasI, positionJ;
  Eigen::Vector4d orientationJ;
  Eigen::Map<const Eigen::Vector3d> velocityJ, gyroBiasJ, accBiasJ;
};

// The gravity direction in the world frame. Turning about the world z axis leaves it unchanged, so
// the gravity segment carries no heading information.
const Eigen::Vector3d kDown(0.0, 0.0, -1.0);

// The linear model of a factor: r = c + A·δ, with A and c the record's own column-major storage.
// Only the residual count is fixed, so the four factor kinds share two instantiations.
template <int Residuals>
struct LinearModel {
  // The column count is a run-time value here and also sets the length of δ. Both members are
  // views, so the record must outlive the model.
  Eigen::Map<const Eigen::Matrix<double, Residuals, Eigen::Dynamic>> linearMap;
  Eigen::Map<const Eigen::Matrix<double, Residuals, 1>> constantTerm;
};

// Adds A·∂δ/∂B into the requested Jacobian blocks, one segment at a time.
template <int Residuals>
class JacobianAccumulator {
 public:
  using LinearMap = Eigen::Map<const Eigen::Matrix<double, Residuals, Eigen::Dynamic>>;
  using BlockMap = Eigen::Map<Eigen::Matrix<double, Residuals, Eigen::Dynamic, Eigen::RowMajor>>;

  // Clearing must come before the first add, because several segments can contribute to one block.
  // In the recovered factor, gravity, relative orientation, body position and body velocity all
  // add to orientation i.
  JacobianAccumulator(const LinearMap& linearMap, double** jacobians)
      : linearMap_(linearMap), jacobians_(jacobians) {
    for (int block = 0; block < 6; ++block) {
      if (wants(block)) map(block).setZero();
    }
  }

  // The pointer array itself must not be null; evaluateLinearised returns before building an
  // accumulator in that case. A null entry makes both add functions do nothing, so callers need
  // not test each block.
  bool wants(int block) const { return jacobians_[block] != nullptr; }

  // J_block[:, column + (0..Cols)] += A[:, offset + (0..Rows)]·derivative.
  template <int Rows, int Cols>
  void add(int block, int column, int offset, const Eigen::Matrix<double, Rows, Cols>& derivative) {
    if (!wants(block)) return;
    // The target is Jacobian memory and the product reads only A and the derivative, so noalias
    // can skip the temporary that Eigen would otherwise create.
    map(block).template middleCols<Cols>(column).noalias() +=
        linearMap_.template middleCols<Rows>(offset) * derivative;
  }

  // The same for the derivative scale·I₃.
  void addIdentity(int block, int column, int offset, double scale) {
    if (!wants(block)) return;
    // Multiplying by scale·I₃ only scales three columns of A, so no matrix product is needed.
    map(block).template middleCols<3>(column) += scale * linearMap_.template middleCols<3>(offset);
  }

 private:
  // Ceres expects row-major Jacobian blocks, whereas A is column-major; the map type handles the
  // difference.
  BlockMap map(int block) const {
    return BlockMap(jacobians_[block], Residuals, kBlockSizes[block]);
  }

  // Held by reference, so the linear model must live as long as the accumulator; both are used
  // within one evaluateLinearised call.
  const LinearMap& linearMap_;
  double** jacobians_;
};

// The largest δ, that of the full linear factor.
constexpr int kMaxErrors = 30;

// r = c + A·δ(x) and the requested Jacobian blocks for the error vector made of `segments`.
template <int Residuals>
void evaluateLinearised(const Segment* segments,
                        size_t segmentCount,
                        const References& c,
                        const LinearModel<Residuals>& model,
                        double const* const* parameters,
                        double* residuals,
                        double** jacobians) {
  const States x(parameters);
  // The array is tested before its entry, since Ceres may pass no array at all or null for single
  // blocks.
  const bool wantOrientationI = jacobians && jacobians[kOrientationIBlock];
  const bool wantOrientationJ = jacobians && jacobians[kOrientationJBlock];

  // Log derivatives, taken in the value pass when an orientation Jacobian needs them.
  Eigen::Matrix<double, 3, 4> logI, logJ, logDelta;
  const Eigen::Vector4d relativeOrientation = multiply(conjugate(x.orientationI), x.orientationJ);
  // The error is the measured relative rotation undone from the estimated one, so it is the
  // identity when q_i* ⊗ q_j equals the reference.
  const Eigen::Vector4d deltaError = multiply(conjugate(c.delta), relativeOrientation);
  const Eigen::Vector3d positionStep = x.positionJ - x.positionI - c.dt * x.velocityI;

  // The explicit return type turns each branch's Eigen expression into a plain vector. The
  // branches have different expression types, and an unevaluated expression could refer to
  // temporaries that are already gone.
  const auto value = [&](Segment segment) -> Eigen::Vector3d {
    switch (segment) {
      case Segment::kPositionI:
        return x.positionI;
      case Segment::kPositionJ:
        return x.positionJ;
      case Segment::kVelocityI:
        return x.velocityI;
      case Segment::kVelocityJ:
        return x.velocityJ;
      case Segment::kGyroBiasI:
        return x.gyroBiasI;
      case Segment::kGyroBiasJ:
        return x.gyroBiasJ;
      case Segment::kAccBiasI:
        return x.accBiasI;
      case Segment::kAccBiasJ:
        return x.accBiasJ;
      case Segment::kOrientationI:
        // Besides returning the value, this fills logI, which the Jacobian pass reads, so the
        // value pass has to run first. A rotation of 0.02 rad about x from the reference gives
        // (0.01, 0, 0) because of the factor ½.
        return 0.5 * quaternionLog(multiply(conjugate(c.orientationI), x.orientationI),
                                   wantOrientationI ? &logI : nullptr);
      case Segment::kOrientationJ:
        return 0.5 * quaternionLog(multiply(conjugate(c.orientationJ), x.orientationJ),
                                   wantOrientationJ ? &logJ : nullptr);
      case Segment::kDeltaOrientation:
        // The relative rotation depends on both orientations, so a request for either one needs
        // this derivative.
        return 0.5 * quaternionLog(deltaError,
                                   wantOrientationI || wantOrientationJ ? &logDelta : nullptr);
      case Segment::kGravity:
        // With an identity orientation the used part is (0, 0); a roll of 0.1 rad about x gives
        // about (0, −0.0998).
        return rotateInverse(x.orientationI, kDown);  // x and y are used
      case Segment::kWorldPositionStep:
        return positionStep;
      case Segment::kWorldVelocityStep:
        return x.velocityJ - x.velocityI;
      case Segment::kBodyPositionStep:
        return rotateInverse(x.orientationI, positionStep);
      case Segment::kBodyPositionChange:
        return rotateInverse(x.orientationI, Eigen::Vector3d(x.positionJ - x.positionI));
      case Segment::kBodyVelocityChange:
        return rotateInverse(x.orientationI, Eigen::Vector3d(x.velocityJ - x.velocityI));
      case Segment::kBodyVelocity:
        return rotateInverse(x.orientationI, Eigen::Vector3d(x.velocityI));
    }
    // Every enumerator returns above, so this is reached only by a value outside the enum.
    return Eigen::Vector3d::Zero();
  };
  // The size is set at run time but bounded by kMaxErrors, so Eigen keeps the storage inside the
  // object and evaluation allocates nothing on the heap for it. A layout with more errors needs a
  // larger bound.
  Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxErrors, 1> delta(model.linearMap.cols());
  int offset = 0;
  for (size_t i = 0; i < segmentCount; ++i) {
    const Segment segment = segments[i];
    // Eigen needs the segment length at compile time, hence the two branches. Copying three values
    // for gravity would spill its z component into the next segment's place.
    if (rowsOf(segment) == 2) {
      delta.template segment<2>(offset) = value(segment).template head<2>();
    } else {
      delta.template segment<3>(offset) = value(segment);
    }
    offset += rowsOf(segment);
  }
  Eigen::Map<Eigen::Matrix<double, Residuals, 1>> r(residuals);
  // The constant is assigned first because the residual memory has no defined contents; the
  // product is then added onto it.
  r = model.constantTerm;
  r.noalias() += model.linearMap * delta;
  // A cost-only evaluation ends here, before the accumulator touches the pointer array.
  if (!jacobians) return;

  JacobianAccumulator<Residuals> j(model.linearMap, jacobians);
  const RotationDerivatives<double> rotationI(x.orientationI);
  // This is the derivative of R(q_i)ᵀ·u with respect to u, shared by the body-frame segments for
  // their position and velocity blocks.
  const Eigen::Matrix3d rotationIT = rotationI.rotation.transpose();
  // The orientation-i derivative of R(q_i)ᵀ·u.
  const auto byOrientationI = [&](const Eigen::Vector3d& u) {
    return rotationI.transposedTimes(u);
  };

  // The second pass walks the same segments with the same offsets as the first, so each derivative
  // meets the columns of A that multiplied its value.
  offset = 0;
  for (size_t i = 0; i < segmentCount; ++i) {
    const Segment segment = segments[i];
    switch (segment) {
      case Segment::kPositionI:
        j.addIdentity(kPositionIBlock, 0, offset, 1.0);
        break;
      case Segment::kPositionJ:
        j.addIdentity(kPositionJBlock, 0, offset, 1.0);
        break;
      case Segment::kVelocityI:
        j.addIdentity(kStateIBlock, kVelocityColumn, offset, 1.0);
        break;
      case Segment::kVelocityJ:
        j.addIdentity(kStateJBlock, kVelocityColumn, offset, 1.0);
        break;
      case Segment::kGyroBiasI:
        j.addIdentity(kStateIBlock, kGyroBiasColumn, offset, 1.0);
        break;
      case Segment::kGyroBiasJ:
        j.addIdentity(kStateJBlock, kGyroBiasColumn, offset, 1.0);
        break;
      case Segment::kAccBiasI:
        j.addIdentity(kStateIBlock, kAccBiasColumn, offset, 1.0);
        break;
      case Segment::kAccBiasJ:
        j.addIdentity(kStateJBlock, kAccBiasColumn, offset, 1.0);
        break;
      case Segment::kOrientationI:
        // Without this test the product would read logI uninitialised, even though add would then
        // discard the result.
        if (wantOrientationI) {
          j.template add<3, 4>(kOrientationIBlock,
                               0,
                               offset,
                               0.5 * logI * leftMultiplication(conjugate(c.orientationI)));
        }
        break;
      case Segment::kOrientationJ:
        if (wantOrientationJ) {
          j.template add<3, 4>(kOrientationJBlock,
                               0,
                               offset,
                               0.5 * logJ * leftMultiplication(conjugate(c.orientationJ)));
        }
        break;
      case Segment::kDeltaOrientation:
        if (wantOrientationI || wantOrientationJ) {
          // This factor is common to both orientations. If only one was requested, the add for the
          // other returns without writing.
          const Eigen::Matrix<double, 3, 4> byDelta =
              0.5 * logDelta * leftMultiplication(conjugate(c.delta));
          j.template add<3, 4>(kOrientationIBlock,
                               0,
                               offset,
                               byDelta * conjugateRightMultiplication(x.orientationJ));
          j.template add<3, 4>(kOrientationJBlock,
                               0,
                               offset,
                               byDelta * leftMultiplication(conjugate(x.orientationI)));
        }
        break;
      case Segment::kGravity:
        // Only the x and y rows of the derivative are kept, matching the two values stored in δ
        // and the two columns of A used here.
        j.template add<2, 4>(
            kOrientationIBlock, 0, offset, byOrientationI(kDown).template topRows<2>());
        break;
      case Segment::kWorldPositionStep:
        // One segment feeds three blocks. With dt = 0.05, the velocity columns of state i receive
        // −0.05 times the columns of A that the two position blocks receive with −1 and +1.
        j.addIdentity(kPositionIBlock, 0, offset, -1.0);
        j.addIdentity(kPositionJBlock, 0, offset, 1.0);
        j.addIdentity(kStateIBlock, kVelocityColumn, offset, -c.dt);
        break;
      case Segment::kWorldVelocityStep:
        j.addIdentity(kStateIBlock, kVelocityColumn, offset, -1.0);
        j.addIdentity(kStateJBlock, kVelocityColumn, offset, 1.0);
        break;
      case Segment::kBodyPositionStep:
        // This is the product rule: first the rotation varies with the step held fixed, then the
        // step varies with the rotation held fixed, through both positions and the velocity of
        // state i.
        j.template add<3, 4>(kOrientationIBlock, 0, offset, byOrientationI(positionStep));
        j.template add<3, 3>(kPositionIBlock, 0, offset, -rotationIT);
        j.template add<3, 3>(kPositionJBlock, 0, offset, rotationIT);
        j.template add<3, 3>(kStateIBlock, kVelocityColumn, offset, -c.dt * rotationIT);
        break;
      case Segment::kBodyPositionChange:
        // Unlike the body position step there is no velocity term, so the state block of i is
        // untouched here.
        j.template add<3, 4>(
            kOrientationIBlock, 0, offset, byOrientationI(x.positionJ - x.positionI));
        j.template add<3, 3>(kPositionIBlock, 0, offset, -rotationIT);
        j.template add<3, 3>(kPositionJBlock, 0, offset, rotationIT);
        break;
      case Segment::kBodyVelocityChange:
        j.template add<3, 4>(
            kOrientationIBlock, 0, offset, byOrientationI(x.velocityJ - x.velocityI));
        // In the odometry layout this −R(q_i)ᵀ term and the +R(q_i)ᵀ term of the body velocity
        // segment land in the same velocity columns, each multiplied by its own columns of A. They
        // must be summed, not overwritten.
        j.template add<3, 3>(kStateIBlock, kVelocityColumn, offset, -rotationIT);
        j.template add<3, 3>(kStateJBlock, kVelocityColumn, offset, rotationIT);
        break;
      case Segment::kBodyVelocity:
        j.template add<3, 4>(kOrientationIBlock, 0, offset, byOrientationI(x.velocityI));
        j.template add<3, 3>(kStateIBlock, kVelocityColumn, offset, rotationIT);
        break;
    }
    offset += rowsOf(segment);
  }
}

// The residual count is read from the record's matrix type, so the Ceres block sizes follow the
// record without a second constant to maintain.
template <typename Factor>
constexpr int kResidualsOf = decltype(Factor::linearMap)::RowsAtCompileTime;

template <typename Factor>
class LinearisedImuTerm final
    : public ceres::SizedCostFunction<kResidualsOf<Factor>, 3, 4, 9, 3, 4, 9> {
 public:
  static constexpr int kResiduals = kResidualsOf<Factor>;
  static constexpr auto kSegments = Layout<Factor>::kSegments;
  static constexpr int kErrors = totalRows(kSegments);
  // This compares only the total length. It catches a missing or extra segment, but not two
  // segments of equal size in the wrong order.
  static_assert(kErrors == decltype(Factor::linearMap)::ColsAtCompileTime,
                "δ must fill the linear map's columns");

  // The references are extracted once here, so evaluation needs no knowledge of which fields each
  // record kind has.
  explicit LinearisedImuTerm(const Factor& factor)
      : factor_(factor), references_(Layout<Factor>::references(factor)) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    // Only views onto the stored record are built, so nothing is copied per evaluation. Dropping
    // the column count from the type lets record kinds with equal residual counts share one
    // evaluateLinearised.
    const LinearModel<kResiduals> model{
        Eigen::Map<const Eigen::Matrix<double, kResiduals, Eigen::Dynamic>>(
            factor_.linearMap.data(), kResiduals, kErrors),
        Eigen::Map<const Eigen::Matrix<double, kResiduals, 1>>(factor_.constantTerm.data())};
    evaluateLinearised(
        kSegments.data(), kSegments.size(), references_, model, parameters, residuals, jacobians);
    // Returning false would tell Ceres that the evaluation failed; no step here reports a failure.
    return true;
  }

 private:
  // An own copy, so the caller's record may be destroyed once the term exists. The matrix views
  // built in Evaluate point into it.
  Factor factor_;
  References references_;
};

}  // namespace

// The overload chosen by the record's static type fixes the layout at compile time; no kind is
// tested at run time. The caller receives ownership of the term.
std::unique_ptr<ceres::CostFunction> createPreIntegratedImuFactor(
    const nextGen::NormalizedLinearImuFactor& factor) {
  return std::make_unique<LinearisedImuTerm<nextGen::NormalizedLinearImuFactor>>(factor);
}

std::unique_ptr<ceres::CostFunction> createPreIntegratedImuFactor(
    const nextGen::FullLinearImuFactor& factor) {
  return std::make_unique<LinearisedImuTerm<nextGen::FullLinearImuFactor>>(factor);
}

std::unique_ptr<ceres::CostFunction> createPreIntegratedImuFactor(
    const nextGen::NonLinearRecoveredImuFactor& factor) {
  return std::make_unique<LinearisedImuTerm<nextGen::NonLinearRecoveredImuFactor>>(factor);
}

std::unique_ptr<ceres::CostFunction> createVioFactor(const nextGen::VioFactor& factor) {
  return std::make_unique<LinearisedImuTerm<nextGen::VioFactor>>(factor);
}

}  // namespace slam::optimization

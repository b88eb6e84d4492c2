// The filter's state, covariance and their bookkeeping.
#include "odometry/ekf_state.hpp"

#include "codegen/odometry_filter_parameters.hpp"
#include "codegen/odometry_propagation_parameters.hpp"
#include "codegen/odometry_trail_parameters.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace odometry {

namespace {

// Rejects key combinations the filter cannot run with; returns `parameters` for the member list.
const EkfParameters& checkedParameters(const EkfParameters& parameters) {
  const auto& trail = parameters.trail;
  if (trail.cameraTrailLength < 0) {
    throw std::runtime_error("cameraTrailLength must not be negative, got " +
                             std::to_string(trail.cameraTrailLength));
  }
  if (trail.hybridMapSize < 0) {
    throw std::runtime_error("hybridMapSize must not be negative, got " +
                             std::to_string(trail.hybridMapSize));
  }
  const auto& p = parameters.filter;
  // The release update accumulates over a stationary period that bias-only propagation holds
  // still; with a moving mean its averages would be meaningless.
  if (p.imuStationaryEnabled && p.imuStationaryReleaseUpdate &&
      !p.imuStationaryBiasOnlyPropagation) {
    throw std::runtime_error(
        "imuStationaryReleaseUpdate needs imuStationaryBiasOnlyPropagation when "
        "imuStationaryEnabled is set; set one of the first two to false");
  }
  return parameters;
}

// A time shift further from zero than this many of its initial standard deviations is not a
// camera's offset but a diverging state's way of explaining its residuals.
constexpr double kTimeShiftBoundDeviations = 3.0;

// Copies the list only when it has exactly three entries and otherwise leaves `target` untouched.
// The constructor ignores the result and relies on this: it writes the default first, and a list
// of another length leaves that default standing.
bool setFromList(const std::vector<double>& values, Eigen::Ref<Eigen::VectorXd> target) {
  if (values.size() != 3) return false;
  target = Eigen::Map<const Eigen::Vector3d>(values.data());
  return true;
}

}  // namespace

// Members initialise in their declaration order, which the list depends on: `checkedParameters`
// runs first and throws before anything is sized, `layout_` must exist before `stateDimension_`
// asks for its dimension, and `work_` needs that dimension.
EkfState::EkfState(const EkfParameters& parameters)
    : parameters_(checkedParameters(parameters)),
      noiseScaleSquared_(parameters.propagation.noiseScale * parameters.propagation.noiseScale),
      layout_(parameters.trail),
      camPoseCount_(parameters.trail.cameraTrailLength),
      hybridMapEntryCount_(3 * parameters.trail.hybridMapSize),
      stateDimension_(static_cast<int>(layout_.dimension())),
      work_(stateDimension_),
      timeShiftBound_(kTimeShiftBoundDeviations * parameters.filter.noiseInitialSFT) {
  const auto& p = parameters.filter;
  const int dim = stateDimension_;
  x_ = Eigen::VectorXd::Zero(dim);
  P_ = Eigen::MatrixXd::Zero(dim, dim);

  const int ori = index(EkfVariable::ORI);
  // The scalar part comes first in a quaternion block, so this is the identity rotation. The trail
  // slots get it too, because an all-zero block is not a rotation and `normalizeQuaternions` would
  // leave it at zero.
  x_(ori) = 1.0;
  for (int i = 0; i < camPoseCount_; ++i) x_(layout_.orientationIndex(i)) = 1.0;
  setFromList(p.initialBGA, x_.segment<3>(index(EkfVariable::BGA)));
  setFromList(p.initialBAA, x_.segment<3>(index(EkfVariable::BAA)));
  const int bat = index(EkfVariable::BAT);
  if (bat >= 0) {
    // Ones are the neutral value of this factor, since it multiplies the accelerometer reading.
    // They must be written before the configured list, which may be missing and then changes
    // nothing.
    x_.segment<3>(bat).setOnes();
    setFromList(p.initialBAT, x_.segment<3>(bat));
    P_.block<3, 3>(bat, bat).diagonal().setConstant(parameters.trail.noiseInitialBAT *
                                                    parameters.trail.noiseInitialBAT);
  }
  const int sft = index(EkfVariable::SFT);
  if (sft >= 0) P_(sft, sft) = p.noiseInitialSFT * p.noiseInitialSFT;

  auto setDiagonal = [this](int start, int size, double deviation) {
    P_.diagonal().segment(start, size).setConstant(deviation * deviation);
  };
  setDiagonal(index(EkfVariable::POS), 3, p.noiseInitialPos);
  setDiagonal(index(EkfVariable::VEL), 3, p.noiseInitialVel);
  setDiagonal(ori, 4, 1.0);  // replaced by initializeOrientation
  setDiagonal(index(EkfVariable::BGA), 3, p.noiseInitialBGA);
  setDiagonal(index(EkfVariable::BAA), 3, p.noiseInitialBAA);
  for (int i = 0; i < camPoseCount_; ++i) {
    setDiagonal(layout_.positionIndex(i), 3, p.noiseInitialPosTrail);
    setDiagonal(layout_.orientationIndex(i), 4, p.noiseInitialOriTrail);
  }
  // Scales all variances set above in one go, so they must be complete by here. With a deviation
  // of 0.1 and a noise scale of 10, an entry becomes 0.01 * 100 = 1. Hybrid-map entries are still
  // zero and get their variance in `setHybridMapPoint`.
  P_ *= noiseScaleSquared_;
}

double EkfState::currentTime() const {
  QUILLMERE_CHECK(!notStarted_);
  return timeOrigin_ + elapsedTime_;
}

// The result can be zero or negative, because the clock follows the sample even when its time
// repeats or goes back; callers have to test it. Samples at 10.0, 10.5 and 10.25 return 0, 0.5 and
// -0.25, and leave the elapsed time at 0.25.
double EkfState::advanceClock(double t) {
  if (notStarted_) {
    // The first sample only starts the clock.
    notStarted_ = false;
    elapsedTime_ = 0.0;
    lastSampleTime_ = t;
    timeOrigin_ = t;
    return 0.0;
  }
  const double dt = t - lastSampleTime_;
  lastSampleTime_ = t;
  // Taken from the origin instead of summing the steps, so rounding errors do not build up over a
  // long run.
  elapsedTime_ = t - timeOrigin_;
  return dt;
}

// Writes `t` in either case; before the clock has started the result is false and the value must
// not be used.
bool EkfState::getTime(double& t) const {
  t = timeOrigin_ + elapsedTime_;
  return !notStarted_;
}

// Also counts as starting the clock: the next `advanceClock` returns the step from this `t`, not
// the 0 of a first sample. The trail time stamps are left alone.
void EkfState::resetTime(double t) {
  notStarted_ = false;
  timeOrigin_ = t;
  lastSampleTime_ = t;
  elapsedTime_ = 0.0;
}

Eigen::Vector3d EkfState::getPosition() const {
  return x_.segment<3>(index(EkfVariable::POS));
}

Eigen::Vector3d EkfState::getVelocity() const {
  return x_.segment<3>(index(EkfVariable::VEL));
}

Eigen::Vector4d EkfState::getOrientation() const {
  return x_.segment<4>(index(EkfVariable::ORI));
}

Eigen::Vector3d EkfState::getBGA() const {
  return x_.segment<3>(index(EkfVariable::BGA));
}

Eigen::Vector3d EkfState::getBAA() const {
  return x_.segment<3>(index(EkfVariable::BAA));
}

Eigen::Vector3d EkfState::getBAT() const {
  const int bat = index(EkfVariable::BAT);
  // Without the block in the state the factor reads as one, and `getBATVariance` reports zero, so
  // callers can apply both without asking whether it is estimated.
  return bat >= 0 ? Eigen::Vector3d(x_.segment<3>(bat)) : Eigen::Vector3d::Ones();
}

Eigen::Vector3d EkfState::getBGAVariance() const {
  return P_.diagonal().segment<3>(index(EkfVariable::BGA));
}

Eigen::Vector3d EkfState::getBAAVariance() const {
  return P_.diagonal().segment<3>(index(EkfVariable::BAA));
}

Eigen::Vector3d EkfState::getBATVariance() const {
  const int bat = index(EkfVariable::BAT);
  return bat >= 0 ? Eigen::Vector3d(P_.diagonal().segment<3>(bat)) : Eigen::Vector3d::Zero();
}

Eigen::Matrix3d EkfState::getPositionCovariance() const {
  const int pos = index(EkfVariable::POS);
  return P_.block<3, 3>(pos, pos);
}

Eigen::Matrix3d EkfState::getVelocityCovariance() const {
  const int vel = index(EkfVariable::VEL);
  return P_.block<3, 3>(vel, vel);
}

Eigen::Vector3d EkfState::getTrailPosition(int i) const {
  return x_.segment<3>(layout_.positionIndex(i));
}

Eigen::Vector4d EkfState::getTrailOrientation(int i) const {
  return x_.segment<4>(layout_.orientationIndex(i));
}

double EkfState::getTrailTime(int i) const {
  // Index -1 stands for the current pose, which has no entry in the stamps. A trail index that
  // holds no frame yet makes `at` throw std::out_of_range.
  if (i == -1) return currentTime();
  return trailTimeStamps_.at(static_cast<size_t>(i));
}

int EkfState::getPoseCount() const {
  return static_cast<int>(trailTimeStamps_.size()) + 1;
}

double EkfState::getSpeed() const {
  return getVelocity().norm();
}

double EkfState::getHorizontalSpeed() const {
  return getVelocity().head<2>().norm();
}

Eigen::Vector3d EkfState::getHybridMapPoint(int j) const {
  // The map points occupy the tail of the state, so the start is counted back from the end. With
  // dimension 100 and three points there are 9 entries, and point 1 starts at 100 - 9 + 3 = 94.
  return x_.segment<3>(stateDimension_ - hybridMapEntryCount_ + 3 * j);
}

int EkfState::getHybridMapPointIndex(int j) const {
  // Lets the "no slot" value pass through, so a caller can hand over a slot number without testing
  // it first.
  if (j == -1) return -1;
  return stateDimension_ - hybridMapEntryCount_ + 3 * j;
}

void EkfState::setHybridMapPoint(int j, const Eigen::Vector3d& point) {
  const int start = stateDimension_ - hybridMapEntryCount_ + 3 * j;
  const double deviation = parameters_.filter.noiseHybridMap;
  // The slot may have held another point. Its correlations with the rest of the state describe
  // that old point and must go before the new variance is written, or later updates would move the
  // new point by them.
  P_.middleRows(start, 3).setZero();
  P_.middleCols(start, 3).setZero();
  P_.block<3, 3>(start, start) =
      deviation * deviation * noiseScaleSquared_ * Eigen::Matrix3d::Identity();
  x_.segment<3>(start) = point;
  covarianceChanged();
}

void EkfState::getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const {
  // The blocks before the camera trail form the inertial part, so the index of the first trail
  // entry is also their size.
  const int n = index(EkfVariable::CAM);
  state = x_.head(n);
  covariance = P_.topLeftCorner(n, n);
}

void EkfState::setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance) {
  const int n = index(EkfVariable::CAM);
  x_.head(n) = state.head(n);
  P_.topLeftCorner(n, n) = covariance.topLeftCorner(n, n);
  covarianceChanged();
  // The stored trail poses belong to the replaced state. Without their stamps `getPoseCount` falls
  // back to 1, the current pose alone.
  trailTimeStamps_.clear();
}

void EkfState::setState(const Eigen::VectorXd& state) {
  x_ = state;
}

void EkfState::setCovariance(const Eigen::MatrixXd& covariance) {
  P_ = covariance;
  covarianceChanged();
}

// Shifts the current position and the trail positions by one common offset, which keeps the poses'
// relative geometry. A constant shift does not alter uncertainty, so the covariance and its
// revision stay as they are.
void EkfState::translateToPosition(const Eigen::Vector3d& position) {
  const Eigen::Vector3d offset = position - getPosition();
  x_.segment<3>(index(EkfVariable::POS)) += offset;
  for (int i = 0; i < camPoseCount_; ++i) x_.segment<3>(layout_.positionIndex(i)) += offset;
}

void EkfState::normalizeQuaternions(bool currentOnly) {
  auto normalize = [this](int start) {
    // A view into `x_`, not a copy, so the division below changes the state itself. A zero
    // quaternion is skipped, as dividing by its norm would fill the state with NaN.
    auto q = x_.segment<4>(start);
    const double squaredNorm = q.squaredNorm();
    if (squaredNorm > 0.0) q /= std::sqrt(squaredNorm);
  };
  normalize(index(EkfVariable::ORI));
  if (currentOnly) return;
  for (int i = 0; i < camPoseCount_; ++i) normalize(layout_.orientationIndex(i));
}

void EkfState::symmetrizeCovariance() {
  // In place, P := (P + Pᵀ) / 2 entry by entry; both of a pair get the same sum.
  const Eigen::Index d = P_.rows();
  for (Eigen::Index j = 0; j < d; ++j) {
    for (Eigen::Index i = j; i < d; ++i) {
      const double mean = 0.5 * (P_(i, j) + P_(j, i));
      P_(i, j) = mean;
      P_(j, i) = mean;
    }
  }
  covarianceChanged();
}

// Leaves the biases with neither variance nor correlations. A Kalman gain row built from zero
// covariance is zero, so measurement updates cannot move them until something adds variance again.
void EkfState::clearImuBiasCovariance() {
  for (EkfVariable v : {EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT}) {
    const int start = index(v);
    if (start < 0) continue;
    P_.middleRows(start, 3).setZero();
    P_.middleCols(start, 3).setZero();
  }
  covarianceChanged();
}

bool EkfState::isPositiveSemiDefinite() const {
  // The solver reads just the lower triangle, so asymmetry goes unnoticed here; call
  // `symmetrizeCovariance` first if that matters. The cost grows with the cube of the dimension.
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(P_, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success) {
    util::warn("isPositiveSemiDefinite(): EigenSolver failed.\n");
    return false;
  }
  // There is no tolerance: an eigenvalue pushed slightly below zero by rounding already makes the
  // result false.
  return (solver.eigenvalues().array() >= 0.0).all();
}

std::string EkfState::printState(bool stationary) const {
  std::ostringstream out;
  // Indexed by the numeric value of `EkfVariable`, up to and including SFT, so it must change
  // together with the enum's order and block sizes.
  const int blockSizes[] = {3, 3, 4, 3, 3, 3, 1};
  for (int b = 0; b <= static_cast<int>(EkfVariable::SFT); ++b) {
    const EkfVariable variable = static_cast<EkfVariable>(b);
    const int start = index(variable);
    if (start == -1) continue;
    const int size = blockSizes[b];
    out << ekfVariableNames[b] << " " << std::setprecision(3);
    for (int k = 0; k < size; ++k) out << x_(start + k) << " ";
    const auto variances = P_.diagonal().segment(start, size);
    // Flagged separately because the bracketed number is the root of the block's largest variance,
    // which hides a single negative entry behind a positive one.
    if ((variances.array() < 0.0).any()) out << " [NEGATIVE VARIANCE] ";
    out << " [" << std::setprecision(2) << std::sqrt(variances.maxCoeff()) << "], ";
    if (variable == EkfVariable::ORI) out << "\n" << std::flush << " ";
  }
  out << std::fixed << std::setprecision(3) << "t " << elapsedTime_;
  if (stationary) out << " [stat.]";
  return out.str();
}

double EkfState::getTimeShift() const {
  const int sft = index(EkfVariable::SFT);
  return sft >= 0 ? x_(sft) : 0.0;
}

double EkfState::getTimeShiftVariance() const {
  const int sft = index(EkfVariable::SFT);
  return sft >= 0 ? P_(sft, sft) : 0.0;
}

void EkfState::setTimeShift(double shift, double variance) {
  const int sft = index(EkfVariable::SFT);
  if (sft < 0) return;
  // The bound is three initial deviations, so a `noiseInitialSFT` of 0.01 s limits the shift to
  // 0.03 s either way.
  x_(sft) = std::clamp(shift, -timeShiftBound_, timeShiftBound_);
  // The updates that weighed the shift in force left the rest of the state correlated with its
  // error. Forgetting that would make the updates after a hand-over take the error those before
  // put into the state through the shift as independent of it, compounding over hand-overs; so
  // the correlations stay, scaled to the new deviation.
  const double scale = P_(sft, sft) > 0.0 ? std::sqrt(variance / P_(sft, sft)) : 0.0;
  // Going from variance 4e-4 to 1e-4 gives a scale of 0.5: each covariance with the shift halves
  // and its correlation coefficient is unchanged. The row and the column both scale the diagonal
  // entry, so the exact variance has to be written after them.
  P_.row(sft) *= scale;
  P_.col(sft) *= scale;
  P_(sft, sft) = variance;
  covarianceChanged();
}

EkfState::TimeShiftGuard EkfState::guardTimeShift() const {
  const int sft = index(EkfVariable::SFT);
  // Without a time shift in the state the guard is all zeros, and `restoreTimeShift` ignores it.
  if (sft < 0) return {};
  return {x_(sft), P_(sft, sft)};
}

void EkfState::restoreTimeShift(const TimeShiftGuard& guard) {
  const int sft = index(EkfVariable::SFT);
  if (sft < 0) return;
  x_(sft) = guard.shift;
  P_(sft, sft) = guard.variance;
}

// Binds references to the state's own matrices and work buffers, so components built on one
// `EkfState` see each other's writes at once. The buffers are shared as well: what one operation
// leaves in them may be overwritten by the next component's. The sizes are copied, which is sound
// as they are fixed at construction.
EkfStateAccess::EkfStateAccess(EkfState& state)
    : state_(state),
      parameters_(state.parameters().filter),
      layout_(state.layout()),
      x_(state.x()),
      P_(state.P()),
      H_(state.work().H),
      R_(state.work().R),
      z_(state.work().z),
      residual_(state.work().residual),
      gain_(state.work().gain),
      scratch_(state.work().scratch),
      secondScratch_(state.work().secondScratch),
      camPoseCount_(state.trailLength()),
      hybridMapEntryCount_(state.hybridMapEntryCount()),
      stateDimension_(state.dimension()),
      noiseScaleSquared_(state.noiseScaleSquared()) {}

}  // namespace odometry

// Construction, state access and the state printout of the filter. Propagation, updates and the
// camera trail live in ekf_propagation.cpp, ekf_updates.cpp and ekf_trail.cpp.
#include "odometry/ekf.hpp"

#include "codegen/odometry_parameters.hpp"
#include "odometry/ekf_impl.hpp"
#include "odometry/unscented_propagation.hpp"
#include "util/diagnostics.hpp"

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
const OdometryParameters& checkedParameters(const OdometryParameters& parameters) {
  const auto& p = parameters;
  if (p.cameraTrailLength < 0) {
    throw std::runtime_error("cameraTrailLength must not be negative, got " +
                             std::to_string(p.cameraTrailLength));
  }
  if (p.hybridMapSize < 0) {
    throw std::runtime_error("hybridMapSize must not be negative, got " +
                             std::to_string(p.hybridMapSize));
  }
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

bool setFromList(const std::vector<double>& values, Eigen::Ref<Eigen::VectorXd> target) {
  if (values.size() != 3) return false;
  target = Eigen::Map<const Eigen::Vector3d>(values.data());
  return true;
}

}  // namespace

EkfImpl::EkfImpl(const OdometryParameters& parameters)
    : parameters_(checkedParameters(parameters)),
      noiseScaleSquared_(parameters.noiseScale * parameters.noiseScale),
      layout_(parameters),
      camPoseCount_(parameters.cameraTrailLength),
      hybridMapEntryCount_(3 * parameters.hybridMapSize),
      stateDimension_(static_cast<int>(layout_.dimension())),
      // Built in place: the size constructor leaves the status unset, which a copy would read.
      innovationFactorisation_(stateDimension_),
      timeShiftBound_(kTimeShiftBoundDeviations * parameters.noiseInitialSFT) {
  const auto& p = parameters;
  const int dim = stateDimension_;
  x_ = Eigen::VectorXd::Zero(dim);
  P_ = Eigen::MatrixXd::Zero(dim, dim);
  for (Eigen::MatrixXd* work :
       {&H_, &PHt_, &gain_, &scratch_, &secondScratch_, &S_, &factor_, &R_}) {
    *work = Eigen::MatrixXd::Zero(dim, dim);
  }
  z_ = Eigen::VectorXd::Zero(dim);
  residual_ = Eigen::VectorXd::Zero(dim);

  const int ori = index(EkfVariable::ORI);
  x_(ori) = 1.0;
  for (int i = 0; i < camPoseCount_; ++i) x_(layout_.orientationIndex(i)) = 1.0;
  setFromList(p.initialBGA, x_.segment<3>(index(EkfVariable::BGA)));
  setFromList(p.initialBAA, x_.segment<3>(index(EkfVariable::BAA)));
  const int bat = index(EkfVariable::BAT);
  if (bat >= 0) {
    x_.segment<3>(bat).setOnes();
    setFromList(p.initialBAT, x_.segment<3>(bat));
    P_.block<3, 3>(bat, bat).diagonal().setConstant(p.noiseInitialBAT * p.noiseInitialBAT);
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
  P_ *= noiseScaleSquared_;

  buildTrailRuns();

  if (p.useUkf) {
    propagation_ = buildUnscentedPropagation(parameters, P_);
  } else {
    propagation_ = buildEkfInertial(parameters, P_, index(EkfVariable::CAM));
  }
}

double EkfImpl::currentTime() const {
  QUILLMERE_CHECK(!notStarted_);
  return timeOrigin_ + elapsedTime_;
}

Eigen::Vector3d EkfImpl::getPosition() const {
  return x_.segment<3>(index(EkfVariable::POS));
}

Eigen::Vector3d EkfImpl::getVelocity() const {
  return x_.segment<3>(index(EkfVariable::VEL));
}

Eigen::Vector4d EkfImpl::getOrientation() const {
  return x_.segment<4>(index(EkfVariable::ORI));
}

Eigen::Vector3d EkfImpl::getBGA() const {
  return x_.segment<3>(index(EkfVariable::BGA));
}

Eigen::Vector3d EkfImpl::getBAA() const {
  return x_.segment<3>(index(EkfVariable::BAA));
}

Eigen::Vector3d EkfImpl::getBAT() const {
  const int bat = index(EkfVariable::BAT);
  return bat >= 0 ? Eigen::Vector3d(x_.segment<3>(bat)) : Eigen::Vector3d::Ones();
}

Eigen::Vector3d EkfImpl::getBGAVariance() const {
  return P_.diagonal().segment<3>(index(EkfVariable::BGA));
}

Eigen::Vector3d EkfImpl::getBAAVariance() const {
  return P_.diagonal().segment<3>(index(EkfVariable::BAA));
}

Eigen::Vector3d EkfImpl::getBATVariance() const {
  const int bat = index(EkfVariable::BAT);
  return bat >= 0 ? Eigen::Vector3d(P_.diagonal().segment<3>(bat)) : Eigen::Vector3d::Zero();
}

Eigen::Matrix3d EkfImpl::getPositionCovariance() const {
  const int pos = index(EkfVariable::POS);
  return P_.block<3, 3>(pos, pos);
}

Eigen::Matrix3d EkfImpl::getVelocityCovariance() const {
  const int vel = index(EkfVariable::VEL);
  return P_.block<3, 3>(vel, vel);
}

int EkfImpl::getCameraTrailLength() const {
  return camPoseCount_;
}

Eigen::Vector3d EkfImpl::getTrailPosition(int i) const {
  return x_.segment<3>(layout_.positionIndex(i));
}

Eigen::Vector4d EkfImpl::getTrailOrientation(int i) const {
  return x_.segment<4>(layout_.orientationIndex(i));
}

double EkfImpl::getTrailTime(int i) const {
  if (i == -1) return currentTime();
  return trailTimeStamps_.at(static_cast<size_t>(i));
}

double EkfImpl::getSpeed() const {
  return getVelocity().norm();
}

double EkfImpl::getHorizontalSpeed() const {
  return getVelocity().head<2>().norm();
}

void EkfImpl::getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const {
  const int n = index(EkfVariable::CAM);
  state = x_.head(n);
  covariance = P_.topLeftCorner(n, n);
}

void EkfImpl::setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance) {
  const int n = index(EkfVariable::CAM);
  x_.head(n) = state.head(n);
  P_.topLeftCorner(n, n) = covariance.topLeftCorner(n, n);
  covarianceChanged();
  trailTimeStamps_.clear();
}

double EkfImpl::getTimeShift() const {
  const int sft = index(EkfVariable::SFT);
  return sft >= 0 ? x_(sft) : 0.0;
}

double EkfImpl::getTimeShiftVariance() const {
  const int sft = index(EkfVariable::SFT);
  return sft >= 0 ? P_(sft, sft) : 0.0;
}

void EkfImpl::setTimeShift(double shift, double variance) {
  const int sft = index(EkfVariable::SFT);
  if (sft < 0) return;
  x_(sft) = std::clamp(shift, -timeShiftBound_, timeShiftBound_);
  P_.row(sft).setZero();
  P_.col(sft).setZero();
  P_(sft, sft) = variance;
  covarianceChanged();
}

void EkfImpl::setTimeShiftEstimated(bool estimated) {
  timeShiftEstimated_ = estimated;
}

void EkfImpl::translateToPosition(const Eigen::Vector3d& position) {
  const Eigen::Vector3d offset = position - getPosition();
  x_.segment<3>(index(EkfVariable::POS)) += offset;
  for (int i = 0; i < camPoseCount_; ++i) x_.segment<3>(layout_.positionIndex(i)) += offset;
}

Eigen::Vector3d EkfImpl::getHybridMapPoint(int j) const {
  return x_.segment<3>(stateDimension_ - hybridMapEntryCount_ + 3 * j);
}

int EkfImpl::getHybridMapPointIndex(int j) const {
  if (j == -1) return -1;
  return stateDimension_ - hybridMapEntryCount_ + 3 * j;
}

void EkfImpl::normalizeQuaternions(bool currentOnly) {
  auto normalize = [this](int start) {
    auto q = x_.segment<4>(start);
    const double squaredNorm = q.squaredNorm();
    if (squaredNorm > 0.0) q /= std::sqrt(squaredNorm);
  };
  normalize(index(EkfVariable::ORI));
  if (currentOnly) return;
  for (int i = 0; i < camPoseCount_; ++i) normalize(layout_.orientationIndex(i));
}

void EkfImpl::resetTime(double t) {
  notStarted_ = false;
  timeOrigin_ = t;
  lastSampleTime_ = t;
  elapsedTime_ = 0.0;
}

void EkfImpl::symmetrizeCovariance() {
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

void EkfImpl::setState(const Eigen::VectorXd& state) {
  x_ = state;
}

void EkfImpl::setCovariance(const Eigen::MatrixXd& covariance) {
  P_ = covariance;
  covarianceChanged();
}

bool EkfImpl::getTime(double& t) const {
  t = timeOrigin_ + elapsedTime_;
  return !notStarted_;
}

int EkfImpl::getPoseCount() const {
  return static_cast<int>(trailTimeStamps_.size()) + 1;
}

const Eigen::VectorXd& EkfImpl::state() const {
  return x_;
}

Eigen::MatrixXd EkfImpl::getCovarianceCopy() const {
  return P_;
}

const Eigen::MatrixXd& EkfImpl::covariance() const {
  return P_;
}

Eigen::MatrixXd EkfImpl::getAugmentationMatrix() const {
  if (augmentationRuns_.empty()) return Eigen::MatrixXd();
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(stateDimension_, stateDimension_);
  for (const TrailRun& run : augmentationRuns_.back()) {
    for (int k = 0; k < run.count; ++k) A(run.first + k, run.source + k) = 1.0;
  }
  return A;
}

Eigen::MatrixXd EkfImpl::getTransitionMatrix() const {
  return propagation_->transitionMatrix();
}

std::string EkfImpl::printState() const {
  std::ostringstream out;
  const int blockSizes[] = {3, 3, 4, 3, 3, 3, 1};
  for (int b = 0; b <= static_cast<int>(EkfVariable::SFT); ++b) {
    const EkfVariable variable = static_cast<EkfVariable>(b);
    const int start = index(variable);
    if (start == -1) continue;
    const int size = blockSizes[b];
    out << ekfVariableNames[b] << " " << std::setprecision(3);
    for (int k = 0; k < size; ++k) out << x_(start + k) << " ";
    const auto variances = P_.diagonal().segment(start, size);
    if ((variances.array() < 0.0).any()) out << " [NEGATIVE VARIANCE] ";
    out << " [" << std::setprecision(2) << std::sqrt(variances.maxCoeff()) << "], ";
    if (variable == EkfVariable::ORI) out << "\n" << std::flush << " ";
  }
  out << std::fixed << std::setprecision(3) << "t " << elapsedTime_;
  if (imuStationary_) out << " [stat.]";
  return out.str();
}

int EkfImpl::getStateDimension() const {
  return stateDimension_;
}

void EkfImpl::setImuStationary(bool stationary) {
  imuStationary_ = stationary;
}

bool EkfImpl::isImuStationary() const {
  return imuStationary_;
}

const EkfStateLayout& EkfImpl::layout() const {
  return layout_;
}

std::unique_ptr<EKF> createEKF(const OdometryParameters& parameters) {
  return std::make_unique<EkfImpl>(parameters);
}

}  // namespace odometry

// The camera-pose trail of the filter and the covariance operations around it.
//
// Trail slot i holds seven entries from CAM + 7i. Moving poses through the trail is linear and
// exact: x := A x, P := A P Aᵀ with a 0/1 matrix A that has one nonzero per row, so A is kept
// sparse and each product costs one pass over P.
//   A_k (augment, losing slot k): slot 0 := current pose, slots 0..k-1 move one older.
//   S (drop slot 0): slots 1..L-1 move one newer, slot L-1 becomes zero.
// Conditioning on the oldest pose b (a: everything before it):
//   P_aa := P_aa - P_ab P_bb⁻¹ P_ba,  P_ab := 0,  P_bb := σ² s I.
#include "codegen/parameters.hpp"
#include "odometry/ekf_impl.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <stdexcept>
#include <string>
#include <vector>

namespace odometry {

namespace {

constexpr int kPoseEntries = 7;
// Variance (before the noise scale) added to a new trail pose, keeping its block from being
// exactly singular against the current pose it copies.
constexpr double kTrailRegularization = 1e-12;

using Triplet = Eigen::Triplet<double, int>;

void addIdentityRows(std::vector<Triplet>& triplets, int first, int end, int columnOffset) {
  for (int r = first; r < end; ++r) triplets.emplace_back(r, r + columnOffset, 1.0);
}

}  // namespace

void EkfImpl::buildTrailMatrices() {
  const int cam = index(EkfVariable::CAM);
  const int pos = index(EkfVariable::POS);
  const int ori = index(EkfVariable::ORI);
  const int n = stateDimension_;
  const int trailEnd = cam + kPoseEntries * camPoseCount_;

  std::vector<Triplet> triplets;
  augmentationMatrices_.clear();
  for (int k = 0; k < camPoseCount_; ++k) {
    triplets.clear();
    addIdentityRows(triplets, 0, cam, 0);
    for (int m = 0; m < 3; ++m) triplets.emplace_back(cam + m, pos + m, 1.0);
    for (int m = 0; m < 4; ++m) triplets.emplace_back(cam + 3 + m, ori + m, 1.0);
    addIdentityRows(triplets, cam + kPoseEntries, cam + kPoseEntries * (k + 1), -kPoseEntries);
    addIdentityRows(triplets, cam + kPoseEntries * (k + 1), n, 0);
    SparseMatrix A(n, n);
    A.setFromTriplets(triplets.begin(), triplets.end());
    A.makeCompressed();
    augmentationMatrices_.push_back(std::move(A));
  }

  triplets.clear();
  addIdentityRows(triplets, 0, cam, 0);
  addIdentityRows(triplets, cam, trailEnd - kPoseEntries, kPoseEntries);
  addIdentityRows(triplets, trailEnd, n, 0);
  dropFirstMatrix_.resize(n, n);
  dropFirstMatrix_.setFromTriplets(triplets.begin(), triplets.end());
  dropFirstMatrix_.makeCompressed();

  triplets.clear();
  if (camPoseCount_ > 0) {
    for (int r = cam; r < cam + kPoseEntries; ++r) {
      triplets.emplace_back(r, r, kTrailRegularization * noiseScaleSquared_);
    }
  }
  trailRegularizer_.resize(n, n);
  trailRegularizer_.setFromTriplets(triplets.begin(), triplets.end());
  trailRegularizer_.makeCompressed();
}

void EkfImpl::augmentCameraTrail(int dropSlot) {
  const int slot = dropSlot == -1 ? camPoseCount_ - 1 : dropSlot;
  if (slot < 0 || slot >= camPoseCount_) {
    throw std::out_of_range("augmentCameraTrail: slot " + std::to_string(dropSlot) +
                            " outside the trail of " + std::to_string(camPoseCount_));
  }
  const double t = currentTime();
  const SparseMatrix& A = augmentationMatrices_[slot];
  const int d = stateDimension_;

  reserveWork(z_, d);
  z_.head(d).noalias() = A * x_;
  x_ = z_.head(d);
  reserveWork(scratch_, d, d);
  reserveWork(secondScratch_, d, d);
  auto PAt = scratch_.topLeftCorner(d, d);
  PAt.noalias() = P_ * A.transpose();
  auto APAt = secondScratch_.topLeftCorner(d, d);
  APAt.noalias() = A * PAt;
  P_ = APAt;
  P_ += trailRegularizer_;
  covarianceChanged();

  if (trailTimeStamps_.size() > static_cast<size_t>(slot)) {
    trailTimeStamps_.erase(trailTimeStamps_.begin() + slot);
  }
  trailTimeStamps_.insert(trailTimeStamps_.begin(), t);
}

void EkfImpl::dropFirstTrailPose() {
  // The state index keeps a trail pose whenever it asks for this; without one the two are out of
  // step.
  QUILLMERE_CHECK(!trailTimeStamps_.empty());
  const int d = stateDimension_;
  reserveWork(z_, d);
  z_.head(d).noalias() = dropFirstMatrix_ * x_;
  x_ = z_.head(d);
  reserveWork(scratch_, d, d);
  reserveWork(secondScratch_, d, d);
  auto PSt = scratch_.topLeftCorner(d, d);
  PSt.noalias() = P_ * dropFirstMatrix_.transpose();
  auto SPSt = secondScratch_.topLeftCorner(d, d);
  SPSt.noalias() = dropFirstMatrix_ * PSt;
  P_ = SPSt;
  covarianceChanged();
  trailTimeStamps_.erase(trailTimeStamps_.begin());
}

void EkfImpl::conditionOnLastPose() {
  // Without a trail there is no pose to condition on.
  if (camPoseCount_ == 0) return;
  if (trailTimeStamps_.size() < static_cast<size_t>(camPoseCount_)) {
    util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
    return;
  }
  trailTimeStamps_.pop_back();

  const int o = stateDimension_ - hybridMapEntryCount_ - kPoseEntries;
  const Eigen::Matrix<double, kPoseEntries, kPoseEntries> blockInverse =
      P_.block<kPoseEntries, kPoseEntries>(o, o).partialPivLu().inverse();
  reserveWork(scratch_, o, kPoseEntries);
  auto gain = scratch_.topLeftCorner(o, kPoseEntries);
  gain.noalias() = P_.block(0, o, o, kPoseEntries) * blockInverse;
  // The subtracted rows o..o+6 do not overlap the updated block 0..o-1.
  P_.topLeftCorner(o, o).noalias() -= gain * P_.block(o, 0, kPoseEntries, o);

  const double deviation = parameters_.odometry.noiseConditionOnLastPose;
  P_.block(0, o, o, kPoseEntries).setZero();
  P_.block(o, 0, kPoseEntries, o).setZero();
  P_.block<kPoseEntries, kPoseEntries>(o, o) =
      deviation * deviation * noiseScaleSquared_ *
      Eigen::Matrix<double, kPoseEntries, kPoseEntries>::Identity();
  covarianceChanged();
}

void EkfImpl::setHybridMapPoint(int j, const Eigen::Vector3d& point) {
  const int start = stateDimension_ - hybridMapEntryCount_ + 3 * j;
  const double deviation = parameters_.odometry.noiseHybridMap;
  P_.middleRows(start, 3).setZero();
  P_.middleCols(start, 3).setZero();
  P_.block<3, 3>(start, start) =
      deviation * deviation * noiseScaleSquared_ * Eigen::Matrix3d::Identity();
  x_.segment<3>(start) = point;
  covarianceChanged();
}

void EkfImpl::clearImuBiasCovariance() {
  for (EkfVariable v : {EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT}) {
    const int start = index(v);
    if (start < 0) continue;
    P_.middleRows(start, 3).setZero();
    P_.middleCols(start, 3).setZero();
  }
  covarianceChanged();
}

bool EkfImpl::isPositiveSemiDefinite() const {
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(P_, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success) {
    util::warn("isPositiveSemiDefinite(): EigenSolver failed.\n");
    return false;
  }
  return (solver.eigenvalues().array() >= 0.0).all();
}

}  // namespace odometry

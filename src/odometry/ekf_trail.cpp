// The camera-pose trail of the filter and the covariance operations around it.
//
// Trail slot i holds seven entries from CAM + 7i. Moving poses through the trail is linear and
// exact: x := A x, P := A P Aᵀ with a 0/1 matrix A that has at most one nonzero per row. Row i's
// one lies in column s(i), and s runs in steps of one over a few stretches of rows, so A is kept
// as those runs and the products are copies of x's segments and P's blocks.
//   A_k (augment, losing slot k): slot 0 := current pose, slots 0..k-1 move one older.
//   S (drop slot 0): slots 1..L-1 move one newer, slot L-1 becomes zero.
// Conditioning on the oldest pose b (a: everything before it):
//   P_aa := P_aa - P_ab P_bb⁻¹ P_ba,  P_ab := 0,  P_bb := σ² s I.
#include "odometry/ekf_trail.hpp"

#include "codegen/odometry_filter_parameters.hpp"
#include "odometry/ekf_state.hpp"
#include "util/diagnostics.hpp"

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

void addRun(std::vector<TrailRun>& runs, int first, int end, int source) {
  if (end > first) runs.push_back({first, end - first, source});
}

}  // namespace

EkfTrail::EkfTrail(EkfState& state)
    : EkfStateAccess(state), trailTimeStamps_(state.trailTimeStamps()) {
  buildTrailRuns();
}

void EkfTrail::buildTrailRuns() {
  const int cam = index(EkfVariable::CAM);
  const int pos = index(EkfVariable::POS);
  const int ori = index(EkfVariable::ORI);
  const int n = stateDimension_;
  const int trailEnd = cam + kPoseEntries * camPoseCount_;

  augmentationRuns_.assign(camPoseCount_, {});
  for (int k = 0; k < camPoseCount_; ++k) {
    std::vector<TrailRun>& runs = augmentationRuns_[k];
    const int kept = cam + kPoseEntries * (k + 1);
    addRun(runs, 0, cam, 0);
    addRun(runs, cam, cam + 3, pos);
    addRun(runs, cam + 3, cam + kPoseEntries, ori);
    addRun(runs, cam + kPoseEntries, kept, cam);
    addRun(runs, kept, n, kept);
  }

  dropFirstRuns_.clear();
  addRun(dropFirstRuns_, 0, cam, 0);
  addRun(dropFirstRuns_, cam, trailEnd - kPoseEntries, cam + kPoseEntries);
  addRun(dropFirstRuns_, trailEnd - kPoseEntries, trailEnd, -1);
  addRun(dropFirstRuns_, trailEnd, n, trailEnd);
}

void EkfTrail::moveTrail(const std::vector<TrailRun>& runs) {
  const int d = stateDimension_;
  // Adding +0 keeps every value and turns -0 into +0, as the products A x and A P Aᵀ do.
  auto gather = [&runs](const auto& from, auto to) {
    for (const TrailRun& run : runs) {
      if (run.source < 0) {
        to.segment(run.first, run.count).setZero();
      } else {
        to.segment(run.first, run.count) = from.segment(run.source, run.count).array() + 0.0;
      }
    }
  };
  reserveWork(z_, d);
  gather(x_, z_.head(d));
  x_ = z_.head(d);
  movedCovariance_.resize(d, d);
  for (const TrailRun& columns : runs) {
    for (int k = 0; k < columns.count; ++k) {
      auto to = movedCovariance_.col(columns.first + k);
      if (columns.source < 0) {
        to.setZero();
      } else {
        gather(P_.col(columns.source + k), to);
      }
    }
  }
  P_.swap(movedCovariance_);
  state_.covarianceChanged();
}

void EkfTrail::augmentCameraTrail(int dropSlot) {
  const int slot = dropSlot == -1 ? camPoseCount_ - 1 : dropSlot;
  if (slot < 0 || slot >= camPoseCount_) {
    throw std::out_of_range("augmentCameraTrail: slot " + std::to_string(dropSlot) +
                            " outside the trail of " + std::to_string(camPoseCount_));
  }
  const double t = state_.currentTime();
  moveTrail(augmentationRuns_[slot]);
  const int cam = index(EkfVariable::CAM);
  P_.diagonal().segment<kPoseEntries>(cam).array() += kTrailRegularization * noiseScaleSquared_;

  if (trailTimeStamps_.size() > static_cast<size_t>(slot)) {
    trailTimeStamps_.erase(trailTimeStamps_.begin() + slot);
  }
  trailTimeStamps_.insert(trailTimeStamps_.begin(), t);
}

void EkfTrail::dropFirstTrailPose() {
  // The state index keeps a trail pose whenever it asks for this; without one the two are out of
  // step.
  QUILLMERE_CHECK(!trailTimeStamps_.empty());
  moveTrail(dropFirstRuns_);
  trailTimeStamps_.erase(trailTimeStamps_.begin());
}

void EkfTrail::conditionOnLastPose() {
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

  const double deviation = parameters_.noiseConditionOnLastPose;
  P_.block(0, o, o, kPoseEntries).setZero();
  P_.block(o, 0, kPoseEntries, o).setZero();
  P_.block<kPoseEntries, kPoseEntries>(o, o) =
      deviation * deviation * noiseScaleSquared_ *
      Eigen::Matrix<double, kPoseEntries, kPoseEntries>::Identity();
  state_.covarianceChanged();
}

Eigen::MatrixXd EkfTrail::getAugmentationMatrix() const {
  if (augmentationRuns_.empty()) return Eigen::MatrixXd();
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(stateDimension_, stateDimension_);
  for (const TrailRun& run : augmentationRuns_.back()) {
    for (int k = 0; k < run.count; ++k) A(run.first + k, run.source + k) = 1.0;
  }
  return A;
}

}  // namespace odometry

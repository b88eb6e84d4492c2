// The level. A visual update changes the velocity by c = K y, whose covariance for a consistent
// filter is what the update took from the velocity's covariance: C = P_before − P_after. So
// n = cᵀ C⁺ c follows a chi-square distribution with rank(C) degrees of freedom d, and over a
// window the level Σ n / Σ d is one. A filter whose visual noise is k times too small has level
// k in every window alike; the ratio of two windows' levels leaves k out. The latest window's
// level is the median of its frames' n / d, which one frame of wrong matches does not move; the
// reference's the mean, which the tail of such frames raises: both err towards no alarm.

#include "odometry/innovation_level_check.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <vector>

namespace odometry {

namespace {

// The latest window and the reference window just before it. The reference is only taken once
// the filter has updated for both windows' length: over its first seconds of updates the level
// climbs as the trail fills and the tracks lengthen.
constexpr double kLatestSeconds = 0.5;
constexpr double kReferenceSeconds = 3.0;
// Fewer updates leave a level to one or two tracks' luck.
constexpr std::size_t kMinLatestFrames = 5;
constexpr int kMinReferenceFrames = 20;
// Independent corrections would keep the ratio of these windows' levels below 3 but once in a
// million (near an F distribution with tens and hundreds of degrees of freedom). Healthy
// filters swing up to fourfold, as scenes change and corrections correlate over frames; a
// tenfold rise is no such swing.
constexpr double kMaxRise = 10.0;
// Directions the update took less than this share of the largest variance reduction from carry
// no information: they would divide by rounding errors.
constexpr double kRankFloor = 1e-6;

class InnovationLevelCheckImpl final : public InnovationLevelCheck {
 public:
  void addFrame(double time,
                const Eigen::Vector3d& correction,
                const Eigen::Matrix3d& covarianceBefore,
                const Eigen::Matrix3d& covarianceAfter) override {
    const Eigen::Matrix3d taken = covarianceBefore - covarianceAfter;
    eigen_.compute(0.5 * (taken + taken.transpose()));
    const Eigen::Vector3d& variances = eigen_.eigenvalues();
    const double largest = variances.maxCoeff();
    if (!(largest > 0.0)) return;
    const Eigen::Vector3d components = eigen_.eigenvectors().transpose() * correction;
    Entry entry{time, 0.0, 0};
    for (int i = 0; i < 3; ++i) {
      if (variances[i] <= kRankFloor * largest) continue;
      entry.squares += components[i] * components[i] / variances[i];
      ++entry.dof;
    }
    if (!firstTime_) firstTime_ = time;
    entries_.push_back(entry);
    while (entries_.front().time <= time - kLatestSeconds - kReferenceSeconds) {
      entries_.pop_front();
    }
  }

  void restart() override {
    entries_.clear();
    firstTime_.reset();
  }

  std::optional<double> rise() const override {
    if (entries_.empty() ||
        entries_.back().time - *firstTime_ < kLatestSeconds + kReferenceSeconds) {
      return std::nullopt;
    }
    const double split = entries_.back().time - kLatestSeconds;
    latestLevels_.clear();
    double referenceSquares = 0.0;
    int referenceDof = 0;
    int referenceFrames = 0;
    for (const Entry& entry : entries_) {
      if (entry.time > split) {
        latestLevels_.push_back(entry.squares / double(entry.dof));
      } else {
        referenceSquares += entry.squares;
        referenceDof += entry.dof;
        ++referenceFrames;
      }
    }
    if (latestLevels_.size() < kMinLatestFrames || referenceFrames < kMinReferenceFrames ||
        !(referenceSquares > 0.0)) {
      return std::nullopt;
    }
    const auto middle = latestLevels_.begin() + std::ptrdiff_t(latestLevels_.size() / 2);
    std::nth_element(latestLevels_.begin(), middle, latestLevels_.end());
    const double rise = *middle / (referenceSquares / double(referenceDof));
    if (rise > kMaxRise) return rise;
    return std::nullopt;
  }

  double evidenceSeconds() const override { return kLatestSeconds; }

 private:
  struct Entry {
    double time;     // seconds
    double squares;  // the normalised square n
    int dof;         // d
  };

  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen_;
  std::deque<Entry> entries_;
  std::optional<double> firstTime_;
  mutable std::vector<double> latestLevels_;  // work space of rise()
};

}  // namespace

std::unique_ptr<InnovationLevelCheck> buildInnovationLevelCheck() {
  return std::make_unique<InnovationLevelCheckImpl>();
}

}  // namespace odometry

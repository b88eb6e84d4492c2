#include "odometry/time_shift_estimator.hpp"

#include "util/robust_statistics.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

// Notation: interval i spans frame times t0_i < t1_i, Δt_i = t1_i - t0_i, and shows rotation θ_i.
// G(τ) is the integral of the smoothed gyroscope rates up to IMU time τ, piecewise quadratic
// between readings (rates linear between them), so G'(τ) = ω(τ). The residual at shift d and rate
// offset b is
//   r_i = θ_i - (G(t1_i - d) - G(t0_i - d)) - b Δt_i,
// with ∂r_i/∂d = ω(t1_i - d) - ω(t0_i - d) and ∂r_i/∂b = -Δt_i I. Residuals are weighed by W, the
// inverse of their covariance; for a given d the best b is the linear fit Σ Δt_i (θ_i - ΔG_i) /
// Σ Δt_i² whatever W, so the grid search scans d alone.

namespace odometry {
namespace {

// A Gaussian prior's 99.7 % range, in deviations: the search's and the filter's bound.
constexpr double kBoundDeviations = 3.0;
// The window's length, seconds: long enough for a walk's or a flight's turns to tell the shift
// within milliseconds, short enough that the gyroscope's bias stays one constant over it.
constexpr double kWindowSeconds = 20.0;
// The fit follows new frames this often (s); one fit of a full window costs a few milliseconds.
constexpr double kRefitSeconds = 0.5;
constexpr int kCoarseGridSteps = 5;  // fine steps
constexpr double kGridStep = 0.001;  // s
constexpr int kGaussNewtonIterations = 3;
// The deviation (s) of the Gaussian that smooths the gyroscope's rates before the fit. As d moves,
// readings enter and leave each interval's span, and their noise makes the cost jagged on the
// scale of the readings' spacing, with false minima far from the truth where the rates change
// slowly; a walk's and a flight's rates change over tenths of a second and pass it nearly whole
// (a wider kernel already bent a handheld walk's fit).
constexpr double kRateSmoothingSeconds = 0.010;
constexpr double kSmoothingReach = 3.0;  // deviations of the kernel
// The evidence must tell the shift this many times better (in deviation) than the prior, to 10 ms
// with the prior of 30 ms, before it is used: a start in motion is better off with an early shift
// right to a third of the prior than with none, now that the deviation covers a weak window's
// jumps between minima.
constexpr double kEvidenceOverPrior = 3.0;
// The rates' changes must exceed what the gyroscope's noise gives them by this many deviations of
// that noise's scatter (one in about 700 windows without excitation passes).
constexpr double kExcitationDeviations = 3.0;
// Intervals a fit needs for a residual scatter worth the name (four unknowns, three rows each).
constexpr int kMinIntervals = 10;
// The median of the length of a 3-d standard normal vector: turns a median residual into a
// per-axis deviation.
constexpr double kChi3Median = 1.5382;
// Intervals whose residual length is beyond this many per-axis deviations (the 99 % point of the
// chi distribution with 3 degrees of freedom) are left out of the final fit.
constexpr double kInlierDeviations = 3.368;
// Blocks of the window's time left out in turn to see how far the shift moves.
constexpr int kJackknifeBlocks = 10;
// A residual's correlation with the next one is taken at most this high, so the widening of the
// variance for correlated residuals stays finite.
constexpr double kMaxCorrelation = 0.95;
// Fits of the shift, each with the residuals' covariance at the one before, the first at the
// unweighted fit's.
constexpr int kWeightPasses = 3;
// Keeps the residuals' covariance invertible where an axis fits (nearly) exactly, relative to its
// trace.
constexpr double kCovarianceFloor = 1e-6;

// Tracks a frame pair needs for the rotation and translation direction (five unknowns) with a
// median misfit to weigh them by.
constexpr int kMinTracks = 8;
constexpr int kRotationIterations = 3;
constexpr int kEpipolarIterations = 5;
// Relative to the normal matrix's trace; far below any observed direction's information.
constexpr double kDirectionDamping = 1e-9;
// Tracks whose ray misfit is beyond this many median misfits are down-weighted (Huber), so the
// near points of a translating camera cannot drag the rotation.
constexpr double kHuberMedians = 3.0;

Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

// R <- exp(step) R.
void turn(Eigen::Matrix3d& rotation, const Eigen::Vector3d& step) {
  const double angle = step.norm();
  if (angle > 0.0) rotation = Eigen::AngleAxisd(angle, step / angle).toRotationMatrix() * rotation;
}

struct Interval {
  double start;
  double end;
  Eigen::Vector3d rotation;
};

struct GyroReading {
  double time;
  Eigen::Vector3d rate;
};

struct SmoothedReading {
  double time;
  Eigen::Vector3d rate;
  Eigen::Vector3d integral;  // G(time)
};

// What the cost of a set of intervals at one shift needs, summed over them: Σ rᵀ W r, Σ Δt r and
// Σ Δt² of the residuals before the rate offset.
struct CostSums {
  double squares = 0.0;
  Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
  double durations = 0.0;

  void add(const CostSums& other) {
    squares += other.squares;
    weighted += other.weighted;
    durations += other.durations;
  }
  // The sum of weighted squared residuals with the best rate offset.
  double cost(const Eigen::Matrix3d& weight) const {
    return squares - weighted.dot(weight * weighted) / durations;
  }
};

class TimeShiftEstimatorImpl final : public TimeShiftEstimator {
 public:
  explicit TimeShiftEstimatorImpl(double priorDeviation)
      : priorVariance_(priorDeviation * priorDeviation),
        bound_(kBoundDeviations * priorDeviation),
        gridSteps_(static_cast<int>(std::floor(bound_ / kGridStep))) {}

  void addGyro(double time, const Eigen::Vector3d& rate) override {
    if (!gyro_.empty() && !(time > gyro_.back().time)) return;
    gyro_.push_back({time, rate});
  }

  void addRotation(double startTime, double endTime, const Eigen::Vector3d& rotation) override {
    if (!(endTime > startTime) || !rotation.allFinite()) return;
    intervals_.push_back({startTime, endTime, rotation});
    while (intervals_.front().end < endTime - kWindowSeconds) intervals_.pop_front();
    // Readings needed by the oldest interval at any shift and by the smoothing, and one before
    // them to interpolate.
    const double oldestNeeded =
        intervals_.front().start - bound_ - kSmoothingReach * kRateSmoothingSeconds;
    while (gyro_.size() > 2 && gyro_[1].time <= oldestNeeded) gyro_.pop_front();
    if (endTime - lastFitTime_ >= kRefitSeconds) {
      lastFitTime_ = endTime;
      // A camera's offset does not change: a window that cannot tell it keeps the last one.
      if (std::optional<Estimate> estimate = fit()) estimate_ = estimate;
    }
  }

  std::optional<Estimate> estimate() const override { return estimate_; }

 private:
  // Index of the reading at or before IMU time `time`, within [0, size - 2].
  std::size_t segment(double time) const {
    const auto after = std::upper_bound(
        rates_.begin(), rates_.end(), time, [](double t, const SmoothedReading& r) {
          return t < r.time;
        });
    const std::ptrdiff_t index = std::distance(rates_.begin(), after) - 1;
    return static_cast<std::size_t>(
        std::clamp<std::ptrdiff_t>(index, 0, static_cast<std::ptrdiff_t>(rates_.size()) - 2));
  }

  Eigen::Vector3d rateAt(double time) const {
    const std::size_t k = segment(time);
    const SmoothedReading& a = rates_[k];
    const SmoothedReading& b = rates_[k + 1];
    const double u = (time - a.time) / (b.time - a.time);
    return a.rate + u * (b.rate - a.rate);
  }

  Eigen::Vector3d integralAt(double time) const {
    const std::size_t k = segment(time);
    const SmoothedReading& a = rates_[k];
    const SmoothedReading& b = rates_[k + 1];
    const double h = b.time - a.time;
    const double u = time - a.time;
    return a.integral + u * a.rate + (0.5 * u * u / h) * (b.rate - a.rate);
  }

  Eigen::Vector3d residual(const Interval& interval, double shift) const {
    return interval.rotation -
           (integralAt(interval.end - shift) - integralAt(interval.start - shift));
  }

  // The readings' rates smoothed by a Gaussian of kRateSmoothingSeconds (weights by index: the
  // readings come evenly), and their integral. Returns the kernel's autocorrelation by lag in
  // readings, Σ_j k_j k_{j+m}: the smoothed noise's covariance in readings' variances.
  std::vector<double> smoothRates() {
    std::vector<double> spacings;
    for (std::size_t k = 1; k < gyro_.size(); ++k) {
      spacings.push_back(gyro_[k].time - gyro_[k - 1].time);
    }
    const double spacing = util::median(spacings);
    const int reach =
        static_cast<int>(std::ceil(kSmoothingReach * kRateSmoothingSeconds / spacing));
    std::vector<double> kernel(2 * reach + 1);
    double total = 0.0;
    for (int j = -reach; j <= reach; ++j) {
      const double u = j * spacing / kRateSmoothingSeconds;
      total += kernel[j + reach] = std::exp(-0.5 * u * u);
    }
    for (double& weight : kernel) weight /= total;
    const int count = static_cast<int>(gyro_.size());
    rates_.resize(gyro_.size());
    for (int k = 0; k < count; ++k) {
      Eigen::Vector3d rate = Eigen::Vector3d::Zero();
      for (int j = -reach; j <= reach; ++j) {
        rate += kernel[j + reach] * gyro_[std::clamp(k + j, 0, count - 1)].rate;
      }
      rates_[k] = {gyro_[k].time, rate, Eigen::Vector3d::Zero()};
      if (k > 0) {
        rates_[k].integral = rates_[k - 1].integral + 0.5 * (rates_[k].time - rates_[k - 1].time) *
                                                          (rates_[k - 1].rate + rate);
      }
    }
    std::vector<double> autocorrelation(kernel.size(), 0.0);
    for (std::size_t lag = 0; lag < kernel.size(); ++lag) {
      for (std::size_t j = 0; j + lag < kernel.size(); ++j) {
        autocorrelation[lag] += kernel[j] * kernel[j + lag];
      }
    }
    spacing_ = spacing;
    return autocorrelation;
  }

  // Per block of `blocks` (values 0 .. kJackknifeBlocks - 1), the cost sums at grid index
  // `index` (shift index · kGridStep), kept in `cache`.
  const std::vector<CostSums>& sumsAt(const std::vector<const Interval*>& used,
                                      const std::vector<int>& blocks,
                                      const Eigen::Matrix3d& weight,
                                      int index,
                                      std::vector<std::vector<CostSums>>& cache) const {
    std::vector<CostSums>& sums = cache[index + gridSteps_];
    if (!sums.empty()) return sums;
    sums.resize(kJackknifeBlocks);
    const double shift = index * kGridStep;
    for (std::size_t i = 0; i < used.size(); ++i) {
      const double duration = used[i]->end - used[i]->start;
      const Eigen::Vector3d r = residual(*used[i], shift);
      CostSums& block = sums[blocks[i]];
      block.squares += r.dot(weight * r);
      block.weighted += duration * r;
      block.durations += duration * duration;
    }
    return sums;
  }

  // The grid shift of least cost of the intervals outside block `leftOut` (none: -1), a coarse
  // scan of the whole bound, then a fine one around its minimum: the smoothed rates change little
  // over a coarse step.
  double bestShift(const std::vector<const Interval*>& used,
                   const std::vector<int>& blocks,
                   const Eigen::Matrix3d& weight,
                   int leftOut,
                   std::vector<std::vector<CostSums>>& cache) const {
    const auto costAt = [&](int index) {
      CostSums sums;
      const std::vector<CostSums>& perBlock = sumsAt(used, blocks, weight, index, cache);
      for (int block = 0; block < kJackknifeBlocks; ++block) {
        if (block != leftOut) sums.add(perBlock[block]);
      }
      return sums.cost(weight);
    };
    const auto scan = [&](int from, int to, int step) {
      int best = from;
      double bestCost = std::numeric_limits<double>::infinity();
      for (int index = from; index <= to; index += step) {
        const double c = costAt(index);
        if (c < bestCost) {
          bestCost = c;
          best = index;
        }
      }
      return best;
    };
    const int coarseReach = gridSteps_ / kCoarseGridSteps * kCoarseGridSteps;
    const int coarse = scan(-coarseReach, coarseReach, kCoarseGridSteps);
    const int fine = scan(std::max(coarse - kCoarseGridSteps, -gridSteps_),
                          std::min(coarse + kCoarseGridSteps, gridSteps_),
                          1);
    return fine * kGridStep;
  }

  std::optional<Estimate> fit() {
    if (gyro_.size() < 3) return std::nullopt;
    const std::vector<double> autocorrelation = smoothRates();
    std::vector<const Interval*> used;
    for (const Interval& interval : intervals_) {
      if (interval.start - bound_ >= rates_.front().time &&
          interval.end + bound_ <= rates_.back().time) {
        used.push_back(&interval);
      }
    }
    if (static_cast<int>(used.size()) < kMinIntervals) return std::nullopt;

    // A first pass over every interval, unweighted, finds the bulk; intervals far off it leave.
    const std::vector<int> oneBlock(used.size(), 0);
    const std::size_t gridSize = static_cast<std::size_t>(2 * gridSteps_ + 1);
    std::vector<std::vector<CostSums>> cache(gridSize);
    double shift = bestShift(used, oneBlock, Eigen::Matrix3d::Identity(), -1, cache);
    const Eigen::Vector3d offset = rateOffset(used, shift);
    std::vector<double> lengths;
    lengths.reserve(used.size());
    for (const Interval* interval : used) {
      lengths.push_back(
          (residual(*interval, shift) - offset * (interval->end - interval->start)).norm());
    }
    std::vector<double> sorted = lengths;
    const double deviation = util::median(sorted) / kChi3Median;
    std::vector<const Interval*> inliers;
    for (std::size_t i = 0; i < used.size(); ++i) {
      if (lengths[i] <= kInlierDeviations * deviation) inliers.push_back(used[i]);
    }
    if (static_cast<int>(inliers.size()) < kMinIntervals) return std::nullopt;
    // The weights follow the shift: at a wrong one the best axes misfit most.
    const std::vector<int> inlierBlock(inliers.size(), 0);
    Eigen::Matrix3d weight = residualWeight(inliers, shift);
    for (int pass = 1; pass < kWeightPasses; ++pass) {
      cache.assign(gridSize, {});
      shift = bestShift(inliers, inlierBlock, weight, -1, cache);
      weight = residualWeight(inliers, shift);
    }

    // Blocks of the window's time, each left out in turn to see how far the shift moves.
    const double firstEnd = inliers.front()->end;
    const double blockSeconds = (inliers.back()->end - firstEnd) / kJackknifeBlocks;
    std::vector<int> blocks(inliers.size());
    std::vector<int> blockCount(kJackknifeBlocks, 0);
    for (std::size_t i = 0; i < inliers.size(); ++i) {
      blocks[i] = std::min(
          kJackknifeBlocks - 1,
          blockSeconds > 0.0 ? static_cast<int>((inliers[i]->end - firstEnd) / blockSeconds) : 0);
      ++blockCount[blocks[i]];
    }
    cache.assign(gridSize, {});
    shift = bestShift(inliers, blocks, weight, -1, cache);
    // The jackknife finds each left-out fit's own minimum, not a step from the whole window's: a
    // weak window's cost has several minima, between which the fits jump.
    std::vector<double> moves;
    for (int block = 0; block < kJackknifeBlocks; ++block) {
      if (blockCount[block] > 0) moves.push_back(bestShift(inliers, blocks, weight, block, cache));
    }
    if (moves.size() < 2) return std::nullopt;

    // Gauss-Newton on (d, b) from the grid's minimum.
    Eigen::Vector4d parameters;
    parameters << shift, rateOffset(inliers, shift);
    Eigen::Matrix4d information;
    Eigen::Vector4d gradient;
    double squares = 0.0;
    double products = 0.0;
    double noiseInformation = 0.0;
    // The variance per axis of one reading's noise; the smoothed rates' noise at lag m readings
    // has its autocorrelation's share of it.
    const double gyroVariance = readingNoiseVariance();
    for (int iteration = 0; iteration <= kGaussNewtonIterations; ++iteration) {
      information.setZero();
      gradient.setZero();
      squares = products = noiseInformation = 0.0;
      Eigen::Vector3d previous = Eigen::Vector3d::Zero();
      for (std::size_t i = 0; i < inliers.size(); ++i) {
        const Interval& interval = *inliers[i];
        const double duration = interval.end - interval.start;
        Eigen::Matrix<double, 3, 4> jacobian;
        jacobian.col(0) =
            rateAt(interval.end - parameters(0)) - rateAt(interval.start - parameters(0));
        jacobian.rightCols<3>() = -duration * Eigen::Matrix3d::Identity();
        const Eigen::Vector3d r =
            residual(interval, parameters(0)) - parameters.tail<3>() * duration;
        information.noalias() += jacobian.transpose() * weight * jacobian;
        gradient.noalias() += jacobian.transpose() * weight * r;
        const std::size_t lag = std::min<std::size_t>(
            static_cast<std::size_t>(std::lround(duration / spacing_)), autocorrelation.size());
        const double lagged = lag < autocorrelation.size() ? autocorrelation[lag] : 0.0;
        noiseInformation +=
            weight.trace() * gyroVariance * 2.0 * (autocorrelation.front() - lagged);
        squares += r.dot(weight * r);
        if (i > 0) products += r.dot(weight * previous);
        previous = r;
      }
      // The last pass only measures at the solution.
      if (iteration == kGaussNewtonIterations) break;
      const Eigen::LDLT<Eigen::Matrix4d> solver(information);
      if (solver.info() != Eigen::Success) return std::nullopt;
      parameters -= solver.solve(gradient);
      parameters(0) = std::clamp(parameters(0), -bound_, bound_);
    }
    shift = parameters(0);
    if (std::abs(shift) >= bound_ - kGridStep) return std::nullopt;

    // The rates at the ends are read from noisy readings, whose noise alone would make a steady
    // turn look like evidence: only what the rates' changes exceed of it counts, and only when
    // the excess is beyond the noise's own scatter (a chi-square of 3 per interval, about 3 n
    // degrees of freedom).
    const double noiseScatter = noiseInformation * std::sqrt(2.0 / (3.0 * inliers.size()));
    if (information(0, 0) - noiseInformation < kExcitationDeviations * noiseScatter) {
      return std::nullopt;
    }
    information(0, 0) -= noiseInformation;
    const Eigen::LDLT<Eigen::Matrix4d> solver(information);
    if (solver.info() != Eigen::Success) return std::nullopt;
    // The residuals' scatter, widened for the correlation of neighbouring residuals: errors that
    // persist over frames (a sideways motion faking rotation) carry less evidence than their
    // count says.
    const int freedom = 3 * static_cast<int>(inliers.size()) - 4;
    const double correlation = std::clamp(products / squares, 0.0, kMaxCorrelation);
    const double widening = (1.0 + correlation) / (1.0 - correlation);
    const double formal = squares / freedom * widening * solver.solve(Eigen::Vector4d::UnitX())(0);
    // Errors that persist longer, and a cost of several minima, show in how far the shift moves
    // when one block of the window is left out (the delete-a-block jackknife); the evidence is
    // the larger of the two variances.
    double mean = 0.0;
    for (double move : moves) mean += move / moves.size();
    double jackknife = 0.0;
    for (double move : moves) jackknife += (move - mean) * (move - mean);
    jackknife *= (moves.size() - 1.0) / moves.size();
    const double evidence = std::max(formal, jackknife);
    if (!(evidence > 0.0) || evidence * kEvidenceOverPrior * kEvidenceOverPrior > priorVariance_) {
      return std::nullopt;
    }
    const double posteriorInformation = 1.0 / evidence + 1.0 / priorVariance_;
    return Estimate{shift / evidence / posteriorInformation, 1.0 / posteriorInformation};
  }

  // The inverse of the covariance of the residuals at `shift`. The camera's rotation about its
  // optical axis is told apart from a translation, and about the other axes often not: weighed by
  // their scatter, the better axes speak rather than drown in the errors a translation makes.
  Eigen::Matrix3d residualWeight(const std::vector<const Interval*>& used, double shift) const {
    const Eigen::Vector3d offset = rateOffset(used, shift);
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const Interval* interval : used) {
      const Eigen::Vector3d r =
          residual(*interval, shift) - offset * (interval->end - interval->start);
      covariance.noalias() += r * r.transpose();
    }
    covariance /= static_cast<double>(used.size());
    covariance.diagonal().array() += kCovarianceFloor * covariance.trace();
    return covariance.inverse();
  }

  // The variance per axis of one reading's noise (rad²/s²), from second differences of the raw
  // readings, which a motion's smooth rates barely reach: a difference ω(k+1) - 2 ω(k) + ω(k-1) of
  // white noise has six times the variance of a reading.
  double readingNoiseVariance() const {
    if (gyro_.size() < 3) return 0.0;
    double squares = 0.0;
    for (std::size_t k = 1; k + 1 < gyro_.size(); ++k) {
      squares += (gyro_[k + 1].rate - 2.0 * gyro_[k].rate + gyro_[k - 1].rate).squaredNorm();
    }
    return squares / (18.0 * static_cast<double>(gyro_.size() - 2));
  }

  Eigen::Vector3d rateOffset(const std::vector<const Interval*>& used, double shift) const {
    Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
    double durations = 0.0;
    for (const Interval* interval : used) {
      const double duration = interval->end - interval->start;
      weighted += duration * residual(*interval, shift);
      durations += duration * duration;
    }
    return weighted / durations;
  }

  const double priorVariance_;
  const double bound_;
  const int gridSteps_;           // grid points either side of zero within the bound
  std::deque<GyroReading> gyro_;  // as read
  std::deque<Interval> intervals_;
  double lastFitTime_ = -std::numeric_limits<double>::infinity();
  std::optional<Estimate> estimate_;
  // The readings of the window with smoothed rates, and their spacing (s), rebuilt by each fit.
  std::vector<SmoothedReading> rates_;
  double spacing_ = 0.0;
};

}  // namespace

std::unique_ptr<TimeShiftEstimator> buildTimeShiftEstimator(double priorDeviation) {
  return std::make_unique<TimeShiftEstimatorImpl>(priorDeviation);
}

// Two stages, each Gauss-Newton with Huber weights. First the rotation alone, p ≈ R c: with
// R <- exp(δ) R the misfit p - R c moves by [R c]x δ. A moving camera's near points also shift by
// parallax, which that fit takes for rotation (a sideways motion of 1 m/s past points 5 m away
// fakes 0.2 rad/s), so then the epipolar constraint: p, R c and the translation direction t are
// coplanar, e = (t x R c) · p = t · (u x p) with u = R c. t starts as the direction that fits the
// planes best (least eigenvector of Σ a aᵀ, a = u x p); then both move: ∂e/∂δ = (t · u) p - (u · p)
// t, and with t <- t + B τ (B spanning t's tangent plane), ∂e/∂τ = Bᵀ (u x p).
std::optional<Eigen::Vector3d> rotationBetweenFrames(const TrackRays& previous,
                                                     const TrackRays& current) {
  std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;  // previous, current
  for (const auto& [id, ray] : current) {
    const auto match = previous.find(id);
    if (match != previous.end()) pairs.emplace_back(match->second, ray);
  }
  if (static_cast<int>(pairs.size()) < kMinTracks) return std::nullopt;
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  std::vector<double> misfits(pairs.size());
  std::vector<double> sorted;
  for (int iteration = 0; iteration < kRotationIterations; ++iteration) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      misfits[i] = (pairs[i].first - rotation * pairs[i].second).norm();
    }
    sorted = misfits;
    const double threshold = kHuberMedians * util::median(sorted);
    Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
    Eigen::Vector3d gradient = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Eigen::Vector3d turned = rotation * pairs[i].second;
      const Eigen::Matrix3d jacobian = skew(turned);
      const double weight = util::huberWeight(misfits[i], threshold);
      information.noalias() += weight * jacobian.transpose() * jacobian;
      gradient.noalias() += weight * jacobian.transpose() * (pairs[i].first - turned);
    }
    const Eigen::LDLT<Eigen::Matrix3d> solver(information);
    if (solver.info() != Eigen::Success) return std::nullopt;
    const Eigen::Vector3d step = -solver.solve(gradient);
    if (!step.allFinite()) return std::nullopt;
    turn(rotation, step);
  }
  // The translation direction that fits the planes best, then both together.
  Eigen::Matrix3d planes = Eigen::Matrix3d::Zero();
  for (const auto& [p, c] : pairs) {
    const Eigen::Vector3d normal = (rotation * c).cross(p);
    planes.noalias() += normal * normal.transpose();
  }
  Eigen::Vector3d direction =
      Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(planes).eigenvectors().col(0);
  for (int iteration = 0; iteration < kEpipolarIterations; ++iteration) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      misfits[i] = std::abs(direction.cross(rotation * pairs[i].second).dot(pairs[i].first));
    }
    sorted = misfits;
    const double threshold = kHuberMedians * util::median(sorted);
    // The direction moves in its tangent plane.
    Eigen::Matrix<double, 3, 2> tangent;
    tangent.col(0) = direction.unitOrthogonal();
    tangent.col(1) = direction.cross(tangent.col(0));
    Eigen::Matrix<double, 5, 5> information = Eigen::Matrix<double, 5, 5>::Zero();
    Eigen::Matrix<double, 5, 1> gradient = Eigen::Matrix<double, 5, 1>::Zero();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Eigen::Vector3d& p = pairs[i].first;
      const Eigen::Vector3d u = rotation * pairs[i].second;
      Eigen::Matrix<double, 5, 1> jacobian;
      jacobian.head<3>() = direction.dot(u) * p - u.dot(p) * direction;
      jacobian.tail<2>() = tangent.transpose() * u.cross(p);
      const double weight = util::huberWeight(misfits[i], threshold);
      information.noalias() += weight * jacobian * jacobian.transpose();
      gradient.noalias() += weight * direction.cross(u).dot(p) * jacobian;
    }
    // Without translation its direction is free; the damping keeps the solve defined.
    information.diagonal().array() += kDirectionDamping * information.trace();
    const Eigen::Matrix<double, 5, 1> step = -information.ldlt().solve(gradient);
    if (!step.allFinite()) return std::nullopt;
    turn(rotation, step.head<3>());
    direction = (direction + tangent * step.tail<2>()).normalized();
  }
  const Eigen::AngleAxisd fitted(rotation);
  return Eigen::Vector3d(fitted.angle() * fitted.axis());
}

}  // namespace odometry

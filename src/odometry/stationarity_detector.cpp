// The Dickey–Fuller regression of one window, in the code's notation: v = values_, d =
// differences_, N = capacity_.
//
//   x̄ = Σv / N,  ȳ = Σd / N
//   Sxx = Σ(v − x̄)²,  Sxy = Σ(v − x̄)(d − ȳ)
//   β = Sxy / Sxx,  α = ȳ − β·x̄
//   s² = Σ(d − β·v − α)² / (N − 2)
//   se(β) = √(s² / Sxx),  statistic = β / se(β)
//
// The slot order of the ring does not matter to any of the sums. Degenerate windows (Sxx = 0) are
// not guarded: their IEEE results fail every threshold comparison.
#include "odometry/stationarity_detector.hpp"

#include "codegen/odometry_propagation_parameters.hpp"
#include "codegen/odometry_rest_parameters.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace odometry {

namespace {

// The regression needs N − 2 > 0 degrees of freedom.
constexpr int kMinWindow = 3;

// Interval means a rest period needs before their scatter is trusted: from fewer, a real drone's
// vibration can look ten times calmer than it is.
constexpr int kMinRestIntervals = 8;
// Standard deviations from the rest period's mean that contradict rest.
constexpr double kRestContradictionSigmas = 5.0;

}  // namespace

void StationarityRingBuffer::init(int capacity) {
  QUILLMERE_CHECK(capacity >= kMinWindow);
  capacity_ = capacity;
  previousValue_ = 0;
  values_.setZero(capacity);
  differences_.setZero(capacity);
  count_ = 0;
  next_ = -1;
  slope_ = 0;
  slopeStandardError_ = 0;
  stdev_ = 0;
}

void StationarityRingBuffer::push(double value) {
  if (next_ < 0) {
    next_ = 0;
    previousValue_ = value;
    return;
  }
  if (count_ < capacity_) {
    ++count_;
  }
  values_[next_] = previousValue_;
  differences_[next_] = value - previousValue_;
  previousValue_ = value;
  next_ = (next_ + 1) % capacity_;
  if (count_ == capacity_) {
    updateStatistics();
    stdev_ = util::standardDeviation(values_);
  }
}

void StationarityRingBuffer::updateStatistics() {
  const double n = capacity_;
  const double meanValue = values_.sum() / n;
  const double meanDifference = differences_.sum() / n;
  const auto centredValues = values_.array() - meanValue;
  const double sxx = centredValues.square().sum();
  const double sxy = (centredValues * (differences_.array() - meanDifference)).sum();
  const double slope = sxy / sxx;
  const double intercept = meanDifference - slope * meanValue;
  const double ssr = (differences_.array() - slope * values_.array() - intercept).square().sum();
  const double residualVariance = ssr / (n - 2);
  slope_ = slope;
  slopeStandardError_ = std::sqrt(residualVariance / sxx);
}

ImuStationarityDetector::ImuStationarityDetector(const OdometryRestParameters& parameters)
    : parameters_(parameters) {
  const double size = parameters_.imuStationaryBufferSize;
  // Written so that a not-a-number fails too; the upper end keeps the truncation defined.
  if (!(size >= kMinWindow && size <= std::numeric_limits<int>::max())) {
    throw std::runtime_error(util::format(
        "imuStationaryBufferSize must be a window of at least %d samples (3.0 to %d), got %g",
        kMinWindow,
        std::numeric_limits<int>::max(),
        size));
  }
  for (StationarityRingBuffer& axis : axes_) {
    axis.init(static_cast<int>(size));
  }
}

void ImuStationarityDetector::push(const Eigen::Vector3d& acc) {
  for (int i = 0; i < 3; ++i) {
    axes_[i].push(acc[i]);
  }
}

bool ImuStationarityDetector::isStationary() const {
  if (!isFull()) {
    return false;
  }
  for (const StationarityRingBuffer& axis : axes_) {
    if (!(axis.statistic() < parameters_.imuStationaryThresholdStatistic)) {
      return false;
    }
  }
  for (const StationarityRingBuffer& axis : axes_) {
    if (!(axis.stdev() < parameters_.imuStationaryThresholdStdev)) {
      return false;
    }
  }
  return true;
}

bool ImuStationarityDetector::isFull() const {
  return std::all_of(std::begin(axes_), std::end(axes_), [](const StationarityRingBuffer& axis) {
    return axis.isFull();
  });
}

double ImuStationarityDetector::maxStatistic() const {
  if (!isFull()) {
    return 0;
  }
  return std::max({axes_[0].statistic(), axes_[1].statistic(), axes_[2].statistic()});
}

double ImuStationarityDetector::maxStdev() const {
  if (!isFull()) {
    return 0;
  }
  return std::max({axes_[0].stdev(), axes_[1].stdev(), axes_[2].stdev()});
}

ImuRestCheck::ImuRestCheck(const OdometryPropagationParameters& parameters)
    : parameters_(parameters) {}

void ImuRestCheck::push(const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc) {
  intervalSum_.head<3>() += gyro;
  intervalSum_.tail<3>() += acc;
  ++intervalCount_;
}

bool ImuRestCheck::contradictsRest(bool visuallyMoving, double frameInterval) {
  const int count = intervalCount_;
  const Vector6d mean = count > 0 ? Vector6d(intervalSum_ / count) : Vector6d::Zero();
  intervalSum_.setZero();
  intervalCount_ = 0;
  if (visuallyMoving) {
    restCount_ = 0;
    restMean_.setZero();
    restSquares_.setZero();
    unsettledCount_ = 0;
    return false;
  }
  if (count == 0) return false;
  if (restCount_ >= kMinRestIntervals && frameInterval > 0.0) {
    // The white noise of the densities, averaged over the interval.
    const double gyroFloor = parameters_.noiseProcessGyro / std::sqrt(frameInterval);
    const double accFloor = parameters_.noiseProcessAcc / std::sqrt(frameInterval);
    double worst = 0.0;
    for (int axis = 0; axis < 6; ++axis) {
      // The new mean's scatter plus the uncertainty of the rest period's mean.
      const double variance = restSquares_(axis) / (restCount_ - 1) * (1.0 + 1.0 / restCount_);
      const double floor = axis < 3 ? gyroFloor : accFloor;
      const double sigma = std::sqrt(std::max(variance, floor * floor));
      worst = std::max(worst, std::abs(mean(axis) - restMean_(axis)) / sigma);
    }
    if (worst > kRestContradictionSigmas) {
      // The intervals just before may have been the start of the motion.
      unsettledCount_ = 0;
      return true;
    }
  }
  if (restCount_ < kMinRestIntervals) {
    // No verdict is possible yet, so there is nothing to guard.
    settle(mean);
    return false;
  }
  if (unsettledCount_ == kUnsettledIntervals) {
    settle(unsettled_[0]);
    std::rotate(unsettled_.begin(), unsettled_.begin() + 1, unsettled_.end());
    --unsettledCount_;
  }
  unsettled_[unsettledCount_++] = mean;
  return false;
}

std::optional<ImuRestCheck::RestAcceleration> ImuRestCheck::restAcceleration() const {
  if (restCount_ < kMinRestIntervals) return std::nullopt;
  return RestAcceleration{restMean_.tail<3>(),
                          std::sqrt(restSquares_.tail<3>().maxCoeff() / (restCount_ - 1)),
                          restCount_};
}

void ImuRestCheck::settle(const Vector6d& mean) {
  ++restCount_;
  const Vector6d delta = mean - restMean_;
  restMean_ += delta / restCount_;
  restSquares_ += delta.cwiseProduct(mean - restMean_);
}

}  // namespace odometry

#pragma once

#include <Eigen/Core>

#include <array>
#include <optional>

namespace odometry {

struct OdometryPropagationParameters;
struct OdometryRestParameters;

// Sliding window over one scalar signal for a Dickey–Fuller test without trend or lags: it
// regresses each difference x(t) - x(t-1) on the value x(t-1) before it, over the newest N pairs.
// A signal that is noise around a fixed level gives a slope near -1 and a strongly negative t
// statistic; a drifting one a slope and a statistic near 0.
class StationarityRingBuffer {
 public:
  // N = `capacity` >= 3 window slots (the regression has N - 2 degrees of freedom). Allocates both
  // windows; nothing is allocated afterwards.
  void init(int capacity);

  // Adds one sample. The first only primes the first difference; the window is full from the
  // (N+1)-th push on, and from then on every push refreshes the statistics.
  void push(double value);

  bool isFull() const { return count_ == capacity_; }
  // The regression slope; 0 until full.
  double slope() const { return isFull() ? slope_ : 0; }
  // The slope's t statistic (slope over its standard error); 0 until full. Not a number when the
  // window's values are all equal.
  double statistic() const { return isFull() ? slope_ / slopeStandardError_ : 0; }
  // Sample standard deviation of the window's values; 0 until full.
  double stdev() const { return isFull() ? stdev_ : 0; }

 private:
  // Ordinary least squares of the differences on the values, with an intercept, over the window.
  void updateStatistics();

  int capacity_ = 0;
  double previousValue_ = 0;
  Eigen::VectorXd values_;       // slot i: the sample before the difference in slot i
  Eigen::VectorXd differences_;  // slot i: the sample after values_[i], minus values_[i]
  int count_ = 0;
  int next_ = -1;  // next write slot; -1 until the first value
  double slope_ = 0;
  double slopeStandardError_ = 0;
  double stdev_ = 0;
};

// Decides from the raw accelerometer signal (gravity included, no bias removed) whether the device
// stands still: on every axis the signal must revert to a fixed level
// (`imuStationaryThresholdStatistic`) and spread little (`imuStationaryThresholdStdev`).
//
// Threads: not locked; the back end's processing thread only.
class ImuStationarityDetector {
 public:
  // Window of `imuStationaryBufferSize` samples, truncated toward zero. Throws std::runtime_error
  // when that leaves fewer than 3. `parameters` must outlive the detector; the thresholds are read
  // at every decision.
  explicit ImuStationarityDetector(const OdometryRestParameters& parameters);

  // Pushes the x, y and z components into their windows.
  void push(const Eigen::Vector3d& acc);

  // All windows full and every axis below both thresholds (strictly; a not-a-number statistic
  // fails).
  bool isStationary() const;

  bool isFull() const;
  // The largest statistic and standard deviation of the three axes; 0 until all are full.
  double maxStatistic() const;
  double maxStdev() const;

 private:
  const OdometryRestParameters& parameters_;
  StationarityRingBuffer axes_[3];
};

// Whether the IMU contradicts the rest that the camera reports. At rest gravity and the sensor
// biases are constant, so the mean of the readings between two frames stays within the scatter
// such means showed since the camera last saw motion; a device that starts to accelerate or turn
// leaves it at once, while in forward motion the tracks near the heading take a few tenths of a
// second to turn far enough for the visual test. The scatter is measured, so rotor vibration does
// not read as motion; the noise densities (`noiseProcessAcc`, `noiseProcessGyro`) only bound it
// from below. Once the scatter is measured, an interval joins it only after the next few have not
// contradicted rest either: a gentle start (a drone's lift-off) first stays within the scatter,
// and folding those intervals in would widen it until the motion never stands out.
//
// Threads: not locked; the back end's processing thread only.
class ImuRestCheck {
 public:
  explicit ImuRestCheck(const OdometryPropagationParameters& parameters);

  // Adds one reading to the current frame interval.
  void push(const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc);

  // Closes the frame interval of `frameInterval` seconds that ends at a frame the visual test
  // judged. A frame that showed motion starts a new rest period. Otherwise true when the
  // interval's mean reading, on any axis, lies more than a few standard deviations from the mean
  // of the rest period's settled intervals; such an interval, and the unsettled ones before it, are
  // dropped from the rest period. False while the rest period holds too few settled intervals to
  // measure their scatter, and for an interval without readings.
  bool contradictsRest(bool visuallyMoving, double frameInterval);

  // What the accelerometer read over the rest period's settled intervals.
  struct RestAcceleration {
    Eigen::Vector3d mean;  // the mean of the interval means, m/s², IMU frame
    double scatter;        // their standard deviation on the axis where it is largest, m/s²
    int intervals;         // how many there are
  };
  // None while too few intervals are settled to measure their scatter.
  std::optional<RestAcceleration> restAcceleration() const;

 private:
  using Vector6d = Eigen::Matrix<double, 6, 1>;
  // Intervals that must follow one without contradicting rest before it settles.
  static constexpr int kUnsettledIntervals = 3;

  void settle(const Vector6d& mean);

  const OdometryPropagationParameters& parameters_;
  Vector6d intervalSum_ = Vector6d::Zero();
  int intervalCount_ = 0;
  // Running mean and sum of squared deviations of the rest period's settled interval means.
  Vector6d restMean_ = Vector6d::Zero();
  Vector6d restSquares_ = Vector6d::Zero();
  int restCount_ = 0;
  // The newest interval means that did not contradict rest, oldest first, not yet settled.
  std::array<Vector6d, kUnsettledIntervals> unsettled_;
  int unsettledCount_ = 0;
};

}  // namespace odometry

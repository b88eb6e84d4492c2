#include "odometry/stationarity_detector.hpp"

#include "codegen/odometry_rest_parameters.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace odometry {
namespace {

constexpr double kGravity = 9.819;

// Accelerometer readings of a device at rest: gravity on z plus white noise of `sigma`.
std::vector<Eigen::Vector3d> restingReadings(int count, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<Eigen::Vector3d> readings;
  for (int i = 0; i < count; ++i) {
    readings.emplace_back(noise(rng), noise(rng), kGravity + noise(rng));
  }
  return readings;
}

OdometryRestParameters withWindow(double size) {
  OdometryRestParameters parameters;
  parameters.imuStationaryBufferSize = size;
  return parameters;
}

// The window fills on the (N+1)-th push (the first only primes a difference), and the decision
// needs every axis below both thresholds. The window of 50.9 is 50 samples.
TEST(ImuStationarityDetector, DecidesOnlyWithFullWindowsAndBothThresholdsOnEveryAxis) {
  struct Case {
    const char* name;
    double sigma;
    bool drifting;  // integrate the noise into a random walk
    bool constantX;
    bool expected;
  };
  const Case cases[] = {
      {"small noise around a level", 0.005, false, false, true},
      {"noise too large", 0.2, false, false, false},
      {"drifting signal", 0.005, true, false, false},
      {"one constant axis gives no statistic", 0.005, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OdometryRestParameters parameters = withWindow(50.9);
    ImuStationarityDetector detector(parameters);
    std::vector<Eigen::Vector3d> readings = restingReadings(51, c.sigma, 7);
    for (size_t i = 1; c.drifting && i < readings.size(); ++i) {
      readings[i] += readings[i - 1] - Eigen::Vector3d(0, 0, kGravity);
    }
    for (Eigen::Vector3d& reading : readings) {
      if (c.constantX) {
        reading.x() = 0.1;
      }
    }
    for (int i = 0; i < 50; ++i) {
      detector.push(readings[i]);
      EXPECT_FALSE(detector.isFull());
      EXPECT_FALSE(detector.isStationary());
      EXPECT_EQ(detector.maxStatistic(), 0.0);
      EXPECT_EQ(detector.maxStdev(), 0.0);
    }
    detector.push(readings[50]);
    EXPECT_TRUE(detector.isFull());
    EXPECT_EQ(detector.isStationary(), c.expected)
        << "max statistic " << detector.maxStatistic() << ", max stdev " << detector.maxStdev();
  }
}

// Both comparisons are strict: a threshold equal to the worst axis fails.
TEST(ImuStationarityDetector, ThresholdsEqualToTheWorstAxisFail) {
  OdometryRestParameters parameters = withWindow(50);
  ImuStationarityDetector detector(parameters);
  for (const Eigen::Vector3d& reading : restingReadings(60, 0.005, 3)) {
    detector.push(reading);
  }
  ASSERT_TRUE(detector.isStationary());
  const double worstStatistic = detector.maxStatistic();
  const double worstStdev = detector.maxStdev();

  parameters.imuStationaryThresholdStatistic = worstStatistic;
  EXPECT_FALSE(detector.isStationary());
  parameters.imuStationaryThresholdStatistic = std::nextafter(worstStatistic, 0.0);
  EXPECT_TRUE(detector.isStationary());
  parameters.imuStationaryThresholdStdev = worstStdev;
  EXPECT_FALSE(detector.isStationary());
}

// After many pushes the ring must hold exactly the last N values with their N differences: an
// off-by-one in the ring would pair a value with the wrong difference. Reference: ordinary least
// squares of x(t) - x(t-1) on x(t-1) over the last N pairs, summed in a different order.
TEST(StationarityRingBuffer, StatisticsEqualThoseOfTheLastWindowAfterWrapping) {
  const int n = 7;
  StationarityRingBuffer buffer;
  buffer.init(n);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> samples;
  for (int i = 0; i < 3 * n + 2; ++i) {
    samples.push_back(uniform(rng));
    buffer.push(samples.back());
  }

  std::vector<double> v;
  std::vector<double> d;
  for (size_t k = samples.size() - 1; v.size() < static_cast<size_t>(n); --k) {
    v.push_back(samples[k - 1]);
    d.push_back(samples[k] - samples[k - 1]);
  }
  const double meanV = std::accumulate(v.begin(), v.end(), 0.0) / n;
  const double meanD = std::accumulate(d.begin(), d.end(), 0.0) / n;
  double sxx = 0;
  double sxy = 0;
  double svv = 0;
  for (int i = 0; i < n; ++i) {
    sxx += (v[i] - meanV) * (v[i] - meanV);
    sxy += (v[i] - meanV) * (d[i] - meanD);
    svv += (v[i] - meanV) * (v[i] - meanV);
  }
  const double slope = sxy / sxx;
  const double intercept = meanD - slope * meanV;
  double ssr = 0;
  for (int i = 0; i < n; ++i) {
    const double residual = d[i] - slope * v[i] - intercept;
    ssr += residual * residual;
  }
  const double standardError = std::sqrt(ssr / (n - 2) / sxx);

  EXPECT_NEAR(buffer.slope(), slope, 1e-12);
  EXPECT_NEAR(buffer.statistic(), slope / standardError, 1e-9);
  EXPECT_NEAR(buffer.stdev(), std::sqrt(svv / (n - 1)), 1e-12);
}

TEST(ImuStationarityDetector, RefusesWindowsShorterThanThreeSamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double size : {2.99, 0.0, -5.0, nan, 1e12}) {
    SCOPED_TRACE(size);
    const OdometryRestParameters parameters = withWindow(size);
    try {
      ImuStationarityDetector detector(parameters);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("imuStationaryBufferSize"), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("at least 3"), std::string::npos) << e.what();
    }
  }
  const OdometryRestParameters smallest = withWindow(3.0);
  EXPECT_NO_THROW(ImuStationarityDetector detector(smallest));
}

// A drone on the floor, rotors turning (0.5 m/s² of vibration between 50 and 150 Hz, read at
// 200 Hz, frames at 20 Hz), that the camera sees still from its second frame on; then, still
// looking still, it starts to accelerate or to turn, or it was moved and rests in a new attitude.
struct Start {
  const char* name;
  double rest;          // s from the first frame to the change
  double acceleration;  // m/s² along x, reached half a second after the change
  double climb;         // m/s² upward, likewise
  double turnRate;      // rad/s, likewise
  double rampPower;     // 1: a walker's start, rising linearly; 2: a lift-off, rising gently
  bool moved;           // the camera saw motion just after the change
  double latest;        // the first contradiction at most this long after the change; < 0: none
};

// When the IMU first contradicts rest, seconds after the change, or a negative value when it never
// does within a second.
double firstContradiction(const Start& start) {
  constexpr double kImuRate = 200.0;
  constexpr double kFrameInterval = 0.05;
  ImuRestCheck check(support::defaultPart<OdometryPropagationParameters>());
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.02);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
  const double frequencies[] = {53.0, 97.0, 141.0};
  Eigen::Matrix3d phases;
  for (int i = 0; i < 9; ++i) phases(i) = phase(rng);
  const int samplesPerFrame = static_cast<int>(std::lround(kImuRate * kFrameInterval));
  for (int frame = 1; frame * kFrameInterval < start.rest + 1.0; ++frame) {
    for (int k = samplesPerFrame - 1; k >= 0; --k) {
      const double t = frame * kFrameInterval - k / kImuRate;
      const double since = std::max(0.0, t - start.rest);
      const double ramp = std::pow(std::min(1.0, since / 0.5), start.rampPower);
      Eigen::Vector3d acc(start.acceleration * ramp, 0.0, kGravity + start.climb * ramp);
      if (start.moved && since > 0.0) acc += Eigen::Vector3d(0.0, 0.7, -0.03);
      const Eigen::Vector3d gyro(0.003, -0.002, 0.001 + start.turnRate * ramp);
      for (int axis = 0; axis < 3; ++axis) {
        for (int f = 0; f < 3; ++f) {
          acc(axis) += 0.5 / 3.0 * std::sin(2.0 * M_PI * frequencies[f] * t + phases(axis, f));
        }
        acc(axis) += noise(rng);
      }
      check.push(gyro, acc);
    }
    const double time = frame * kFrameInterval;
    const bool moving = frame == 1 || (start.moved && std::abs(time - start.rest - 0.05) < 1e-9);
    if (check.contradictsRest(moving, kFrameInterval)) return time - start.rest;
  }
  return -1.0;
}

TEST(ImuRestCheck, ContradictsTheCameraSoonAfterTheDeviceStartsToMoveButNotForVibration) {
  const Start starts[] = {
      {"rest with vibration", 3.0, 0.0, 0.0, 0.0, 1.0, false, -1.0},
      {"a walker's start", 3.0, 0.5, 0.0, 0.0, 1.0, false, 0.25},
      {"a turn on the spot", 3.0, 0.0, 0.0, 0.2, 1.0, false, 0.2},
      {"moved to a new attitude, a new rest period", 3.0, 0.0, 0.0, 0.0, 1.0, true, -1.0},
      // The first intervals of the climb stay within the scatter of the short rest; they must
      // not widen it until the climb never stands out.
      {"a lift-off after a short rest", 0.5, 0.0, 1.0, 0.0, 2.0, false, 0.3},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    const double first = firstContradiction(start);
    if (start.latest < 0.0) {
      EXPECT_LT(first, 0.0);
    } else {
      EXPECT_GE(first, 0.0);
      EXPECT_LE(first, start.latest);
    }
  }
}

// The mean and the scatter (on the worst accelerometer axis, the gyroscope's left out) of the
// settled interval means; none before enough intervals settled, and none again once the camera
// sees motion.
TEST(ImuRestCheck, RestAccelerationIsThatOfTheSettledIntervalMeans) {
  ImuRestCheck check(support::defaultPart<OdometryPropagationParameters>());
  // Alternating means: y swings by +-0.04 about 0.1, x by +-0.01; the gyroscope swings far more.
  constexpr int kIntervals = 8;
  for (int interval = 0; interval < kIntervals; ++interval) {
    EXPECT_FALSE(check.restAcceleration()) << "after " << interval << " intervals";
    const double sign = interval % 2 == 0 ? 1.0 : -1.0;
    const Eigen::Vector3d gyro(0.5 * sign, 0.0, 0.0);
    // Two readings per interval, whose mean is what counts.
    for (double offset : {-0.3, 0.3}) {
      check.push(gyro, Eigen::Vector3d(0.01 * sign, 0.1 + 0.04 * sign + offset, kGravity));
    }
    EXPECT_FALSE(check.contradictsRest(false, 0.05));
  }
  const auto rest = check.restAcceleration();
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->mean.isApprox(Eigen::Vector3d(0.0, 0.1, kGravity), 1e-12));
  // Eight deviations of 0.04 over seven degrees of freedom.
  EXPECT_NEAR(rest->scatter, 0.04 * std::sqrt(8.0 / 7.0), 1e-12);
  EXPECT_EQ(rest->intervals, kIntervals);

  check.push(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, kGravity));
  check.contradictsRest(true, 0.05);
  EXPECT_FALSE(check.restAcceleration());
}

}  // namespace
}  // namespace odometry

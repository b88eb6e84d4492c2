#include "odometry/stationarity_detector.hpp"

#include "codegen/parameters.hpp"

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

Parameters withWindow(double size) {
  Parameters parameters;
  parameters.odometry.imuStationaryBufferSize = size;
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
    const Parameters parameters = withWindow(50.9);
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
  Parameters parameters = withWindow(50);
  ImuStationarityDetector detector(parameters);
  for (const Eigen::Vector3d& reading : restingReadings(60, 0.005, 3)) {
    detector.push(reading);
  }
  ASSERT_TRUE(detector.isStationary());
  const double worstStatistic = detector.maxStatistic();
  const double worstStdev = detector.maxStdev();

  parameters.odometry.imuStationaryThresholdStatistic = worstStatistic;
  EXPECT_FALSE(detector.isStationary());
  parameters.odometry.imuStationaryThresholdStatistic = std::nextafter(worstStatistic, 0.0);
  EXPECT_TRUE(detector.isStationary());
  parameters.odometry.imuStationaryThresholdStdev = worstStdev;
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
    const Parameters parameters = withWindow(size);
    try {
      ImuStationarityDetector detector(parameters);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("imuStationaryBufferSize"), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("at least 3"), std::string::npos) << e.what();
    }
  }
  const Parameters smallest = withWindow(3.0);
  EXPECT_NO_THROW(ImuStationarityDetector detector(smallest));
}

}  // namespace
}  // namespace odometry

#pragma once

namespace odometry {

// The two tests `EKF::testFactoredMeasurement` gates a measurement with; a negative value switches
// its test off.
struct MeasurementGate {
  double sigma = -1.0;         // noise standard deviation of the 95 % chi-square test
  double rmsThreshold = -1.0;  // bound on the residual's RMS
};

}  // namespace odometry

/*
 * Turns the odometry and optimiser parameter records into the single-precision weights of the map
 * optimisation. One scale s carries the odometry's inertial noise into the optimiser's units; most
 * sigmas are multiplied by s and then inverted into weights, while the two bias-walk sigmas stay
 * sigmas. The defaults take the same path from default-constructed records.
 */
#include "slam/optimizer/noise_parameters.hpp"

#include "codegen/odometry_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"

namespace slam {

namespace {
// The odometry's visual noise visualR in normalized units: s maps it onto
// pixelNoiseNormalizedSigma.
constexpr double kVisualNoiseToNormalized = 0.0021835300140082836;
constexpr float kPositionWeightFactor = 10000.0f;
// Widens the initial accelerometer-bias sigma a thousandfold, so its weight is a thousand times
// weaker than the bare figure would give.
constexpr double kInitialAccBiasFactor = 1000.0;
}  // namespace

NoiseParameters NoiseParameters::fromParameters(const odometry::OdometryParameters& odometry,
                                                const odometry::SlamOptimizerParameters& slam) {
  const odometry::OdometryParameters& o = odometry;
  NoiseParameters noise;
  noise.pixelNoiseHuberK = slam.pixelNoiseHuberK;
  noise.pixelNoiseNormalizedSigma = slam.pixelNoiseNormalizedSigma;
  // The rounded scale enters every formula below.
  const double s = static_cast<float>(static_cast<double>(noise.pixelNoiseNormalizedSigma) /
                                      (kVisualNoiseToNormalized * o.visualR));
  Imu& imu = noise.imu;
  imu.gravity = static_cast<float>(o.gravity);
  // The sigmas are compared before scaling; a tie takes the accelerometer.
  const double smallerSigma =
      o.noiseProcessGyro < o.noiseProcessAcc ? o.noiseProcessGyro : o.noiseProcessAcc;
  // With s = 1, noiseProcessAcc = 0.1 and noiseProcessGyro = 0.01 the smaller sigma is 0.01, so
  // this becomes 10000/0.01 = 1e6, while inverseAccSigma is 10 and inverseGyroSigma 100.
  imu.positionWeight = kPositionWeightFactor / static_cast<float>(s * smallerSigma);
  imu.inverseAccSigma = static_cast<float>(1.0 / (s * o.noiseProcessAcc));
  imu.inverseGyroSigma = static_cast<float>(1.0 / (s * o.noiseProcessGyro));
  imu.accBiasWalkSigma = static_cast<float>(s * o.noiseProcessBAA);
  imu.gyroBiasWalkSigma = static_cast<float>(s * o.noiseProcessBGA);
  imu.inverseInitialVelocitySigma = static_cast<float>(1.0 / (s * o.noiseInitialVel));
  imu.inverseInitialAccBiasSigma =
      static_cast<float>(1.0 / (s * o.noiseInitialBAA * kInitialAccBiasFactor));
  imu.inverseInitialGyroBiasSigma = static_cast<float>(1.0 / (s * o.noiseInitialBGA));
  const float orientationWeight = static_cast<float>(0.5 / (s * o.noiseInitialOri));
  imu.initialOrientationWeight = {orientationWeight, orientationWeight};
  return noise;
}

NoiseParameters NoiseParameters::defaults() {
  return fromParameters(odometry::OdometryParameters(), odometry::SlamOptimizerParameters());
}

// With this zero weight the mean has no effect on the cost; a non-zero weight would make
// speedAndBiasesPriorMean matter.
Eigen::Matrix<float, 9, 9> NoiseParameters::speedAndBiasesPriorSqrtInformation() const {
  return Eigen::Matrix<float, 9, 9>::Zero();
}

Eigen::Matrix<float, 9, 1> NoiseParameters::speedAndBiasesPriorMean() const {
  return Eigen::Matrix<float, 9, 1>::Zero();
}

}  // namespace slam

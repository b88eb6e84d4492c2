#pragma once

#include <Eigen/Core>

#include <array>

namespace odometry {
struct OdometryParameters;
struct SlamOptimizerParameters;
}  // namespace odometry

namespace slam {

// Single-precision weights of the map optimisation, derived once from the parameter record. The
// odometry's inertial noise figures are converted into the optimiser's units by the scale
// s = pixelNoiseNormalizedSigma / (0.0021835300140082836·visualR), which relates the SLAM pixel
// noise to the odometry's visual noise. A plain value: copy it, never share it.
struct NoiseParameters {
  struct Imu {
    float gravity = 0.0f;  // m/s², the magnitude of (0, 0, −g)
    // Weights of the IMU factor's position, velocity and rotation rows; positionWeight is
    // 10000/(s·σ) with σ the smaller of the accelerometer and gyroscope noise.
    float positionWeight = 0.0f;
    float inverseAccSigma = 0.0f;
    float inverseGyroSigma = 0.0f;
    // Divide the IMU factor's bias rows.
    float accBiasWalkSigma = 0.0f;
    float gyroBiasWalkSigma = 0.0f;
    float inverseInitialVelocitySigma = 0.0f;
    float inverseInitialAccBiasSigma = 0.0f;
    float inverseInitialGyroBiasSigma = 0.0f;
    // Both 0.5/(s·noiseInitialOri); the first weighs the gauge-direction fix.
    std::array<float, 2> initialOrientationWeight = {0.0f, 0.0f};
  };

  float pixelNoiseHuberK = 0.0f;  // parameter a of the Huber loss on reprojection residuals
  float pixelNoiseNormalizedSigma = 0.0f;
  Imu imu;

  static NoiseParameters fromParameters(const odometry::OdometryParameters& odometry,
                                        const odometry::SlamOptimizerParameters& slam);
  // fromParameters of the default blocks.
  static NoiseParameters defaults();

  // The speed-and-biases prior: a zero weight and a zero mean, so the prior only connects the
  // block to the problem.
  Eigen::Matrix<float, 9, 9> speedAndBiasesPriorSqrtInformation() const;
  Eigen::Matrix<float, 9, 1> speedAndBiasesPriorMean() const;
};

}  // namespace slam

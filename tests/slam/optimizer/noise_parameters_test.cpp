/*
 * Checks how optimizer weights are derived from the odometry and optimizer parameter records. The
 * tests build NoiseParameters from default or edited records and compare the float results with
 * figures worked out from a common scale s, 109.91376 at the defaults. One test pins the default
 * values, one how they move with the pixel sigma, one the choice between the two process noises,
 * and one the zero speed-and-biases prior.
 */
#include "slam/optimizer/noise_parameters.hpp"

#include "codegen/odometry_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <cmath>

namespace {

using Imu = slam::NoiseParameters::Imu;

// Relative closeness at single precision.
void expectNearFloat(float actual, double expected) {
  // The bound scales with the expected value: 1.5 may be off by 3e-7. An expected value of zero
  // would therefore demand an exact match.
  EXPECT_NEAR(actual, expected, 2e-7 * std::abs(expected));
}

// The noise figures at the default parameters: s = 109.91376 from pixelNoiseNormalizedSigma 0.012
// and visualR 0.05. The positionWeight comes from the smaller (gyroscope) noise.
TEST(NoiseParameters, DefaultsGiveTheKnownWeights) {
  const slam::NoiseParameters noise = slam::NoiseParameters::defaults();
  const double s = 109.91376;
  expectNearFloat(noise.pixelNoiseHuberK, 1.5);
  expectNearFloat(noise.pixelNoiseNormalizedSigma, 0.012);
  const Imu& imu = noise.imu;
  expectNearFloat(imu.gravity, 9.819);
  // With the gyroscope noise 0.00017 this is about 535179, which is 10000 times the
  // inverseGyroSigma expected below.
  expectNearFloat(imu.positionWeight, 10000.0 / (s * 0.00017));
  expectNearFloat(imu.inverseAccSigma, 3.0326805);
  expectNearFloat(imu.inverseGyroSigma, 53.517891);
  expectNearFloat(imu.accBiasWalkSigma, 0.10991377);
  expectNearFloat(imu.gyroBiasWalkSigma, 5.4956883e-05);
  expectNearFloat(imu.inverseInitialVelocitySigma, 0.090980418);
  expectNearFloat(imu.inverseInitialAccBiasSigma, 9.0980415);
  expectNearFloat(imu.inverseInitialGyroBiasSigma, 0.90980415);
  expectNearFloat(imu.initialOrientationWeight[0], 0.14385267);
  expectNearFloat(imu.initialOrientationWeight[1], 0.14385267);
}

// Scaling the pixel sigma by k scales s by k: every 1/(s·σ) weight shrinks by k, the walk sigmas
// grow by k. A missing or doubled use of s shows here.
TEST(NoiseParameters, ScaleFollowsThePixelSigma) {
  // The same record is converted twice, before and after the pixel sigma is scaled, so base has to
  // be taken first.
  support::ParameterRecord parameters;
  const slam::NoiseParameters base = slam::NoiseParameters::fromParameters(
      parameters.odometry, parameters.part<odometry::SlamOptimizerParameters>());
  // 2.5 is exact in binary, so the cast to float below adds no rounding of its own.
  const double k = 2.5;
  parameters.part<odometry::SlamOptimizerParameters>().pixelNoiseNormalizedSigma *=
      static_cast<float>(k);
  const slam::NoiseParameters scaled = slam::NoiseParameters::fromParameters(
      parameters.odometry, parameters.part<odometry::SlamOptimizerParameters>());
  // A pointer to member names the field, so one loop can read it from both results.
  struct Case {
    const char* name;
    float Imu::*field;
    double factor;
  };
  // Gravity has the factor 1 because it does not depend on s.
  const Case cases[] = {
      {"positionWeight", &Imu::positionWeight, 1 / k},
      {"inverseAccSigma", &Imu::inverseAccSigma, 1 / k},
      {"inverseGyroSigma", &Imu::inverseGyroSigma, 1 / k},
      {"accBiasWalkSigma", &Imu::accBiasWalkSigma, k},
      {"gyroBiasWalkSigma", &Imu::gyroBiasWalkSigma, k},
      {"inverseInitialVelocitySigma", &Imu::inverseInitialVelocitySigma, 1 / k},
      {"inverseInitialAccBiasSigma", &Imu::inverseInitialAccBiasSigma, 1 / k},
      {"inverseInitialGyroBiasSigma", &Imu::inverseInitialGyroBiasSigma, 1 / k},
      {"gravity", &Imu::gravity, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tolerance is relative and wider than in expectNearFloat, since both sides carry
    // single-precision rounding.
    EXPECT_NEAR(scaled.imu.*c.field,
                base.imu.*c.field * c.factor,
                1e-6 * std::abs(base.imu.*c.field * c.factor));
  }
  // The weight is an array and does not fit the table's float pointer. About 0.1439 / 2.5 = 0.0575
  // is expected, so an absolute bound serves.
  EXPECT_NEAR(
      scaled.imu.initialOrientationWeight[0], base.imu.initialOrientationWeight[0] / k, 1e-6);
}

// Swaps which sensor has the smaller noise. Were one of them hard-wired, one of the two cases
// would fail.
TEST(NoiseParameters, PositionWeightUsesTheSmallerNoise) {
  struct Case {
    const char* name;
    double acc;
    double gyro;
    double expectedSigma;
  };
  // The expected weights are about 535179 for the sigma 0.00017 and 909804 for 0.0001.
  const Case cases[] = {
      {"gyroscope smaller", 0.003, 0.00017, 0.00017},
      {"accelerometer smaller", 0.0001, 0.00017, 0.0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    parameters.odometry.noiseProcessAcc = c.acc;
    parameters.odometry.noiseProcessGyro = c.gyro;
    const slam::NoiseParameters noise = slam::NoiseParameters::fromParameters(
        parameters.odometry, parameters.part<odometry::SlamOptimizerParameters>());
    // The scale stays 109.91376 here, since the edited process noises do not enter it.
    expectNearFloat(noise.imu.positionWeight, 10000.0 / (109.91376 * c.expectedSigma));
  }
}

// Sets an initial velocity noise and a pixel sigma away from the defaults, so a prior that picked
// up either of them would no longer be zero.
TEST(NoiseParameters, SpeedAndBiasesPriorIsZeroForAnyRecord) {
  support::ParameterRecord parameters;
  parameters.odometry.noiseInitialVel = 3.0;
  parameters.part<odometry::SlamOptimizerParameters>().pixelNoiseNormalizedSigma = 0.5f;
  const slam::NoiseParameters noise = slam::NoiseParameters::fromParameters(
      parameters.odometry, parameters.part<odometry::SlamOptimizerParameters>());
  // A precision of 0 accepts nothing but exact zeros.
  EXPECT_TRUE(noise.speedAndBiasesPriorSqrtInformation().isZero(0.0f));
  EXPECT_TRUE(noise.speedAndBiasesPriorMean().isZero(0.0f));
}

}  // namespace

// The real-world variants: how their recordings start, the module's cadence, the frames' delay
// against the IMU and how far away the scene lies.

#include "support/simulator_variants.hpp"

#include "tracker/camera/camera.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

using sim::RealWorldVariant;

// The module (an even seed) and the drone without rotor vibration (seeds 3, 7, …), whose rest
// scatters from the tremor alone.
constexpr std::uint64_t kModuleSeed = 2;
constexpr std::uint64_t kDroneSeed = 3;
constexpr std::uint64_t kSeeds[] = {kModuleSeed, kDroneSeed};

// A rest detector's limit on the accelerometer's per-axis deviation, m/s².
constexpr double kRestLimit = 0.05;

// The variant's simulator on 64x48 images, built once for all tests.
const sim::Simulator& simulator(RealWorldVariant variant, std::uint64_t seed) {
  static std::map<std::pair<RealWorldVariant, std::uint64_t>, std::unique_ptr<sim::Simulator>>
      built;
  std::unique_ptr<sim::Simulator>& entry = built[{variant, seed}];
  if (!entry) {
    sim::SimulatorSettings settings = sim::realWorldVariantSettings(variant, seed);
    settings.imageWidth = 64;
    settings.imageHeight = 48;
    entry = sim::buildSimulator(settings);
  }
  return *entry;
}

// The rate of turn about the vertical, rad/s.
double yawRate(const sim::TrajectoryState& state) {
  return (util::quaternionToRotationMatrix(state.orientation) * state.angularVelocity).z();
}

// A rest that lasts as drawn, with the device still but for its tremor and the accelerometer
// scattering above a rest detector's limit; then a creeping start, and a motion that stays slow
// and well inside the hall. A start offset applied to the rest, or a tremor in the gyroscope's
// place, shows here.
TEST(SimulatorVariants, RestsAsDrawnWhileTheAccelerometerScattersThenCreepsOff) {
  for (const std::uint64_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    const sim::Simulator& rest = simulator(RealWorldVariant::SHORT_REST, seed);
    const double motionStart = rest.motionStart();
    EXPECT_GE(motionStart, 0.2);
    EXPECT_LE(motionStart, 0.5);
    const sim::TrajectoryState first = rest.stateAt(0.0);
    for (double t = 0.0; t < motionStart; t += 0.002) {
      const sim::TrajectoryState state = rest.stateAt(t);
      EXPECT_LT((state.position - first.position).norm(), 1e-3) << t;
      EXPECT_LT(state.velocity.norm(), 0.01) << t;
      EXPECT_LT(state.angularVelocity.norm(), 1e-9) << t;
    }
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    Eigen::Vector3d squares = Eigen::Vector3d::Zero();
    int count = 0;
    for (const sim::ImuSample& sample : rest.imuSamples()) {
      if (sample.time >= motionStart) break;
      sum += sample.acc;
      squares += sample.acc.cwiseAbs2();
      ++count;
    }
    const Eigen::Vector3d mean = sum / count;
    const Eigen::Vector3d deviation = (squares / count - mean.cwiseAbs2()).cwiseSqrt();
    EXPECT_GT(deviation.minCoeff(), kRestLimit) << deviation.transpose();
    EXPECT_LT(deviation.maxCoeff(), 0.3) << deviation.transpose();

    EXPECT_LT(rest.stateAt(motionStart + 0.25).velocity.norm(), 0.05);
    EXPECT_GT(rest.stateAt(motionStart + 2.0).velocity.norm(), 0.15);
    const Eigen::AlignedBox3d hall = rest.room();
    for (double t = 0.0; t <= 30.0; t += 0.01) {
      const sim::TrajectoryState state = rest.stateAt(t);
      EXPECT_LT(state.velocity.norm(), 1.5) << t;
      EXPECT_LT(std::abs(yawRate(state)), 0.6) << t;
      const Eigen::Vector2d position = state.position.head<2>();
      EXPECT_GT((position - hall.min().head<2>()).minCoeff(), 3.0) << t;
      EXPECT_GT((hall.max().head<2>() - position).minCoeff(), 3.0) << t;
    }
  }
}

// Under way from the first sample, turning at 0.2 to 0.6 rad/s, along the very motion the rest
// variant makes 10 to 15 s later.
TEST(SimulatorVariants, MovingStartIsTheSameMotionUnderWayAndTurning) {
  for (const std::uint64_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    const sim::Simulator& moving = simulator(RealWorldVariant::MOVING_START, seed);
    const sim::Simulator& rest = simulator(RealWorldVariant::SHORT_REST, seed);
    const double offset =
        sim::realWorldVariantSettings(RealWorldVariant::MOVING_START, seed).startOffset;
    EXPECT_GE(offset, 10.0);
    EXPECT_LE(offset, 15.0);
    EXPECT_EQ(moving.motionStart(), 0.0);
    const sim::TrajectoryState start = moving.stateAt(0.0);
    EXPECT_GT(start.velocity.norm(), 0.4);
    EXPECT_GE(std::abs(yawRate(start)), 0.2);
    EXPECT_LE(std::abs(yawRate(start)), 0.6);
    for (const double t : {0.0, 7.5}) {
      EXPECT_LT((moving.stateAt(t).position - rest.stateAt(t + offset).position).norm(), 1e-12);
    }
  }
}

// The module's frames come at 16 to 30 Hz as the exposure sets, the rate changing by several
// hertz over the recording, except across gaps of 0.2 to 0.4 s; the drone's at a steady 20 Hz.
// The truth is taken at the same times.
TEST(SimulatorVariants, ModuleCadenceFollowsTheExposureWithGapsAndTheDroneIsSteady) {
  const sim::Simulator& drone = simulator(RealWorldVariant::SHORT_REST, kDroneSeed);
  ASSERT_EQ(drone.frameCount(), 601u);
  for (std::size_t k = 0; k < drone.frameCount(); ++k) {
    EXPECT_EQ(drone.frameTime(k), static_cast<double>(k) / 20.0) << k;
  }

  const sim::Simulator& module = simulator(RealWorldVariant::SHORT_REST, kModuleSeed);
  const std::vector<sim::TrajectoryState> truth = module.groundTruth();
  ASSERT_EQ(truth.size(), module.frameCount());
  EXPECT_EQ(module.frameTime(0), 0.0);
  EXPECT_LE(module.frameTime(module.frameCount() - 1), 30.0);
  double slowest = 1e9;
  double fastest = 0.0;
  int gaps = 0;
  for (std::size_t k = 1; k < module.frameCount(); ++k) {
    EXPECT_EQ(truth[k].time, module.frameTime(k));
    const double interval = module.frameTime(k) - module.frameTime(k - 1);
    if (interval > 0.1) {
      ++gaps;
      EXPECT_GE(interval, 0.2) << k;
      EXPECT_LE(interval, 0.4 + 1.0 / 16.0) << k;
      continue;
    }
    EXPECT_GE(interval, 1.0 / 30.0 - 1e-9) << k;
    EXPECT_LE(interval, 1.0 / 16.0 + 1e-9) << k;
    slowest = std::min(slowest, 1.0 / interval);
    fastest = std::max(fastest, 1.0 / interval);
  }
  EXPECT_GE(gaps, 2);
  EXPECT_LE(gaps, 6);
  EXPECT_GT(fastest - slowest, 5.0);
}

// The lag λ (seconds, on a 1 ms grid) by which the gyroscope of `shifted` reads ahead of that of
// `reference`, a recording of the same motion with the same sensor errors: the λ for which their
// difference at t best matches the true rate at t + λ less that at t.
double gyroscopeLead(const sim::Simulator& shifted, const sim::Simulator& reference) {
  double bestLag = 0.0;
  double bestResidual = 1e300;
  for (int millis = -70; millis <= 70; ++millis) {
    const double lag = 1e-3 * millis;
    double residual = 0.0;
    for (std::size_t i = 0; i < shifted.imuSamples().size(); i += 20) {
      const double time = shifted.imuSamples()[i].time;
      const Eigen::Vector3d difference =
          shifted.imuSamples()[i].gyro - reference.imuSamples()[i].gyro;
      const Eigen::Vector3d change =
          reference.stateAt(time + lag).angularVelocity - reference.stateAt(time).angularVelocity;
      residual += (difference - change).squaredNorm();
    }
    if (residual < bestResidual) {
      bestResidual = residual;
      bestLag = lag;
    }
  }
  return bestLag;
}

// The frames are stamped 0 to 60 ms after the IMU time of the motion they show: the gyroscope
// reads ahead of the rest variant's by that delay (a sign mix-up would read behind), while the
// frames and their truth are the rest variant's.
TEST(SimulatorVariants, TimeOffsetDelaysTheFramesAgainstTheImuByTheDrawnAmount) {
  double delays[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t seed = kSeeds[i];
    SCOPED_TRACE(seed);
    const sim::SimulatorSettings settings =
        sim::realWorldVariantSettings(RealWorldVariant::TIME_OFFSET, seed);
    delays[i] = -settings.imuTimeOffset;
    EXPECT_GE(delays[i], 0.0);
    EXPECT_LE(delays[i], 0.06);
    const sim::Simulator& offset = simulator(RealWorldVariant::TIME_OFFSET, seed);
    const sim::Simulator& rest = simulator(RealWorldVariant::SHORT_REST, seed);
    ASSERT_EQ(offset.frameCount(), rest.frameCount());
    for (std::size_t k = 0; k < offset.frameCount(); k += 50) {
      EXPECT_EQ(offset.frameTime(k), rest.frameTime(k));
      EXPECT_EQ(offset.stateAt(offset.frameTime(k)).position,
                rest.stateAt(rest.frameTime(k)).position);
    }
    EXPECT_NEAR(gyroscopeLead(offset, rest), delays[i], 1e-3);
  }
  EXPECT_NE(delays[0], delays[1]);
}

// Most of what the first camera sees lies 3 to 15 m away, in a hall each seed draws.
TEST(SimulatorVariants, MostOfTheSceneLiesThreeToFifteenMetresAway) {
  for (const std::uint64_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    const sim::Simulator& rest = simulator(RealWorldVariant::SHORT_REST, seed);
    const api::CameraCalibration calibration = rest.rigCalibration(0);
    const std::unique_ptr<tracker::Camera> camera =
        tracker::Camera::build(calibration.modelParameters, 64, 48);
    int inside = 0;
    int count = 0;
    for (std::size_t k = 0; k < rest.frameCount(); k += 20) {
      const Eigen::Matrix4d worldFromCamera = sim::worldFromCamera(rest, k, 0);
      for (int y = 2; y < 48; y += 4) {
        for (int x = 2; x < 64; x += 4) {
          Eigen::Vector3d ray;
          ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(x, y), ray));
          const double distance =
              sim::distanceToSurface(rest.room(),
                                     worldFromCamera.topRightCorner<3, 1>(),
                                     worldFromCamera.topLeftCorner<3, 3>() * ray.normalized());
          if (distance >= 3.0 && distance <= 15.0) ++inside;
          ++count;
        }
      }
    }
    EXPECT_GT(double(inside) / count, 0.85);
  }
  EXPECT_NE(simulator(RealWorldVariant::SHORT_REST, kSeeds[0]).room().sizes(),
            simulator(RealWorldVariant::SHORT_REST, kSeeds[1]).room().sizes());
}

}  // namespace

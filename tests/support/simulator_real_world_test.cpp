// The simulator's real-world mode: its IMU errors, its lens and its calibration, the flight and
// what the camera sensor does to the images.

#include "support/simulator.hpp"

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// The real-world flight from the floor for `duration` seconds, on 64x48 images when the images are
// not looked at.
sim::SimulatorSettings realWorldFlight(std::uint64_t seed, double duration, bool smallImages) {
  sim::SimulatorSettings settings = sim::realWorldSettings(seed, false);
  settings.duration = duration;
  if (smallImages) {
    settings.imageWidth = 64;
    settings.imageHeight = 48;
  }
  return settings;
}

sim::SimulatorSettings withoutImuErrors(sim::SimulatorSettings settings) {
  settings.gyroNoiseDensity = 0.0;
  settings.accNoiseDensity = 0.0;
  settings.gyroBiasRandomWalk = 0.0;
  settings.accBiasRandomWalk = 0.0;
  settings.gyroBias.setZero();
  settings.accBias.setZero();
  settings.vibration = 0.0;
  return settings;
}

double deviation(const std::vector<double>& values) {
  double sum = 0.0;
  double squares = 0.0;
  for (const double value : values) {
    sum += value;
    squares += value * value;
  }
  const double mean = sum / double(values.size());
  return std::sqrt(squares / double(values.size()) - mean * mean);
}

// The reading less the truth is the true bias, white noise of density·√rate and, on the
// accelerometer, the vibration; the bias walks by density·√(1 s) per second. A density taken per
// sample instead of per √Hz, a walk stepped by density·dt, or a bias that is reported but not
// applied each miss by far.
TEST(SimulatorRealWorld, ImuNoiseBiasWalkAndVibrationFollowTheSettings) {
  const double duration = 80.0;
  const sim::SimulatorSettings settings = realWorldFlight(3, duration, true);
  sim::SimulatorSettings calm = settings;
  calm.vibration = 0.0;
  const std::unique_ptr<sim::Simulator> real = sim::buildSimulator(settings);
  const std::unique_ptr<sim::Simulator> still = sim::buildSimulator(calm);
  const std::unique_ptr<sim::Simulator> clean = sim::buildSimulator(withoutImuErrors(settings));
  const std::vector<sim::ImuSample>& samples = real->imuSamples();
  const std::vector<sim::ImuBias>& biases = real->imuBiases();
  ASSERT_EQ(biases.size(), samples.size());
  EXPECT_EQ(biases.front().gyro, settings.gyroBias);
  EXPECT_EQ(biases.front().acc, settings.accBias);
  // Biases a session cannot know: tens of milli-radians per second, a tenth of m/s².
  EXPECT_GT(settings.gyroBias.norm(), 0.01);
  EXPECT_LT(settings.gyroBias.cwiseAbs().maxCoeff(), 0.1);
  EXPECT_GT(settings.accBias.norm(), 0.03);
  EXPECT_LT(settings.accBias.cwiseAbs().maxCoeff(), 0.5);
  EXPECT_NE(sim::realWorldSettings(4, false).gyroBias, settings.gyroBias);

  const double rate = settings.imuRate;
  const std::size_t perSecond = static_cast<std::size_t>(rate);
  struct Case {
    const char* name;
    Eigen::Vector3d sim::ImuSample::*reading;
    Eigen::Vector3d sim::ImuBias::*bias;
    double density;
    double walk;
  };
  const Case cases[] = {
      {"gyroscope",
       &sim::ImuSample::gyro,
       &sim::ImuBias::gyro,
       settings.gyroNoiseDensity,
       settings.gyroBiasRandomWalk},
      {"accelerometer",
       &sim::ImuSample::acc,
       &sim::ImuBias::acc,
       settings.accNoiseDensity,
       settings.accBiasRandomWalk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> noise;
    std::vector<double> steps;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const Eigen::Vector3d error = still->imuSamples()[i].*c.reading -
                                    clean->imuSamples()[i].*c.reading - biases[i].*c.bias;
      for (int axis = 0; axis < 3; ++axis) noise.push_back(error(axis));
      if (i >= perSecond && i % perSecond == 0) {
        const Eigen::Vector3d step = biases[i].*c.bias - biases[i - perSecond].*c.bias;
        for (int axis = 0; axis < 3; ++axis) steps.push_back(step(axis));
      }
    }
    EXPECT_NEAR(deviation(noise), c.density * std::sqrt(rate), 0.03 * c.density * std::sqrt(rate));
    // 240 one-second steps: their deviation is known to about 5 %.
    EXPECT_NEAR(deviation(steps), c.walk, 0.2 * c.walk);
  }

  // The vibration alone: its RMS on every axis, no slow part that would look like a bias or a
  // motion, and no sign of it on the gyroscope.
  Eigen::Vector3d squares = Eigen::Vector3d::Zero();
  double worstWindowMean = 0.0;
  Eigen::Vector3d windowSum = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].gyro, still->imuSamples()[i].gyro);
    const Eigen::Vector3d vibration = samples[i].acc - still->imuSamples()[i].acc;
    squares += vibration.cwiseAbs2();
    windowSum += vibration;
    if ((i + 1) % (perSecond / 2) == 0) {
      worstWindowMean = std::max(worstWindowMean, windowSum.cwiseAbs().maxCoeff() / (rate / 2));
      windowSum.setZero();
    }
  }
  const Eigen::Vector3d rms = (squares / double(samples.size())).cwiseSqrt();
  for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(rms(axis), settings.vibration, 0.05);
  EXPECT_LT(worstWindowMean, 0.05);
}

// The lens: strong barrel distortion with small tangential terms, written in the calibration in
// the order the engine reads (k1, k2, p1, p2, k3..k6), for both cameras; every pixel maps to a ray
// and back, and the model distorts as the radial-tangential formula does.
TEST(SimulatorRealWorld, WritesItsWideLensToTheCalibrationAndItRoundTrips) {
  const sim::SimulatorSettings settings = sim::realWorldSettings(1, false);
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const nlohmann::json document = nlohmann::json::parse(simulator->calibrationJson());
  ASSERT_EQ(document.at("cameras").size(), 2u);
  for (int index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    const nlohmann::json& entry = document["cameras"][index];
    EXPECT_EQ(entry.at("model"), "brown-conrady");
    EXPECT_EQ(entry.at("imageWidth"), 752);
    EXPECT_EQ(entry.at("imageHeight"), 480);
    const std::vector<double> k = entry.at("distortionCoefficients").get<std::vector<double>>();
    ASSERT_EQ(k.size(), 8u);
    EXPECT_NEAR(k[0], -0.28, 0.01);
    EXPECT_NEAR(k[1], 0.07, 0.01);
    for (int i : {2, 3}) {
      EXPECT_GT(std::abs(k[i]), 0.0);
      EXPECT_LT(std::abs(k[i]), 1e-3);
    }
    for (int i = 4; i < 8; ++i) EXPECT_EQ(k[i], 0.0);
    api::CameraModelParameters parameters;
    parameters.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    parameters.focalLengthX = entry.at("focalLengthX");
    parameters.focalLengthY = entry.at("focalLengthY");
    parameters.principalPointX = entry.at("principalPointX");
    parameters.principalPointY = entry.at("principalPointY");
    parameters.distortionCoefficients = k;
    const std::unique_ptr<tracker::Camera> camera = tracker::Camera::build(parameters, 752, 480);
    double worstRoundTrip = 0.0;
    double worstFormula = 0.0;
    double largestDistortion = 0.0;
    for (int y = 0; y < 480; y += 479 / 8) {
      for (int x = 0; x < 752; x += 751 / 8) {
        const Eigen::Vector2d pixel(x, y);
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay(pixel, ray)) << pixel.transpose();
        Eigen::Vector2d back;
        ASSERT_TRUE(camera->rayToPixel(ray, back));
        worstRoundTrip = std::max(worstRoundTrip, (back - pixel).norm());
        const double u = ray.x() / ray.z();
        const double v = ray.y() / ray.z();
        const double r2 = u * u + v * v;
        const double radial = 1.0 + k[0] * r2 + k[1] * r2 * r2;
        const double du = u * radial + 2.0 * k[2] * u * v + k[3] * (r2 + 2.0 * u * u);
        const double dv = v * radial + k[2] * (r2 + 2.0 * v * v) + 2.0 * k[3] * u * v;
        const Eigen::Vector2d formula(parameters.focalLengthX * du + parameters.principalPointX,
                                      parameters.focalLengthY * dv + parameters.principalPointY);
        worstFormula = std::max(worstFormula, (formula - pixel).norm());
        const Eigen::Vector2d undistorted(parameters.focalLengthX * u + parameters.principalPointX,
                                          parameters.focalLengthY * v + parameters.principalPointY);
        largestDistortion = std::max(largestDistortion, (undistorted - pixel).norm());
      }
    }
    EXPECT_LT(worstRoundTrip, 1e-6);
    EXPECT_LT(worstFormula, 1e-6);
    // A corner sits about 100 pixels from where a pinhole would put it.
    EXPECT_GT(largestDistortion, 60.0);
  }
}

// The flight the end-to-end figures rely on, for any seed: on the floor, a take-off, a hover and
// then laps at up to 2.5 m/s and 1 rad/s of yaw, inside the hall; the variant under way moves from
// its first sample.
TEST(SimulatorRealWorld, FliesFromTheFloorOrUnderWayWithinTheHall) {
  for (const std::uint64_t seed : {1, 2, 5}) {
    for (const bool startsMoving : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << (startsMoving ? " under way" : ""));
      const sim::SimulatorSettings settings = realWorldFlight(seed, 30.0, true);
      sim::SimulatorSettings moving = sim::realWorldSettings(seed, startsMoving);
      moving.imageWidth = 64;
      moving.imageHeight = 48;
      const std::unique_ptr<sim::Simulator> simulator =
          sim::buildSimulator(startsMoving ? moving : settings);
      const Eigen::AlignedBox3d hall = simulator->room();
      EXPECT_EQ(simulator->motionStart(), startsMoving ? 0.0 : 0.5);
      double fastest = 0.0;
      double fastestYaw = 0.0;
      double slowestCruise = 1e9;
      double closestWall = 1e9;
      for (double t = 0.0; t <= 30.0; t += 0.01) {
        const sim::TrajectoryState state = simulator->stateAt(t);
        const Eigen::Matrix3d worldFromImu = util::quaternionToRotationMatrix(state.orientation);
        const double speed = state.velocity.norm();
        if (!startsMoving && t < 0.5) {
          EXPECT_EQ(speed, 0.0) << t;
          EXPECT_EQ(state.angularVelocity.norm(), 0.0) << t;
          EXPECT_NEAR(state.position.z(), 0.1, 1e-12) << t;
        }
        if (!startsMoving && t >= 3.0 && t <= 4.0) {
          EXPECT_LT(speed, 1e-9) << t;  // hover
        }
        if (startsMoving || t >= 6.5) slowestCruise = std::min(slowestCruise, speed);
        fastest = std::max(fastest, speed);
        fastestYaw = std::max(fastestYaw, std::abs((worldFromImu * state.angularVelocity).z()));
        closestWall = std::min({closestWall,
                                (state.position - hall.min()).minCoeff(),
                                (hall.max() - state.position).minCoeff()});
      }
      if (!startsMoving) {
        EXPECT_NEAR(simulator->stateAt(3.5).position.z(), 1.4, 1e-9);
      }
      EXPECT_GT(fastest, 1.9);
      EXPECT_LE(fastest, 2.5);
      EXPECT_GT(fastestYaw, 0.6);
      EXPECT_LE(fastestYaw, 1.0);
      EXPECT_GT(slowestCruise, 0.1);
      EXPECT_GT(closestWall, 0.09);  // the floor under the landing gear
      EXPECT_GT(simulator->travelledDistance(), 25.0);
    }
  }
}

double meanAbsoluteDifference(const util::Bitmap& a, const util::Bitmap& b) {
  cv::Mat difference;
  cv::absdiff(a.asMat(), b.asMat(), difference);
  return cv::mean(difference)[0];
}

// The real-world flight of seed 2 for `duration` seconds, its cameras showing the scene as
// rendered: no exposure time, exposure changes, noise, gains or black levels.
sim::SimulatorSettings idealSensors(double duration) {
  sim::SimulatorSettings settings = sim::realWorldSettings(2, false);
  settings.duration = duration;
  settings.exposureTime = 0.0;
  settings.exposureChange = 0.0;
  settings.imageNoise = 0.0;
  settings.sensorGain = {1.0, 1.0};
  settings.sensorOffset = {0.0, 0.0};
  return settings;
}

// What the sensor does: noise of the set size, blur that grows with the image motion (none at
// rest), and auto exposure that changes the brightness from frame to frame.
TEST(SimulatorRealWorld, ImagesCarryNoiseBlurAndExposureChanges) {
  const sim::SimulatorSettings ideal = idealSensors(20.0);
  const auto build = [&ideal](void (*change)(sim::SimulatorSettings&)) {
    sim::SimulatorSettings settings = ideal;
    change(settings);
    return sim::buildSimulator(settings);
  };
  const std::unique_ptr<sim::Simulator> sharp = build([](sim::SimulatorSettings&) {});
  const std::unique_ptr<sim::Simulator> noisy =
      build([](sim::SimulatorSettings& s) { s.imageNoise = 2.5; });
  const std::unique_ptr<sim::Simulator> blurred =
      build([](sim::SimulatorSettings& s) { s.exposureTime = 0.006; });
  const std::unique_ptr<sim::Simulator> exposed =
      build([](sim::SimulatorSettings& s) { s.exposureChange = 0.3; });

  const std::size_t atRest = 5;  // 0.25 s
  std::size_t fastest = 0;
  for (std::size_t k = 0; k < sharp->frameCount(); ++k) {
    const auto speed = [&](std::size_t frame) {
      const sim::TrajectoryState state = sharp->stateAt(sharp->frameTime(frame));
      return state.velocity.norm() + state.angularVelocity.norm();
    };
    if (speed(k) > speed(fastest)) fastest = k;
  }

  // Noise: zero-mean, 2 to 3 grey levels over the image's greys, new in every frame.
  const std::unique_ptr<util::Bitmap> clean = sharp->renderImage(atRest, 0);
  const std::unique_ptr<util::Bitmap> grainy = noisy->renderImage(atRest, 0);
  cv::Mat difference;
  cv::subtract(grainy->asMat(), clean->asMat(), difference, cv::noArray(), CV_32F);
  cv::Scalar mean;
  cv::Scalar spread;
  cv::meanStdDev(difference, mean, spread);
  EXPECT_NEAR(mean[0], 0.0, 0.1);
  EXPECT_GT(spread[0], 1.8);
  EXPECT_LT(spread[0], 3.0);
  EXPECT_GT(meanAbsoluteDifference(*noisy->renderImage(atRest + 1, 0), *grainy), 1.5);

  // Blur: nothing moves at rest; in the fastest frame the image smears by a few pixels, which
  // changes the soft texture by a fraction of a grey level on average (a tenth of the exposure
  // would change it by a few hundredths, ten times it by several levels).
  EXPECT_EQ(meanAbsoluteDifference(*blurred->renderImage(atRest, 0), *clean), 0.0);
  const double smear =
      meanAbsoluteDifference(*blurred->renderImage(fastest, 0), *sharp->renderImage(fastest, 0));
  EXPECT_GT(smear, 0.2);
  EXPECT_LT(smear, 1.5);

  // Exposure: the brightness against the fixed exposure's varies by 10 % or more over the flight.
  double dimmest = 1e9;
  double brightest = 0.0;
  for (std::size_t k = 0; k < sharp->frameCount(); k += 20) {
    const double ratio = cv::mean(exposed->renderImage(k, 0)->asMat())[0] /
                         cv::mean(sharp->renderImage(k, 0)->asMat())[0];
    dimmest = std::min(dimmest, ratio);
    brightest = std::max(brightest, ratio);
  }
  EXPECT_GT(brightest / dimmest, 1.1);
}

// Each sensor's own gain and black level, on its own camera's images: the image is
// gain·scene + black level, before rounding; and the real-world pair draws them from the seed, the
// second camera up to 15 % less sensitive than the first, as two sensors of one model differ.
TEST(SimulatorRealWorld, EachCameraDevelopsWithItsOwnGainAndBlackLevel) {
  double leastGain = 1.0;
  double mostGain = 0.0;
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    const sim::SimulatorSettings settings = sim::realWorldSettings(seed, false);
    EXPECT_EQ(settings.sensorGain[0], 1.0);
    EXPECT_GE(settings.sensorGain[1], 0.85);
    EXPECT_LE(settings.sensorGain[1], 1.0);
    for (const double offset : settings.sensorOffset) EXPECT_LE(std::abs(offset), 1.5);
    EXPECT_NE(settings.sensorOffset[0], settings.sensorOffset[1]);
    leastGain = std::min(leastGain, settings.sensorGain[1]);
    mostGain = std::max(mostGain, settings.sensorGain[1]);
  }
  EXPECT_GT(mostGain - leastGain, 0.05);

  const sim::SimulatorSettings ideal = idealSensors(5.0);
  sim::SimulatorSettings developed = ideal;
  developed.sensorGain = {0.95, 0.87};
  developed.sensorOffset = {1.5, -1.0};
  const std::unique_ptr<sim::Simulator> scene = sim::buildSimulator(ideal);
  const std::unique_ptr<sim::Simulator> sensors = sim::buildSimulator(developed);
  for (const std::size_t frame : {std::size_t{3}, std::size_t{70}}) {
    for (int camera = 0; camera < 2; ++camera) {
      SCOPED_TRACE(::testing::Message() << "frame " << frame << " camera " << camera);
      const cv::Mat in = scene->renderImage(frame, camera)->asMat();
      const cv::Mat out = sensors->renderImage(frame, camera)->asMat();
      double worst = 0.0;
      double sum = 0.0;
      int count = 0;
      for (int y = 0; y < in.rows; ++y) {
        for (int x = 0; x < in.cols; ++x) {
          const int value = out.at<std::uint8_t>(y, x);
          if (value == 0 || value == 255) continue;
          const double error = value - (developed.sensorGain[camera] * in.at<std::uint8_t>(y, x) +
                                        developed.sensorOffset[camera]);
          worst = std::max(worst, std::abs(error));
          sum += error;
          ++count;
        }
      }
      ASSERT_GT(count, in.rows * in.cols / 2);
      EXPECT_LE(worst, 0.5 + 1e-3);
      EXPECT_NEAR(sum / count, 0.0, 0.05);
    }
  }
}

}  // namespace

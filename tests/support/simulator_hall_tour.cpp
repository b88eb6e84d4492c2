#include "support/simulator_hall_tour.hpp"

#include "support/simulator_motion.hpp"
#include "support/simulator_motion_parts.hpp"

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <fstream>

// The tour walks the figure eight g(θ) = (A sin θ, B sin 2θ) plus a sway, θ = θ(s) in the walk
// time s of the other walk, and faces along it: the heading ψ = atan2(B' , A') of the tangent
// (A' = A cos θ, B' = 2B cos 2θ, never both zero) turns at
//   dψ/dθ = (A'·B'' − B'·A'')/(A'² + B'²),  A'' = −A sin θ,  B'' = −4B sin 2θ,
// plus a look around. Attitude and body rate follow the walk's yaw-pitch-roll form.

namespace sim {
namespace {

// The hall, centred on the origin in x and y.
constexpr double kHallLower[3] = {-12.0, -8.0, 0.0};
constexpr double kHallUpper[3] = {12.0, 8.0, 4.0};
// Semi-axes of the figure eight, metres: each lap is 50.4 m long.
constexpr double kEightX = 7.5;
constexpr double kEightY = 4.5;
// Pillars, full height, 1.2 m square: one in each loop of the eight, beside its waists and ends
// and in the corners. The walk stays 1.6 m or more from every pillar and 3.5 m from the walls.
constexpr double kPillarHalfWidth = 0.6;
constexpr double kPillarCentres[][2] = {
    {-4.0, 0.0}, {4.0, 0.0}, {0.0, -6.2}, {0.0, 6.2}, {-9.5, 5.5}, {9.5, -5.5}, {-10.0, -1.5}, {10.0, 1.5}};

using support::Random;

// Lap angle pace: 0.14 rad per second of walk time, give or take 0.0375, so that the speed stays
// within about 0.55 and 2.1 m/s, fastest where the eight crosses itself.
class HallTour final : public ShiftedMotion {
 public:
  HallTour(Random& random, double startOffset) : ShiftedMotion(startOffset) {
    const auto wave = [&random](double amplitude, double frequency) {
      return randomWave(random, amplitude, frequency);
    };
    lap_.offset = random.uniform(0.0, kTwoPi);
    lap_.rate = kTwoPi / kHallTourLapSeconds;
    lap_.waves = {wave(0.15, 0.25)};
    sway_[0].waves = {wave(0.2, 0.9)};
    sway_[1].waves = {wave(0.15, 1.2)};
    sway_[2].offset = 1.45;
    sway_[2].waves = {wave(0.08, 0.5), wave(0.006, 9.0)};
    look_.waves = {wave(0.35, 0.3), wave(0.12, 0.8)};
    pitch_.waves = {wave(0.1, 0.7), wave(0.04, 1.9)};
    roll_.waves = {wave(0.08, 0.6), wave(0.04, 2.3)};
  }

  Eigen::AlignedBox3d room() const override {
    return Eigen::AlignedBox3d(Eigen::Vector3d(kHallLower[0], kHallLower[1], kHallLower[2]),
                               Eigen::Vector3d(kHallUpper[0], kHallUpper[1], kHallUpper[2]));
  }

  std::vector<Eigen::AlignedBox3d> pillars() const override {
    std::vector<Eigen::AlignedBox3d> boxes;
    for (const auto& centre : kPillarCentres) {
      boxes.emplace_back(
          Eigen::Vector3d(centre[0] - kPillarHalfWidth, centre[1] - kPillarHalfWidth, kHallLower[2]),
          Eigen::Vector3d(centre[0] + kPillarHalfWidth, centre[1] + kPillarHalfWidth, kHallUpper[2]));
    }
    return boxes;
  }

 protected:
  double restDuration() const override { return kWalkRest; }

  TrajectoryState motionStateAt(double t) const override {
    double s = 0.0;
    double rate = 0.0;
    double rateDerivative = 0.0;
    walkTime(t, s, rate, rateDerivative);
    double theta = 0.0;
    double thetaFirst = 0.0;
    double thetaSecond = 0.0;
    lap_.evaluate(s, theta, thetaFirst, thetaSecond);
    const double sin1 = std::sin(theta);
    const double cos1 = std::cos(theta);
    const double sin2 = std::sin(2.0 * theta);
    const double cos2 = std::cos(2.0 * theta);
    // Derivatives of the eight in θ.
    const double dx = kEightX * cos1;
    const double dy = 2.0 * kEightY * cos2;
    const double ddx = -kEightX * sin1;
    const double ddy = -4.0 * kEightY * sin2;
    const double g[3] = {kEightX * sin1, kEightY * sin2, 0.0};
    const double gFirst[3] = {dx * thetaFirst, dy * thetaFirst, 0.0};
    const double gSecond[3] = {ddx * thetaFirst * thetaFirst + dx * thetaSecond,
                               ddy * thetaFirst * thetaFirst + dy * thetaSecond,
                               0.0};
    TrajectoryState state;
    state.time = t;
    for (int axis = 0; axis < 3; ++axis) {
      double value = 0.0;
      double first = 0.0;
      double second = 0.0;
      sway_[axis].evaluate(s, value, first, second);
      state.position(axis) = g[axis] + value;
      state.velocity(axis) = (gFirst[axis] + first) * rate;
      state.acceleration(axis) =
          (gSecond[axis] + second) * rate * rate + (gFirst[axis] + first) * rateDerivative;
    }

    double look = 0.0;
    double lookRate = 0.0;
    double pitch = 0.0;
    double pitchRate = 0.0;
    double roll = 0.0;
    double rollRate = 0.0;
    double unused = 0.0;
    look_.evaluate(s, look, lookRate, unused);
    pitch_.evaluate(s, pitch, pitchRate, unused);
    roll_.evaluate(s, roll, rollRate, unused);
    const double headingTurn = (dx * ddy - dy * ddx) / (dx * dx + dy * dy);
    const double yaw = std::atan2(dy, dx) + look;
    const double yawRate = (headingTurn * thetaFirst + lookRate) * rate;
    pitchRate *= rate;
    rollRate *= rate;
    setAttitude(yaw, yawRate, pitch, pitchRate, roll, rollRate, state);
    return state;
  }

 private:
  WaveSum lap_;  // angle θ along the eight, radians
  std::array<WaveSum, 3> sway_;
  WaveSum look_;  // yaw less the heading, radians
  WaveSum pitch_;
  WaveSum roll_;
};

}  // namespace

std::unique_ptr<Motion> buildHallTour(Random& random, double startOffset) {
  return std::make_unique<HallTour>(random, startOffset);
}

SimulatorSettings hallTourSettings(std::uint64_t seed, double duration) {
  SimulatorSettings settings = realWorldSettings(seed, false);
  settings.motion = MotionKind::HALL_TOUR;
  settings.duration = duration;
  settings.vibration = 0.0;
  // A handheld device's consumer IMU: twice the noise, biases that wander faster, axes off by
  // half a percent.
  settings.gyroNoiseDensity *= 2.0;
  settings.accNoiseDensity *= 2.0;
  settings.gyroBiasRandomWalk *= 5.0;
  settings.accBiasRandomWalk *= 2.0;
  settings.imuAxisError = 0.005;
  // The user's own calibration, good but not perfect.
  settings.focalLengthError = 0.001;
  settings.principalPointError = 0.5;
  settings.imuCameraRotationError = 0.003;
  settings.imuCameraTranslationError = 0.002;
  settings.stereoRotationError = 1e-4;
  settings.stereoTranslationError = 2e-4;
  settings.imuTimeOffset = 0.003;
  return settings;
}

std::string hallTourSlamSettings() {
  return "localBAEnabled: true\n"
         "optimizerDepthErrorScale: 0.1\n"
         "vioPositionWeight: 1.0\n"
         "vioOrientationWeight: 10.0\n"
         "globalBABeforeSave: true\n";
}

std::string hallTourMapReuseSettings(const std::string& mapPath) {
  return "mapLoadPath: " + mapPath + "\n"
         "fixedMap: true\n"
         "skipFirstNCandidates: 0\n";
}

std::string hallTourMeshSettings(const std::string& meshPath) {
  return "useRectification: true\n"
         "computeDenseStereoDepthKeyFramesOnly: true\n"
         "computeStereoPointCloud: true\n"
         "pointCloudNormalsEnabled: true\n"
         "recEnabled: true\n"
         "recTexturize: true\n"
         "recMinCertainty: 0.5\n"
         "recTexMaxSize: 4096\n"
         "recMeshSavePath: " + meshPath + "\n";
}

std::vector<TimedPosition> readKeyFramePositions(const std::string& mapPosesPath) {
  std::ifstream file(mapPosesPath);
  std::vector<TimedPosition> positions;
  std::string line;
  while (std::getline(file, line)) {
    const nlohmann::json record = nlohmann::json::parse(line);
    const nlohmann::json& p = record.at("position");
    const Eigen::Vector3d position(
        p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>());
    positions.push_back({record.at("time").get<double>(), position});
  }
  return positions;
}

}  // namespace sim

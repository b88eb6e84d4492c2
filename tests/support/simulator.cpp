#include "support/simulator.hpp"

#include "tracker/camera/camera.hpp"
#include "util/pose_math.hpp"
#include "util/text.hpp"

#include "support/random.hpp"
#include "support/simulator_imu.hpp"
#include "support/simulator_motion.hpp"
#include "support/simulator_render.hpp"
#include "support/simulator_sensor.hpp"
#include "support/simulator_texture.hpp"
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

// The simulator's parts: the motion (simulator_motion), the IMU readings it gives
// (simulator_imu), the painted room (simulator_texture), the renderer (simulator_render) and the
// camera sensor (simulator_sensor). This file holds the rig and its calibration, and puts the
// parts together. The accelerometer measures the specific force f = worldFromImuᵀ·(a − gravity)
// with gravity = (0, 0, −9.819).

namespace sim {
namespace {

// Camera 0's centre in the IMU frame and a small mounting rotation, so that an extrinsic read
// the wrong way round shows.
constexpr double kCamera0CentreInImu[3] = {0.045, 0.02, -0.012};
constexpr double kMountingAngle = 0.05;  // radians, about 3 degrees
constexpr double kMountingAxis[3] = {0.3, -0.5, 0.8};
constexpr double kMaxBaseline = 1.0;  // metres
constexpr double kMaxPlainFraction = 0.9;
// Where the image motion is judged for the motion blur: a wall this close, metres.
constexpr double kBlurDistance = 1.5;
// Separates realWorldSettings' bias draws from the streams the simulator itself draws.
constexpr std::uint64_t kBiasStreamKey = 0xc2b2ae3d27d4eb4full;
// The real-world pair's sensors: the second camera's gain against the first's, and how far a
// black level lies from zero, grey levels.
constexpr double kMinSecondSensorGain = 0.85;
constexpr double kMaxBlackLevel = 1.5;
constexpr double kMinFrameGapSpacing = 1.0;  // seconds
// And the calibration document's errors.
constexpr std::uint64_t kCalibrationStreamKey = 0x9e3779b97f4a7c15ull;

using support::Random;

api::CameraModelParameters cameraModel(const SimulatorSettings& settings, int cameraIndex) {
  const int width = settings.imageWidth;
  const int height = settings.imageHeight;
  const CameraKind kind = settings.cameraKind;
  if (settings.rectifiedPair) cameraIndex = 0;
  api::CameraModelParameters parameters;
  if (kind == CameraKind::RADIAL_TANGENTIAL) {
    // A 752x480 drone camera's lens, scaled with the width: about 78 degrees across the width
    // at the centre's focal length, with strong barrel distortion. The pair differs as a real
    // pair does.
    parameters.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    parameters.focalLengthX = (cameraIndex == 0 ? 0.6100 : 0.6085) * width;
    parameters.focalLengthY = (cameraIndex == 0 ? 0.6081 : 0.6065) * width;
    parameters.principalPointX = (cameraIndex == 0 ? 0.4883 : 0.5052) * width;
    parameters.principalPointY = (cameraIndex == 0 ? 0.5174 : 0.5317) * height;
    parameters.distortionCoefficients =
        cameraIndex == 0 ? std::vector<double>{-0.2834, 0.0740, 1.9e-4, 1.8e-5, 0, 0, 0, 0}
                         : std::vector<double>{-0.2837, 0.0746, -1.0e-4, -3.5e-5, 0, 0, 0, 0};
    return parameters;
  }
  // The second camera's intrinsics differ a little, so that a camera index mix-up shows.
  const double scale = cameraIndex == 0 ? 1.0 : 1.004;
  if (kind == CameraKind::PINHOLE) {
    // About 76 degrees across the width.
    parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    parameters.focalLengthX = 0.64 * width * scale;
    parameters.focalLengthY = 0.6415 * width * scale;
  } else {
    // Nearly 180 degrees across the diagonal (for a 4:3 image).
    parameters.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
    parameters.focalLengthX = 0.44 * width * scale;
    parameters.focalLengthY = 0.4405 * width * scale;
    parameters.distortionCoefficients = cameraIndex == 0
                                            ? std::vector<double>{-0.005, 0.038, -0.035, 0.0058}
                                            : std::vector<double>{-0.006, 0.04, -0.036, 0.006};
  }
  parameters.principalPointX = (cameraIndex == 0 ? 0.4985 : 0.5025) * width;
  parameters.principalPointY = (cameraIndex == 0 ? 0.502 : 0.4965) * height;
  return parameters;
}

// The rotation exp(turn) followed by the translation `shift`.
Eigen::Matrix4d rigidMotion(const Eigen::Vector3d& turn, const Eigen::Vector3d& shift) {
  Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
  if (turn.norm() > 0.0) {
    motion.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(turn.norm(), turn.normalized()).toRotationMatrix();
  }
  motion.topRightCorner<3, 1>() = shift;
  return motion;
}

const char* modelName(const api::CameraModelParameters& model) {
  switch (static_cast<tracker::CameraModel>(model.model)) {
    case tracker::CameraModel::PINHOLE:
      return "pinhole";
    case tracker::CameraModel::KANNALA_BRANDT:
      return "kannala-brandt4";
    default:
      return "brown-conrady";
  }
}

void checkSettings(const SimulatorSettings& settings) {
  const auto positive = [](const char* field, double value) {
    if (!(value > 0.0) || !std::isfinite(value)) {
      throw std::runtime_error(
          util::format("simulator: %s must be a positive number, got %g", field, value));
    }
  };
  positive("duration", settings.duration);
  positive("imuRate", settings.imuRate);
  positive("frameRate", settings.frameRate);
  positive("stereoBaseline", settings.stereoBaseline);
  // The walk keeps the IMU 1.3 m or more from every surface; the cameras must stay inside.
  if (settings.stereoBaseline > kMaxBaseline) {
    throw std::runtime_error(util::format("simulator: stereoBaseline must be at most %g m, got %g",
                                          kMaxBaseline,
                                          settings.stereoBaseline));
  }
  if (settings.imageWidth <= 0 || settings.imageHeight <= 0) {
    throw std::runtime_error(util::format("simulator: image size must be positive, got %d x %d",
                                          settings.imageWidth,
                                          settings.imageHeight));
  }
  const std::pair<const char*, double> nonNegative[] = {
      {"startOffset", settings.startOffset},
      {"gyroNoiseDensity", settings.gyroNoiseDensity},
      {"accNoiseDensity", settings.accNoiseDensity},
      {"gyroBiasRandomWalk", settings.gyroBiasRandomWalk},
      {"accBiasRandomWalk", settings.accBiasRandomWalk},
      {"vibration", settings.vibration},
      {"exposureTime", settings.exposureTime},
      {"exposureChange", settings.exposureChange},
      {"imageNoise", settings.imageNoise},
      {"focalLengthError", settings.focalLengthError},
      {"principalPointError", settings.principalPointError},
      {"imuCameraRotationError", settings.imuCameraRotationError},
      {"imuCameraTranslationError", settings.imuCameraTranslationError},
      {"stereoRotationError", settings.stereoRotationError},
      {"stereoTranslationError", settings.stereoTranslationError},
      {"imuAxisError", settings.imuAxisError}};
  for (const auto& [field, value] : nonNegative) {
    if (!(value >= 0.0) || !std::isfinite(value)) {
      throw std::runtime_error(
          util::format("simulator: %s must be zero or positive, got %g", field, value));
    }
  }
  // The longest exposure the auto exposure makes must end before the next frame's starts.
  if (settings.exposureTime * 2.0 >= 1.0 / settings.frameRate) {
    throw std::runtime_error(
        util::format("simulator: exposureTime must be under half the frame interval, got %g s",
                     settings.exposureTime));
  }
  if (!(settings.plainFraction >= 0.0 && settings.plainFraction <= kMaxPlainFraction)) {
    throw std::runtime_error(util::format("simulator: plainFraction must be in [0, %g], got %g",
                                          kMaxPlainFraction,
                                          settings.plainFraction));
  }
  if (!settings.gyroBias.allFinite() || !settings.accBias.allFinite()) {
    throw std::runtime_error("simulator: gyroBias and accBias must be finite");
  }
  if (settings.slowestFrameRate != 0.0 &&
      !(settings.slowestFrameRate > 0.0 && settings.slowestFrameRate <= settings.frameRate)) {
    throw std::runtime_error(
        util::format("simulator: slowestFrameRate must be 0 or in (0, frameRate = %g], got %g",
                     settings.frameRate,
                     settings.slowestFrameRate));
  }
  // A gap lasts up to 0.4 s; the next may start half a spacing later.
  if (settings.frameGapSpacing != 0.0 && !(settings.frameGapSpacing >= kMinFrameGapSpacing &&
                                           std::isfinite(settings.frameGapSpacing))) {
    throw std::runtime_error(
        util::format("simulator: frameGapSpacing must be 0 or at least %g s, got %g",
                     kMinFrameGapSpacing,
                     settings.frameGapSpacing));
  }
  if (!std::isfinite(settings.imuTimeOffset)) {
    throw std::runtime_error("simulator: imuTimeOffset must be finite");
  }
  for (int i = 0; i < 2; ++i) {
    if (!(settings.sensorGain[i] > 0.0) || !std::isfinite(settings.sensorGain[i])) {
      throw std::runtime_error(
          util::format("simulator: sensorGain[%d] must be a positive number, got %g",
                       i,
                       settings.sensorGain[i]));
    }
    if (!std::isfinite(settings.sensorOffset[i])) {
      throw std::runtime_error(util::format(
          "simulator: sensorOffset[%d] must be finite, got %g", i, settings.sensorOffset[i]));
    }
  }
}

class SimulatorImpl final : public Simulator {
 public:
  explicit SimulatorImpl(const SimulatorSettings& settings)
      : SimulatorImpl(settings, Random(settings.seed)) {}

  TrajectoryState stateAt(double time) const override { return motion_->stateAt(time); }

  double motionStart() const override { return motion_->motionStart(); }

  const std::vector<ImuSample>& imuSamples() const override { return imu_.samples; }

  const std::vector<ImuBias>& imuBiases() const override { return imu_.biases; }

  std::size_t frameCount() const override { return sensor_.frameTimes().size(); }

  double frameTime(std::size_t frameIndex) const override {
    return sensor_.frameTimes()[checkFrameIndex(frameIndex)];
  }

  std::vector<TrajectoryState> groundTruth() const override {
    std::vector<TrajectoryState> states;
    states.reserve(frameCount());
    for (std::size_t k = 0; k < frameCount(); ++k) states.push_back(stateAt(frameTime(k)));
    return states;
  }

  double travelledDistance() const override { return travelledDistance_; }

  std::unique_ptr<util::Bitmap> renderImage(std::size_t frameIndex,
                                            int cameraIndex) const override {
    return render(frameIndex,
                  cameraIndex,
                  rays_[checkCameraIndex(cameraIndex)],
                  settings_.imageWidth,
                  settings_.imageHeight);
  }

  std::unique_ptr<util::Bitmap> renderView(std::size_t frameIndex,
                                           int cameraIndex,
                                           const tracker::Camera& camera) const override {
    int width = 0;
    int height = 0;
    camera.getImageSize(width, height);
    return render(
        frameIndex, checkCameraIndex(cameraIndex), cacheRays(camera, width, height), width, height);
  }

  api::CameraCalibration cameraCalibration(int cameraIndex) const override {
    return calibrations_[checkCameraIndex(cameraIndex)];
  }

  api::CameraCalibration rigCalibration(int cameraIndex) const override {
    return rig_[checkCameraIndex(cameraIndex)];
  }

  std::string calibrationJson() const override;

  Eigen::AlignedBox3d room() const override { return scene_.room; }

  std::vector<Eigen::AlignedBox3d> pillars() const override { return motion_->pillars(); }

  std::optional<float> textureValueAt(const Eigen::Vector3d& worldPoint) const override {
    for (const Pillar& pillar : scene_.pillars) {
      if (const auto value = sim::textureValueAt(pillar.faces, pillar.box, worldPoint))
        return value;
    }
    return sim::textureValueAt(scene_.faces, scene_.room, worldPoint);
  }

 private:
  int checkCameraIndex(int cameraIndex) const {
    if (cameraIndex < 0 || cameraIndex >= 2) {
      throw std::out_of_range(
          util::format("simulator: camera index %d out of range, there are 2", cameraIndex));
    }
    return cameraIndex;
  }

  std::size_t checkFrameIndex(std::size_t frameIndex) const {
    if (frameIndex >= frameCount()) {
      throw std::out_of_range(util::format(
          "simulator: frame index %zu out of range, there are %zu", frameIndex, frameCount()));
    }
    return frameIndex;
  }

  // The image of the rays `rays` of a `width` x `height` camera placed where camera `cameraIndex`
  // is at frame `frameIndex`.
  std::unique_ptr<util::Bitmap> render(
      std::size_t frameIndex, int cameraIndex, const RayCache& rays, int width, int height) const;

  // The scene seen at `time` into `image`.
  void renderAt(double time, int cameraIndex, const RayCache& rays, util::Bitmap& image) const;

  // How fast the image moves at `time`, pixels per second: the rotation plus the translation
  // against a wall kBlurDistance away, for a pixel spanning `pixelAngle`.
  double imageSpeed(double time, double pixelAngle) const;

  // The seed's draws: first the motion's phases, then the IMU noise.
  SimulatorImpl(const SimulatorSettings& settings, Random random)
      : settings_(settings), motion_(buildMotion(settings, random)), sensor_(settings) {
    for (std::size_t i = 0; i < settings.tags.size(); ++i) {
      scene_.tags.push_back(makeTagCode(settings.tags[i], i));
    }
    makeRig();
    scene_.room = motion_->room();
    scene_.faces = paintRoom(scene_.room, settings.textureSeed, settings.plainFraction);
    scene_.pillars =
        paintPillars(scene_.room, motion_->pillars(), settings.textureSeed, settings.plainFraction);
    imu_ = recordImu(*motion_, settings, random);
    travelledDistance_ = integrateSpeed();
  }

  void makeRig();
  double integrateSpeed() const;

  const SimulatorSettings settings_;
  const std::unique_ptr<Motion> motion_;
  const CameraSensor sensor_;
  std::array<api::CameraCalibration, 2> calibrations_;  // as the document has them
  std::array<api::CameraCalibration, 2> rig_;           // as they are
  Eigen::Matrix3d imuFromCamera_;                       // both cameras
  std::array<Eigen::Vector3d, 2> cameraCentreInImu_;
  std::array<RayCache, 2> rays_;
  Scene scene_;
  ImuRecording imu_;
  double travelledDistance_ = 0.0;
};

void SimulatorImpl::makeRig() {
  // Camera axes in IMU coordinates: camera x = −IMU y, camera y = −IMU z, camera z = IMU x.
  Eigen::Matrix3d looking;
  looking << 0.0, 0.0, 1.0, -1.0, 0.0, 0.0, 0.0, -1.0, 0.0;
  const Eigen::Vector3d mountingAxis =
      Eigen::Vector3d(kMountingAxis[0], kMountingAxis[1], kMountingAxis[2]).normalized();
  imuFromCamera_ = Eigen::AngleAxisd(kMountingAngle, mountingAxis).toRotationMatrix() * looking;
  const Eigen::Vector3d centre0(
      kCamera0CentreInImu[0], kCamera0CentreInImu[1], kCamera0CentreInImu[2]);
  cameraCentreInImu_ = {
      centre0, centre0 + imuFromCamera_ * Eigen::Vector3d(settings_.stereoBaseline, 0.0, 0.0)};
  for (int i = 0; i < 2; ++i) {
    api::CameraCalibration& calibration = rig_[i];
    calibration.imuToCamera.setIdentity();
    calibration.imuToCamera.topLeftCorner<3, 3>() = imuFromCamera_.transpose();
    calibration.imuToCamera.topRightCorner<3, 1>() =
        -imuFromCamera_.transpose() * cameraCentreInImu_[i];
    calibration.modelParameters = cameraModel(settings_, i);
    calibration.imageWidth = settings_.imageWidth;
    const std::unique_ptr<tracker::Camera> camera = tracker::Camera::build(
        calibration.modelParameters, settings_.imageWidth, settings_.imageHeight);
    rays_[i] = cacheRays(*camera, settings_.imageWidth, settings_.imageHeight);
  }
  calibrations_ = rig_;
  Random random(settings_.seed ^ kCalibrationStreamKey);
  // A joint calibration of the pair gets the two cameras' intrinsics wrong alike; what it gets
  // wrong between them is the stereo error.
  const double focalScale[2] = {1.0 + settings_.focalLengthError * random.normal(),
                                1.0 + settings_.focalLengthError * random.normal()};
  const double principalShift[2] = {settings_.principalPointError * random.normal(),
                                    settings_.principalPointError * random.normal()};
  for (api::CameraCalibration& calibration : calibrations_) {
    api::CameraModelParameters& model = calibration.modelParameters;
    model.focalLengthX *= focalScale[0];
    model.focalLengthY *= focalScale[1];
    model.principalPointX += principalShift[0];
    model.principalPointY += principalShift[1];
  }
  // Both cameras moved in the IMU's frame, then the second in its own.
  const Eigen::Matrix4d imuError =
      rigidMotion(random.normalVector(settings_.imuCameraRotationError),
                  random.normalVector(settings_.imuCameraTranslationError));
  const Eigen::Matrix4d stereoError =
      rigidMotion(random.normalVector(settings_.stereoRotationError),
                  random.normalVector(settings_.stereoTranslationError));
  for (api::CameraCalibration& calibration : calibrations_) {
    calibration.imuToCamera = calibration.imuToCamera * imuError;
  }
  calibrations_[1].imuToCamera = stereoError * calibrations_[1].imuToCamera;
}

// Simpson's rule on the speed at 1 ms steps; the speed is smooth, so this is exact to far below
// a millimetre.
double SimulatorImpl::integrateSpeed() const {
  const std::size_t intervals = 2 * static_cast<std::size_t>(std::ceil(settings_.duration * 500.0));
  const double step = settings_.duration / static_cast<double>(intervals);
  double sum = 0.0;
  for (std::size_t i = 0; i <= intervals; ++i) {
    const double weight = (i == 0 || i == intervals) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
    sum += weight * motion_->stateAt(static_cast<double>(i) * step).velocity.norm();
  }
  return sum * step / 3.0;
}

void SimulatorImpl::renderAt(double time,
                             int cameraIndex,
                             const RayCache& rays,
                             util::Bitmap& image) const {
  const TrajectoryState state = stateAt(time);
  const Eigen::Matrix3d worldFromImu = util::quaternionToRotationMatrix(state.orientation);
  renderScene(scene_,
              rays,
              worldFromImu * imuFromCamera_,
              state.position + worldFromImu * cameraCentreInImu_[cameraIndex],
              image);
}

double SimulatorImpl::imageSpeed(double time, double pixelAngle) const {
  const TrajectoryState state = stateAt(time);
  return (state.angularVelocity.norm() + state.velocity.norm() / kBlurDistance) / pixelAngle;
}

std::unique_ptr<util::Bitmap> SimulatorImpl::render(
    std::size_t frameIndex, int cameraIndex, const RayCache& rays, int width, int height) const {
  checkFrameIndex(frameIndex);
  std::unique_ptr<util::Bitmap> image =
      util::Bitmap::createOfType(width, height, 1, util::Bitmap::DataType::UINT8);
  const double time = frameTime(frameIndex);
  if (sensor_.ideal()) {
    renderAt(time, cameraIndex, rays, *image);
    return image;
  }
  // The scene's mean over the exposure; -1 where the lens sees nothing.
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<float> radiance(count, 0.0f);
  // The finest pixel's angle, where the image moves by the most pixels.
  float finestAngle = std::numeric_limits<float>::infinity();
  for (const float angle : rays.angle) {
    if (angle > 0.0f) finestAngle = std::min(finestAngle, angle);
  }
  const std::vector<double> instants =
      sensor_.exposureInstants(time, imageSpeed(time, finestAngle));
  const cv::Mat& pixels = image->asMat();
  for (const double instant : instants) {
    renderAt(instant, cameraIndex, rays, *image);
    const std::uint8_t* values = pixels.ptr<std::uint8_t>();
    for (std::size_t i = 0; i < count; ++i) radiance[i] += values[i];
  }
  const float share = 1.0f / static_cast<float>(instants.size());
  for (std::size_t i = 0; i < count; ++i) {
    radiance[i] = rays.angle[i] == 0.0f ? -1.0f : radiance[i] * share;
  }
  sensor_.develop(radiance, time, frameIndex, cameraIndex, *image);
  return image;
}

std::string SimulatorImpl::calibrationJson() const {
  nlohmann::ordered_json document;
  document["cameras"] = nlohmann::ordered_json::array();
  for (const api::CameraCalibration& calibration : calibrations_) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (int r = 0; r < 4; ++r) {
      rows.push_back({calibration.imuToCamera(r, 0),
                      calibration.imuToCamera(r, 1),
                      calibration.imuToCamera(r, 2),
                      calibration.imuToCamera(r, 3)});
    }
    const api::CameraModelParameters& model = calibration.modelParameters;
    nlohmann::ordered_json camera;
    camera["imuToCamera"] = rows;
    camera["model"] = modelName(model);
    camera["focalLengthX"] = model.focalLengthX;
    camera["focalLengthY"] = model.focalLengthY;
    camera["principalPointX"] = model.principalPointX;
    camera["principalPointY"] = model.principalPointY;
    camera["distortionCoefficients"] = model.distortionCoefficients;
    camera["imageWidth"] = calibration.imageWidth;
    camera["imageHeight"] = settings_.imageHeight;
    document["cameras"].push_back(camera);
  }
  // nlohmann writes doubles with round-trip precision: the document describes exactly the
  // cameras that rendered.
  return document.dump(2);
}

}  // namespace

double distanceToSurface(const Eigen::AlignedBox3d& room,
                         const Eigen::Vector3d& origin,
                         const Eigen::Vector3d& direction) {
  double distance = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis) {
    if (direction(axis) == 0.0) continue;
    const double bound = direction(axis) > 0.0 ? room.max()(axis) : room.min()(axis);
    distance = std::min(distance, (bound - origin(axis)) / direction(axis));
  }
  return distance;
}

Eigen::Matrix4d worldFromCamera(const Simulator& simulator,
                                std::size_t frameIndex,
                                int cameraIndex) {
  const TrajectoryState state = simulator.stateAt(simulator.frameTime(frameIndex));
  Eigen::Matrix4d worldFromImu = Eigen::Matrix4d::Identity();
  worldFromImu.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(state.orientation);
  worldFromImu.topRightCorner<3, 1>() = state.position;
  return worldFromImu * simulator.rigCalibration(cameraIndex).imuToCamera.inverse();
}

std::unique_ptr<Simulator> buildSimulator(const SimulatorSettings& settings) {
  checkSettings(settings);
  return std::make_unique<SimulatorImpl>(settings);
}

SimulatorSettings realWorldSettings(std::uint64_t seed, bool startsMoving) {
  SimulatorSettings settings;
  settings.seed = seed;
  settings.textureSeed = seed;
  settings.duration = 30.0;
  settings.motion = MotionKind::FLIGHT;
  // At full pace since 6.5 s.
  settings.startOffset = startsMoving ? 8.0 : 0.0;
  settings.imuRate = 200.0;
  settings.frameRate = 20.0;
  settings.imageWidth = 752;
  settings.imageHeight = 480;
  settings.cameraKind = CameraKind::RADIAL_TANGENTIAL;
  settings.stereoBaseline = 0.11;
  settings.gyroNoiseDensity = 1.7e-4;
  settings.accNoiseDensity = 2.0e-3;
  settings.gyroBiasRandomWalk = 1.9e-5;
  settings.accBiasRandomWalk = 3.0e-3;
  Random random(seed ^ kBiasStreamKey);
  settings.gyroBias = random.normalVector(0.02);
  settings.accBias = random.normalVector(0.1);
  // The first camera is the reference; the black levels are absolute.
  settings.sensorGain = {1.0, random.uniform(kMinSecondSensorGain, 1.0)};
  settings.sensorOffset = {random.uniform(-kMaxBlackLevel, kMaxBlackLevel),
                           random.uniform(-kMaxBlackLevel, kMaxBlackLevel)};
  settings.vibration = 0.5;
  settings.exposureTime = 0.006;
  settings.exposureChange = 0.3;
  settings.imageNoise = 2.5;
  settings.plainFraction = 0.35;
  return settings;
}

}  // namespace sim

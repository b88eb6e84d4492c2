#include "support/simulator.hpp"

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double kGravity = 9.819;

sim::SimulatorSettings noiselessSettings(double duration) {
  sim::SimulatorSettings settings;
  settings.duration = duration;
  settings.gyroNoiseDensity = 0.0;
  settings.accNoiseDensity = 0.0;
  settings.gyroBias.setZero();
  settings.accBias.setZero();
  return settings;
}

// Integrates the simulator's own noiseless samples with midpoint rotations and trapezoidal
// velocities from the true state at 1 s: a sign or frame error in the specific force or the
// angular rate (gravity added the wrong way, a world-frame rate, a transposed attitude) drifts by
// metres within seconds, while the integration error itself stays below a millimetre.
void expectSamplesIntegrateToGroundTruth(const sim::Simulator& simulator);

TEST(Simulator, NoiselessImuSamplesIntegrateToGroundTruth) {
  struct Case {
    const char* name;
    sim::MotionKind motion;
    double startOffset;
  };
  // The flight's body rate comes from a difference of attitudes, the walk's from a formula; the
  // lift-off and the handheld walk add a tremor to their position alone.
  const Case cases[] = {{"walk", sim::MotionKind::WALK, 0.0},
                        {"flight", sim::MotionKind::FLIGHT, 0.0},
                        {"flight under way", sim::MotionKind::FLIGHT, 8.0},
                        {"hall tour", sim::MotionKind::HALL_TOUR, 0.0},
                        {"lift-off", sim::MotionKind::LIFT_OFF, 0.0},
                        {"lift-off under way", sim::MotionKind::LIFT_OFF, 12.0},
                        {"handheld walk", sim::MotionKind::HANDHELD, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimulatorSettings settings = noiselessSettings(14.0);
    settings.motion = c.motion;
    settings.startOffset = c.startOffset;
    settings.imageWidth = 64;  // the images are not looked at
    settings.imageHeight = 48;
    expectSamplesIntegrateToGroundTruth(*sim::buildSimulator(settings));
  }
}

void expectSamplesIntegrateToGroundTruth(const sim::Simulator& simulator) {
  const std::vector<sim::ImuSample>& samples = simulator.imuSamples();
  const Eigen::Vector3d gravity(0.0, 0.0, -kGravity);
  std::size_t i = 0;
  while (samples[i].time < 1.0) ++i;
  const sim::TrajectoryState start = simulator.stateAt(samples[i].time);
  Eigen::Matrix3d rotation = util::quaternionToRotationMatrix(start.orientation);
  Eigen::Vector3d velocity = start.velocity;
  Eigen::Vector3d position = start.position;
  double worstPosition = 0.0;
  double worstVelocity = 0.0;
  double worstAngle = 0.0;
  for (; i + 1 < samples.size(); ++i) {
    const sim::ImuSample& now = samples[i];
    const sim::ImuSample& next = samples[i + 1];
    const double dt = next.time - now.time;
    const Eigen::Vector3d turn = 0.5 * (now.gyro + next.gyro) * dt;
    Eigen::Matrix3d nextRotation = rotation;
    if (turn.norm() > 0.0) {
      nextRotation =
          rotation * Eigen::AngleAxisd(turn.norm(), turn.normalized()).toRotationMatrix();
    }
    const Eigen::Vector3d acceleration = rotation * now.acc + gravity;
    const Eigen::Vector3d nextAcceleration = nextRotation * next.acc + gravity;
    position += velocity * dt + (acceleration / 3.0 + nextAcceleration / 6.0) * dt * dt;
    velocity += 0.5 * (acceleration + nextAcceleration) * dt;
    rotation = nextRotation;

    const sim::TrajectoryState truth = simulator.stateAt(next.time);
    worstPosition = std::max(worstPosition, (position - truth.position).norm());
    worstVelocity = std::max(worstVelocity, (velocity - truth.velocity).norm());
    worstAngle = std::max(worstAngle,
                          Eigen::AngleAxisd(rotation.transpose() *
                                            util::quaternionToRotationMatrix(truth.orientation))
                              .angle());
  }
  EXPECT_LT(worstPosition, 2e-3);
  EXPECT_LT(worstVelocity, 1e-3);
  EXPECT_LT(worstAngle, 2e-5);
}

// The per-sample deviation must be density·√rate (not ·√dt, not the density itself) and the bias
// must be added once, with its sign, on the right sensor. 400 Hz makes √rate differ from 1/√rate
// by a factor of 400.
TEST(Simulator, ImuNoiseAndBiasFollowTheSettings) {
  sim::SimulatorSettings noisy = noiselessSettings(30.0);
  noisy.imuRate = 400.0;
  noisy.gyroNoiseDensity = 2e-3;
  noisy.accNoiseDensity = 3e-2;
  noisy.gyroBias = Eigen::Vector3d(0.01, -0.02, 0.03);
  noisy.accBias = Eigen::Vector3d(-0.2, 0.1, 0.3);
  sim::SimulatorSettings clean = noiselessSettings(30.0);
  clean.imuRate = 400.0;
  const std::unique_ptr<sim::Simulator> noisySimulator = sim::buildSimulator(noisy);
  const std::unique_ptr<sim::Simulator> cleanSimulator = sim::buildSimulator(clean);
  const std::vector<sim::ImuSample>& noisySamples = noisySimulator->imuSamples();
  const std::vector<sim::ImuSample>& cleanSamples = cleanSimulator->imuSamples();
  ASSERT_EQ(noisySamples.size(), cleanSamples.size());
  const double count = static_cast<double>(noisySamples.size());

  struct Case {
    const char* name;
    Eigen::Vector3d sim::ImuSample::*reading;
    double density;
    Eigen::Vector3d bias;
  };
  const Case cases[] = {
      {"gyroscope", &sim::ImuSample::gyro, noisy.gyroNoiseDensity, noisy.gyroBias},
      {"accelerometer", &sim::ImuSample::acc, noisy.accNoiseDensity, noisy.accBias},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double sigma = c.density * std::sqrt(noisy.imuRate);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    Eigen::Vector3d squares = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < noisySamples.size(); ++i) {
      const Eigen::Vector3d error = noisySamples[i].*c.reading - cleanSamples[i].*c.reading;
      sum += error;
      squares += error.cwiseAbs2();
    }
    const Eigen::Vector3d mean = sum / count;
    const Eigen::Vector3d deviation = (squares / count - mean.cwiseAbs2()).cwiseSqrt();
    for (int axis = 0; axis < 3; ++axis) {
      SCOPED_TRACE(axis);
      EXPECT_NEAR(mean(axis), c.bias(axis), 5.0 * sigma / std::sqrt(count));
      EXPECT_NEAR(deviation(axis), sigma, 0.03 * sigma);
    }
  }
}

// What the end-to-end tests rely on, for any seed: a rest of 2 s, then a walk that keeps clear of
// the walls, looks at walls a few metres away, never stops (no pure rotation), moves at walking
// pace with gentle accelerations and covers a sensible distance.
void expectWellPosedWalk(const sim::Simulator& simulator) {
  const Eigen::AlignedBox3d room = simulator.room();
  const api::CameraCalibration camera = simulator.cameraCalibration(0);
  const Eigen::Matrix3d cameraToImu = camera.imuToCamera.topLeftCorner<3, 3>().transpose();
  double closestWall = std::numeric_limits<double>::infinity();
  double nearestView = std::numeric_limits<double>::infinity();
  double farthestView = 0.0;
  double slowest = std::numeric_limits<double>::infinity();  // once the speed has ramped up
  double fastest = 0.0;
  double hardestAcceleration = 0.0;
  for (double t = 0.0; t <= 60.0; t += 0.05) {
    const sim::TrajectoryState state = simulator.stateAt(t);
    if (t < 2.0) {
      EXPECT_EQ(state.velocity.norm(), 0.0) << "at " << t;
      EXPECT_EQ(state.angularVelocity.norm(), 0.0) << "at " << t;
      EXPECT_EQ(state.acceleration.norm(), 0.0) << "at " << t;
    }
    closestWall = std::min({closestWall,
                            (state.position - room.min()).minCoeff(),
                            (room.max() - state.position).minCoeff()});
    const Eigen::Vector3d axis = util::quaternionToRotationMatrix(state.orientation) * cameraToImu *
                                 Eigen::Vector3d::UnitZ();
    const double view = sim::distanceToSurface(room, state.position, axis);
    nearestView = std::min(nearestView, view);
    farthestView = std::max(farthestView, view);
    if (t >= 4.0) slowest = std::min(slowest, state.velocity.norm());
    fastest = std::max(fastest, state.velocity.norm());
    hardestAcceleration = std::max(hardestAcceleration, state.acceleration.norm());
  }
  EXPECT_GT(simulator.stateAt(2.1).velocity.norm(), 0.0);
  EXPECT_GT(closestWall, 1.2);
  EXPECT_GT(nearestView, 2.0);
  EXPECT_LT(farthestView, 8.0);
  EXPECT_GT(slowest, 0.25);  // never a pure rotation
  EXPECT_GT(fastest, 0.8);
  EXPECT_LT(fastest, 2.0);
  EXPECT_LT(hardestAcceleration, 3.0);
  EXPECT_GT(simulator.travelledDistance(), 40.0);
  EXPECT_LT(simulator.travelledDistance(), 90.0);
}

TEST(Simulator, RestsThenWalksInsideTheRoomFacingWalls) {
  for (const std::uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    sim::SimulatorSettings settings = noiselessSettings(60.0);
    settings.seed = seed;
    settings.imageWidth = 64;  // the images are not looked at
    settings.imageHeight = 48;
    expectWellPosedWalk(*sim::buildSimulator(settings));
  }
}

// A camera as the session will build it: from the calibration document's text.
struct DocumentCamera {
  std::unique_ptr<tracker::Camera> model;
  Eigen::Matrix4d imuToCamera;
};

DocumentCamera readCamera(const nlohmann::json& entry, int width, int height) {
  DocumentCamera camera;
  api::CameraModelParameters parameters;
  const std::string model = entry.at("model").get<std::string>();
  EXPECT_TRUE(model == "pinhole" || model == "kannala-brandt4" || model == "brown-conrady")
      << model;
  parameters.model =
      static_cast<int>(model == "pinhole"           ? tracker::CameraModel::PINHOLE
                       : model == "kannala-brandt4" ? tracker::CameraModel::KANNALA_BRANDT
                                                    : tracker::CameraModel::BROWN_CONRADY);
  parameters.focalLengthX = entry.at("focalLengthX").get<double>();
  parameters.focalLengthY = entry.at("focalLengthY").get<double>();
  parameters.principalPointX = entry.at("principalPointX").get<double>();
  parameters.principalPointY = entry.at("principalPointY").get<double>();
  parameters.distortionCoefficients = entry.at("distortionCoefficients").get<std::vector<double>>();
  EXPECT_EQ(entry.at("imageWidth").get<int>(), width);
  camera.model = tracker::Camera::build(parameters, width, height);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) camera.imuToCamera(r, c) = entry.at("imuToCamera")[r][c];
  }
  return camera;
}

float pixelAt(const util::Bitmap& image, const Eigen::Vector2d& pixel) {
  const cv::Mat& mat = image.asMat();
  const int x = static_cast<int>(std::floor(pixel.x()));
  const int y = static_cast<int>(std::floor(pixel.y()));
  const double fx = pixel.x() - x;
  const double fy = pixel.y() - y;
  const auto at = [&](int row, int column) { return double(mat.at<std::uint8_t>(row, column)); };
  return static_cast<float>((1 - fy) * ((1 - fx) * at(y, x) + fx * at(y, x + 1)) +
                            fy * ((1 - fx) * at(y + 1, x) + fx * at(y + 1, x + 1)));
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Points on the walls seen by camera 0 are projected, with the calibration document's cameras and
// the ground-truth pose, into both rendered images: each image must show the texture value of the
// point there. A baseline of the wrong sign or length, an extrinsic read the wrong way round or the
// two cameras' intrinsics swapped put the projections tens of pixels off; the same check with
// camera 1 moved by one baseline shows that the texture would reveal that.
TEST(Simulator, WorldPointShowsItsTextureInBothStereoImages) {
  struct Case {
    const char* name;
    sim::CameraKind kind;
    bool rectifiedPair;
  };
  const Case cases[] = {
      {"pinhole", sim::CameraKind::PINHOLE, false},
      {"kannala-brandt4", sim::CameraKind::KANNALA_BRANDT4, false},
      {"rectified pinhole pair", sim::CameraKind::PINHOLE, true},
      {"radial-tangential", sim::CameraKind::RADIAL_TANGENTIAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimulatorSettings settings;
    settings.duration = 20.0;
    settings.cameraKind = c.kind;
    settings.rectifiedPair = c.rectifiedPair;
    const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
    const nlohmann::json document = nlohmann::json::parse(simulator->calibrationJson());
    ASSERT_EQ(document.at("cameras").size(), 2u);
    for (const char* key : {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY"}) {
      EXPECT_EQ(document["cameras"][0][key] == document["cameras"][1][key], c.rectifiedPair) << key;
    }
    const DocumentCamera cameras[2] = {
        readCamera(document["cameras"][0], settings.imageWidth, settings.imageHeight),
        readCamera(document["cameras"][1], settings.imageWidth, settings.imageHeight)};
    // From a camera's coordinates to those of a camera one baseline further along its x axis.
    Eigen::Matrix4d oneBaselineRight = Eigen::Matrix4d::Identity();
    oneBaselineRight(0, 3) = -settings.stereoBaseline;
    // Camera 1 is the right one.
    const Eigen::Matrix4d camera1FromCamera0 =
        cameras[1].imuToCamera * cameras[0].imuToCamera.inverse();
    EXPECT_TRUE(camera1FromCamera0.isApprox(oneBaselineRight, 1e-12)) << camera1FromCamera0;
    // Where a doubled baseline would put camera 1.
    const Eigen::Matrix4d wrongImuToCamera1 = oneBaselineRight * cameras[1].imuToCamera;

    // Absolute differences between image and texture; medians, because a point on a sharp edge
    // of the texture differs by more where the rendering blends in a coarser mip level.
    std::vector<double> errors[2];
    std::vector<double> wrongErrors;
    for (const std::size_t frame : {std::size_t{10}, std::size_t{100}, std::size_t{250}}) {
      const std::unique_ptr<util::Bitmap> images[2] = {simulator->renderImage(frame, 0),
                                                       simulator->renderImage(frame, 1)};
      const sim::TrajectoryState state = simulator->stateAt(simulator->frameTime(frame));
      Eigen::Matrix4d worldFromImu = Eigen::Matrix4d::Identity();
      worldFromImu.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(state.orientation);
      worldFromImu.topRightCorner<3, 1>() = state.position;
      const Eigen::Matrix4d imuFromWorld = worldFromImu.inverse();
      const Eigen::Matrix4d worldFromCamera0 = worldFromImu * cameras[0].imuToCamera.inverse();
      for (int y = 8; y < settings.imageHeight - 8; y += 24) {
        for (int x = 8; x < settings.imageWidth - 8; x += 24) {
          Eigen::Vector3d ray;
          if (!cameras[0].model->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
          const Eigen::Vector3d origin = worldFromCamera0.topRightCorner<3, 1>();
          const Eigen::Vector3d direction =
              worldFromCamera0.topLeftCorner<3, 3>() * ray.normalized();
          const double distance = sim::distanceToSurface(simulator->room(), origin, direction);
          // Near and seen face-on, where the rendering uses the finest texture detail.
          const Eigen::Vector3d point = origin + distance * direction;
          const double incidence = direction.cwiseAbs().maxCoeff();
          if (distance > 4.5 || incidence < 0.6) continue;
          const std::optional<float> texture = simulator->textureValueAt(point);
          ASSERT_TRUE(texture.has_value());
          Eigen::Vector2d pixels[2];
          Eigen::Vector2d wrongPixel;
          const Eigen::Vector4d homogeneous = point.homogeneous();
          bool visible = true;
          for (int i = 0; i < 2; ++i) {
            const Eigen::Vector3d inCamera =
                (cameras[i].imuToCamera * imuFromWorld * homogeneous).head<3>();
            visible = visible && cameras[i].model->rayToPixel(inCamera, pixels[i]);
          }
          const Eigen::Vector3d inWrongCamera =
              (wrongImuToCamera1 * imuFromWorld * homogeneous).head<3>();
          visible = visible && cameras[1].model->rayToPixel(inWrongCamera, wrongPixel);
          for (const Eigen::Vector2d& p : {pixels[0], pixels[1], wrongPixel}) {
            visible = visible && p.x() >= 0.0 && p.y() >= 0.0 &&
                      p.x() < settings.imageWidth - 1.0 && p.y() < settings.imageHeight - 1.0;
          }
          if (!visible) continue;
          EXPECT_LT((pixels[0] - Eigen::Vector2d(x, y)).norm(), 1e-3);
          for (int i = 0; i < 2; ++i) {
            errors[i].push_back(std::abs(pixelAt(*images[i], pixels[i]) - *texture));
          }
          wrongErrors.push_back(std::abs(pixelAt(*images[1], wrongPixel) - *texture));
        }
      }
    }
    ASSERT_GT(wrongErrors.size(), 200u);
    EXPECT_LT(median(errors[0]), 2.0);
    EXPECT_LT(median(errors[1]), 2.0);
    EXPECT_GT(median(wrongErrors), 8.0);
  }
}

bool sameSamples(const std::vector<sim::ImuSample>& a, const std::vector<sim::ImuSample>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].time != b[i].time || a[i].gyro != b[i].gyro || a[i].acc != b[i].acc) return false;
  }
  return true;
}

bool sameImage(const util::Bitmap& a, const util::Bitmap& b) {
  const cv::Mat& x = a.asMat();
  const cv::Mat& y = b.asMat();
  if (x.size() != y.size() || x.type() != y.type()) return false;
  for (int row = 0; row < x.rows; ++row) {
    if (std::memcmp(x.ptr(row), y.ptr(row), x.cols * x.elemSize()) != 0) return false;
  }
  return true;
}

// The seed fixes the walk and the noise, the texture seed the room: equal settings must give the
// same bits, and each seed must reach what it drives (and nothing else).
TEST(Simulator, SeedsReproduceSamplesAndImagesBitForBit) {
  sim::SimulatorSettings base;
  base.duration = 3.0;
  base.imageWidth = 160;
  base.imageHeight = 120;
  base.cameraKind = sim::CameraKind::KANNALA_BRANDT4;
  const std::unique_ptr<sim::Simulator> reference = sim::buildSimulator(base);
  struct Case {
    const char* name;
    std::uint64_t seed;
    std::uint64_t textureSeed;
    bool sameImu;
    bool sameImages;
  };
  const Case cases[] = {
      {"same settings", base.seed, base.textureSeed, true, true},
      {"other seed", base.seed + 1, base.textureSeed, false, false},
      {"other texture seed", base.seed, base.textureSeed + 1, true, false},
  };
  const std::size_t moving = 50;  // 2.5 s, after the rest
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimulatorSettings settings = base;
    settings.seed = c.seed;
    settings.textureSeed = c.textureSeed;
    const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
    EXPECT_EQ(sameSamples(simulator->imuSamples(), reference->imuSamples()), c.sameImu);
    for (int camera = 0; camera < 2; ++camera) {
      SCOPED_TRACE(camera);
      EXPECT_EQ(sameImage(*simulator->renderImage(moving, camera),
                          *reference->renderImage(moving, camera)),
                c.sameImages);
    }
  }
}

// A user's calibration that is a little off: the images come from the true rig, the document
// differs from it by about the errors asked, each kind where it belongs (the pair's relative pose
// only by the stereo errors), and without errors the two are the same.
TEST(Simulator, CalibrationDocumentIsOffTheRigByTheSettingsErrors) {
  sim::SimulatorSettings exact;
  exact.duration = 1.0;
  exact.imageWidth = 64;
  exact.imageHeight = 48;
  sim::SimulatorSettings off = exact;
  off.focalLengthError = 0.01;
  off.principalPointError = 2.0;
  off.imuCameraRotationError = 0.01;
  off.imuCameraTranslationError = 0.005;
  off.stereoRotationError = 0.002;
  off.stereoTranslationError = 0.001;
  const std::unique_ptr<sim::Simulator> reference = sim::buildSimulator(exact);
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(off);
  const auto angle = [](const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
    return Eigen::AngleAxisd(a.topLeftCorner<3, 3>() * b.topLeftCorner<3, 3>().transpose()).angle();
  };
  const auto shift = [](const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
    return (a.inverse().topRightCorner<3, 1>() - b.inverse().topRightCorner<3, 1>()).norm();
  };
  for (int camera = 0; camera < 2; ++camera) {
    SCOPED_TRACE(camera);
    const api::CameraCalibration rig = simulator->rigCalibration(camera);
    EXPECT_EQ(rig.imuToCamera, reference->cameraCalibration(camera).imuToCamera);
    EXPECT_EQ(rig.modelParameters.focalLengthX,
              reference->cameraCalibration(camera).modelParameters.focalLengthX);
    EXPECT_EQ(reference->rigCalibration(camera).imuToCamera,
              reference->cameraCalibration(camera).imuToCamera);
    const api::CameraCalibration document = simulator->cameraCalibration(camera);
    const double focal =
        document.modelParameters.focalLengthX / rig.modelParameters.focalLengthX - 1.0;
    EXPECT_GT(std::abs(focal), 1e-6);
    EXPECT_LT(std::abs(focal), 4.0 * off.focalLengthError);
    const double principal =
        std::abs(document.modelParameters.principalPointY - rig.modelParameters.principalPointY);
    EXPECT_GT(principal, 1e-6);
    EXPECT_LT(principal, 4.0 * off.principalPointError);
  }
  // Camera 0 against the IMU: the pair's errors; camera 1 against camera 0: the stereo errors.
  const Eigen::Matrix4d rig0 = simulator->rigCalibration(0).imuToCamera;
  const Eigen::Matrix4d document0 = simulator->cameraCalibration(0).imuToCamera;
  EXPECT_GT(angle(document0, rig0), 0.1 * off.imuCameraRotationError);
  EXPECT_LT(angle(document0, rig0), 7.0 * off.imuCameraRotationError);
  EXPECT_GT(shift(document0, rig0), 0.1 * off.imuCameraTranslationError);
  EXPECT_LT(shift(document0, rig0), 7.0 * off.imuCameraTranslationError);
  const Eigen::Matrix4d rigPair = simulator->rigCalibration(1).imuToCamera * rig0.inverse();
  const Eigen::Matrix4d documentPair =
      simulator->cameraCalibration(1).imuToCamera * document0.inverse();
  EXPECT_GT(angle(documentPair, rigPair), 0.1 * off.stereoRotationError);
  EXPECT_LT(angle(documentPair, rigPair), 7.0 * off.stereoRotationError);
  EXPECT_GT(shift(documentPair, rigPair), 0.1 * off.stereoTranslationError);
  EXPECT_LT(shift(documentPair, rigPair), 7.0 * off.stereoTranslationError);
  // The images are the true rig's.
  EXPECT_TRUE(sameImage(*simulator->renderImage(10, 1), *reference->renderImage(10, 1)));
  const nlohmann::json document = nlohmann::json::parse(simulator->calibrationJson());
  EXPECT_EQ(document["cameras"][1]["focalLengthX"].get<double>(),
            simulator->cameraCalibration(1).modelParameters.focalLengthX);
}

// A consumer IMU: readings are (I + E)·truth with E of about the axis error asked, taken at the
// sample's time less the offset. Fitting the gyroscope's matrix to the noiseless readings against
// the truth at the shifted times leaves nothing; against the stamped times, or with the offset's
// sign turned, the fit misses by the rate's change over the offset.
TEST(Simulator, ImuAxisErrorsAndTimeOffsetFollowTheSettings) {
  sim::SimulatorSettings settings = noiselessSettings(8.0);
  settings.imageWidth = 64;
  settings.imageHeight = 48;
  settings.imuAxisError = 0.01;
  settings.imuTimeOffset = 0.004;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const auto fit = [&](double offset, double& residual) {
    Eigen::Matrix3d readingsByTruth = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d truthByTruth = Eigen::Matrix3d::Zero();
    std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
    for (const sim::ImuSample& sample : simulator->imuSamples()) {
      if (sample.time < 3.0) continue;
      const Eigen::Vector3d truth = simulator->stateAt(sample.time - offset).angularVelocity;
      readingsByTruth += sample.gyro * truth.transpose();
      truthByTruth += truth * truth.transpose();
      pairs.push_back({sample.gyro, truth});
    }
    const Eigen::Matrix3d axes = readingsByTruth * truthByTruth.inverse();
    residual = 0.0;
    for (const auto& [reading, truth] : pairs) {
      residual = std::max(residual, (reading - axes * truth).norm());
    }
    return axes;
  };
  double residual = 0.0;
  const Eigen::Matrix3d axes = fit(settings.imuTimeOffset, residual);
  EXPECT_LT(residual, 1e-9);
  const double error = (axes - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  EXPECT_GT(error, 0.5 * settings.imuAxisError);
  EXPECT_LT(error, 5.0 * settings.imuAxisError);
  for (const double wrong : {0.0, -settings.imuTimeOffset}) {
    SCOPED_TRACE(wrong);
    fit(wrong, residual);
    EXPECT_GT(residual, 1e-4);
  }
}

// Keeping one sensor's axis errors leaves the other's readings exact and the kept ones as with
// all of them; the gyroscope's scales alone take each axis's reading times its own factor.
TEST(Simulator, ImuAxisErrorsKeepTheSensorAsked) {
  const auto record = [](double error, sim::ImuAxisErrors kept) {
    sim::SimulatorSettings settings = noiselessSettings(4.0);
    settings.imageWidth = 64;
    settings.imageHeight = 48;
    settings.imuAxisError = error;
    settings.imuAxisErrors = kept;
    return sim::buildSimulator(settings)->imuSamples();
  };
  const std::vector<sim::ImuSample> all = record(0.01, sim::ImuAxisErrors::ALL);
  const std::vector<sim::ImuSample> exact = record(0.0, sim::ImuAxisErrors::ALL);
  enum class Gyro { ALL, EXACT, SCALED };
  struct Case {
    sim::ImuAxisErrors kept;
    Gyro gyro;
    bool accAsAll;  // else exact
  };
  const Case cases[] = {{sim::ImuAxisErrors::GYROSCOPE, Gyro::ALL, false},
                        {sim::ImuAxisErrors::ACCELEROMETER, Gyro::EXACT, true},
                        {sim::ImuAxisErrors::GYROSCOPE_SCALE, Gyro::SCALED, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kept));
    const std::vector<sim::ImuSample> kept = record(0.01, c.kept);
    ASSERT_EQ(kept.size(), all.size());
    Eigen::Vector3d scales = Eigen::Vector3d::Zero();
    double gyroMiss = 0.0;
    double accMiss = 0.0;
    double offAll = 0.0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Eigen::Vector3d& gyro = kept[i].gyro;
      accMiss = std::max(accMiss, (kept[i].acc - (c.accAsAll ? all : exact)[i].acc).norm());
      offAll = std::max(offAll, (gyro - all[i].gyro).norm());
      if (c.gyro != Gyro::SCALED) {
        gyroMiss = std::max(gyroMiss, (gyro - (c.gyro == Gyro::ALL ? all : exact)[i].gyro).norm());
        continue;
      }
      for (int axis = 0; axis < 3; ++axis) {
        const double truth = exact[i].gyro(axis);
        if (std::abs(truth) < 0.05) continue;
        if (scales(axis) == 0.0) scales(axis) = gyro(axis) / truth;
        gyroMiss = std::max(gyroMiss, std::abs(gyro(axis) - scales(axis) * truth));
      }
    }
    EXPECT_LT(gyroMiss, 1e-12);
    EXPECT_LT(accMiss, 1e-12);
    if (c.gyro == Gyro::SCALED) {
      EXPECT_GT((scales - Eigen::Vector3d::Ones()).cwiseAbs().maxCoeff(), 1e-3);
      EXPECT_GT(offAll, 1e-4);  // the cross terms are gone
    }
  }
}

TEST(Simulator, RejectsSettingsItCannotUse) {
  struct Case {
    const char* field;
    void (*spoil)(sim::SimulatorSettings&);
  };
  const Case cases[] = {
      {"duration", [](sim::SimulatorSettings& s) { s.duration = 0.0; }},
      {"imuRate", [](sim::SimulatorSettings& s) { s.imuRate = -200.0; }},
      {"frameRate", [](sim::SimulatorSettings& s) { s.frameRate = std::nan(""); }},
      {"stereoBaseline", [](sim::SimulatorSettings& s) { s.stereoBaseline = 0.0; }},
      // A camera would leave the room.
      {"stereoBaseline", [](sim::SimulatorSettings& s) { s.stereoBaseline = 1.5; }},
      {"image size", [](sim::SimulatorSettings& s) { s.imageHeight = 0; }},
      {"gyroNoiseDensity", [](sim::SimulatorSettings& s) { s.gyroNoiseDensity = -1e-4; }},
      {"accBias", [](sim::SimulatorSettings& s) { s.accBias.x() = INFINITY; }},
      {"stereoRotationError", [](sim::SimulatorSettings& s) { s.stereoRotationError = -1e-3; }},
      {"imuTimeOffset", [](sim::SimulatorSettings& s) { s.imuTimeOffset = NAN; }},
      {"slowestFrameRate", [](sim::SimulatorSettings& s) { s.slowestFrameRate = -1.0; }},
      {"slowestFrameRate", [](sim::SimulatorSettings& s) { s.slowestFrameRate = 25.0; }},
      {"frameGapSpacing", [](sim::SimulatorSettings& s) { s.frameGapSpacing = 0.5; }},
      {"sensorGain[1]", [](sim::SimulatorSettings& s) { s.sensorGain[1] = 0.0; }},
      {"sensorOffset[0]", [](sim::SimulatorSettings& s) { s.sensorOffset[0] = NAN; }},
      {"tags[0].family", [](sim::SimulatorSettings& s) { s.tags[0].family = nullptr; }},
      {"tags[0].id", [](sim::SimulatorSettings& s) { s.tags[0].id = 587; }},
      {"tags[0].size", [](sim::SimulatorSettings& s) { s.tags[0].size = 0.0; }},
  };
  apriltag_family* family = tag36h11_create();  // 587 codes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    sim::SimulatorSettings settings;
    settings.tags.push_back({family, 5, 0.2, Eigen::Matrix4d::Identity()});
    c.spoil(settings);
    try {
      sim::buildSimulator(settings);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
  }
  tag36h11_destroy(family);
}

TEST(Simulator, RefusesFramesAndCamerasItDoesNotHave) {
  sim::SimulatorSettings settings;
  settings.duration = 1.0;  // frames 0 to 20
  settings.imageWidth = 32;
  settings.imageHeight = 24;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  ASSERT_EQ(simulator->frameCount(), 21u);
  EXPECT_NO_THROW(simulator->renderImage(20, 1));
  EXPECT_THROW(simulator->renderImage(21, 0), std::out_of_range);
  EXPECT_THROW(simulator->frameTime(21), std::out_of_range);
  EXPECT_THROW(simulator->renderImage(0, 2), std::out_of_range);
  EXPECT_THROW(simulator->renderImage(0, -1), std::out_of_range);
  EXPECT_THROW(simulator->cameraCalibration(2), std::out_of_range);
}

}  // namespace

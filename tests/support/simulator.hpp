#pragma once

#include "api/camera_calibration.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct apriltag_family;

namespace tracker {
class Camera;
}

// A deterministic synthetic world for end-to-end tests and the demo: a closed room with textured
// walls, floor and ceiling, a smooth walk through it, the IMU samples that walk produces and the
// stereo grey images rendered through the engine's own camera models. realWorldSettings() makes it
// as hard as real recordings are: a drone's flight through a hall, a MEMS IMU with walking biases
// and rotor vibration, a wide distorted lens, motion blur, auto exposure, noise and plain walls.
//
// Frames: world z points up and gravity is (0, 0, -9.819), the engine's default `gravity`. The
// IMU frame has x forward, y left and z up when the device is level; both cameras look roughly
// along IMU x (camera z), with x right and y down, and the second camera sits `stereoBaseline` to
// the right of the first along its x axis.

namespace sim {

// The world's gravity, m/s²: the engine's default `gravity`.
constexpr double kGravity = 9.819;

// Camera model of both cameras, written to the calibration under the engine's model names.
enum class CameraKind : int {
  PINHOLE = 0,          // "pinhole" without distortion
  KANNALA_BRANDT4 = 1,  // "kannala-brandt4", a wide-angle fisheye with k1..k4
  // "brown-conrady" with k1 ≈ −0.28, k2 ≈ 0.07 and small tangential terms (k3..k6 zero): the
  // wide lens of a small drone's 752x480 camera.
  RADIAL_TANGENTIAL = 2,
};

// Which of the IMU's axis errors the readings carry, to tell what each costs the filter. The
// matrices are drawn alike for every choice, so what is kept stays as it was.
enum class ImuAxisErrors : int {
  ALL = 0,
  GYROSCOPE = 1,        // the gyroscope's alone
  ACCELEROMETER = 2,    // the accelerometer's alone
  GYROSCOPE_SCALE = 3,  // the gyroscope's axis scales alone: the diagonal of its matrix
};

// How the device moves.
enum class MotionKind : int {
  // Rests for 2 s in an 8 x 7 x 3 m room, then walks laps at up to 1.6 m/s, pitching and rolling.
  WALK = 0,
  // A multirotor in a 16 x 11 x 5 m hall: 0.5 s on the floor, a 2.5 s take-off to 1.4 m, 1 s of
  // hover, then laps that speed up over 2.5 s to up to 2.5 m/s with yaw rates up to 1 rad/s,
  // tilting with its accelerations.
  FLIGHT = 1,
  // A walker's long tour of a 24 x 16 x 4 m hall with six pillars (hallTourSettings): figure
  // eights past the same places once every 45 s or so.
  HALL_TOUR = 2,
  // A multirotor in a wide hall, 16 to 26 m long, 12 to 18 m across and 4 to 7 m high, so that
  // most of what the camera sees lies 3 to 15 m away: 0.2 to 0.5 s on the floor, then a lift-off
  // whose climb rate creeps up to 0.2 to 0.4 m/s within a second, to 1.1 to 1.6 m, and laps of a
  // 6 x 5 m ellipse at 0.5 to 1.4 m/s, facing along them and so turning at 0.15 to 0.55 rad/s.
  // The hall, the rest, the pace and the climb are drawn from the seed. A tremor of 0.08 to
  // 0.2 m/s² RMS per axis (a tenth of a millimetre) shakes the airframe throughout.
  LIFT_OFF = 3,
  // A walker in such a hall holds the device at chest height, rests 0.2 to 0.5 s and walks off
  // within two seconds along the same laps, the device pitching and rolling by a few degrees and
  // bobbing, pitching, rolling and yawing by about a degree with every step; the hand shakes as
  // the airframe does.
  HANDHELD = 4,
};

// A fiducial tag in the room, drawn as the AprilTag library draws its code (white border
// included), in front of whatever lies behind it.
struct TagPlacement {
  // The library's family record; it must outlive buildSimulator, which copies the code.
  apriltag_family* family = nullptr;
  int id = 0;
  double size = 0.2;  // metres: the edge of the tag's outer black square
  // Tag to world. The code lies in the tag's plane z = 0, centred on its origin, with x to the
  // right and y down as the code is read, and z pointing into the wall.
  Eigen::Matrix4d worldFromTag = Eigen::Matrix4d::Identity();
};

// Everything the world is made from: equal settings give bit-identical samples and images.
struct SimulatorSettings {
  std::uint64_t seed = 1;         // phases of the motion, the IMU noise and the sensor's noise
  std::uint64_t textureSeed = 1;  // the room's texture
  double duration = 60.0;         // seconds, the first 2 s at rest
  MotionKind motion = MotionKind::WALK;
  // Seconds of the motion that pass before the recording starts: past the rest, the device is
  // already moving at time 0.
  double startOffset = 0.0;
  double imuRate = 200.0;   // Hz
  double frameRate = 20.0;  // Hz; with slowestFrameRate, the fastest
  // A camera whose cadence follows its auto exposure, as a module that lengthens its frames in dim
  // light: when positive, the rate falls from `frameRate` at the shortest exposure to this at the
  // longest (log-linearly in the brightness). 0: a frame every 1 / frameRate.
  double slowestFrameRate = 0.0;
  // About every this many seconds (0: never) the camera's link loses 0.2 to 0.4 s of frames.
  double frameGapSpacing = 0.0;
  int imageWidth = 640;  // pixels; the intrinsics scale with the width
  int imageHeight = 480;
  CameraKind cameraKind = CameraKind::PINHOLE;
  double stereoBaseline = 0.1;  // metres between the two camera centres
  // Both cameras take camera 0's intrinsics, as a rectified pair has (they share orientation).
  bool rectifiedPair = false;
  // White noise as continuous-time densities; a sample's standard deviation is density·√rate.
  double gyroNoiseDensity = 1.7e-4;  // rad/s/√Hz
  double accNoiseDensity = 2.0e-3;   // m/s²/√Hz
  // Biases added to the first sample; they stay unless the random walks below move them.
  Eigen::Vector3d gyroBias = Eigen::Vector3d(0.002, -0.003, 0.0015);  // rad/s
  Eigen::Vector3d accBias = Eigen::Vector3d(0.04, -0.03, 0.05);       // m/s²
  // Bias random walks as continuous-time densities; a step between samples is density/√rate.
  double gyroBiasRandomWalk = 0.0;  // rad/s²/√Hz
  double accBiasRandomWalk = 0.0;   // m/s³/√Hz
  // Rotor vibration on every accelerometer axis, RMS m/s², at 60 to 150 Hz.
  double vibration = 0.0;
  // The camera sensor. Each frame is the mean of the scene over `exposureTime` seconds centred on
  // its time (motion blur), scaled by an auto exposure that swings and steps by up to about
  // `exposureChange` in log brightness (the exposure time scaling with it), plus sensor noise of
  // `imageNoise` grey levels at mid-grey.
  double exposureTime = 0.0;
  double exposureChange = 0.0;
  double imageNoise = 0.0;
  // About this share of every wall, floor and ceiling is painted plain, with little to track.
  double plainFraction = 0.0;
  // Each camera's own sensor: its image is sensorGain·(the exposed scene) + sensorOffset grey
  // levels before the noise, as two sensors of one model differ by several percent in gain and a
  // few grey levels in black level.
  std::array<double, 2> sensorGain = {1.0, 1.0};
  std::array<double, 2> sensorOffset = {0.0, 0.0};
  // Tags inside the room; none by default.
  std::vector<TagPlacement> tags;
  // The user's calibration, as every real one, is a little off the rig that takes the images: the
  // calibration document scales both cameras' focal lengths by 1 + focalLengthError·n and moves
  // their principal points by principalPointError·n pixels (the same n for both, as a joint
  // calibration of the pair errs); it turns the pair about each of the IMU's
  // axes by imuCameraRotationError·n radians and moves it along each by
  // imuCameraTranslationError·n metres; and it turns the second camera against the first about
  // each axis by stereoRotationError·n radians and moves it by stereoTranslationError·n metres.
  // Every n is drawn from a standard normal distribution by the seed.
  double focalLengthError = 0.0;
  double principalPointError = 0.0;
  double imuCameraRotationError = 0.0;
  double imuCameraTranslationError = 0.0;
  double stereoRotationError = 0.0;
  double stereoTranslationError = 0.0;
  // The IMU's time stamps run this many seconds ahead of the cameras': a sample stamped t measured
  // the motion at t − imuTimeOffset. The engine's `imuToCameraShiftSeconds` for it is
  // −imuTimeOffset.
  double imuTimeOffset = 0.0;
  // A consumer IMU's axes are neither of unit scale nor quite orthogonal: each reading is
  // (I + E)·truth with every entry of E drawn as imuAxisError·n, separately for the gyroscope and
  // the accelerometer.
  double imuAxisError = 0.0;
  ImuAxisErrors imuAxisErrors = ImuAxisErrors::ALL;
};

// One IMU reading: gyroscope and accelerometer sampled at the same time.
struct ImuSample {
  double time = 0.0;                               // seconds
  Eigen::Vector3d gyro = Eigen::Vector3d::Zero();  // angular rate in the IMU frame, rad/s
  // Specific force in the IMU frame, m/s²: (0, 0, 9.819) for a level device at rest.
  Eigen::Vector3d acc = Eigen::Vector3d::Zero();
};

// The IMU's true biases at one sample: the reading is the truth plus these, noise and vibration.
struct ImuBias {
  Eigen::Vector3d gyro = Eigen::Vector3d::Zero();  // rad/s
  Eigen::Vector3d acc = Eigen::Vector3d::Zero();   // m/s²
};

// The true motion of the IMU at one time.
struct TrajectoryState {
  double time = 0.0;                                   // seconds
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // IMU origin in the world, metres
  // Hamilton (w, x, y, z); R(q) maps IMU coordinates to world coordinates, so (position, q) is
  // the pose of the IMU in the world. The engine's filter orientation is its conjugate.
  Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();         // world, m/s
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();     // world, m/s², without gravity
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();  // IMU frame, rad/s
};

// The simulated world. Immutable once built: any number of threads may call any method at once.
class Simulator {
 public:
  virtual ~Simulator() = default;

  // The analytic motion at any time (before the motion's start the device rests, after
  // `duration` the motion goes on).
  virtual TrajectoryState stateAt(double time) const = 0;

  // When the device starts to move, seconds: 0 when the recording starts while it moves.
  virtual double motionStart() const = 0;

  // Samples at i / imuRate for every i with a time in [0, duration], oldest first.
  virtual const std::vector<ImuSample>& imuSamples() const = 0;

  // The true biases of each of imuSamples().
  virtual const std::vector<ImuBias>& imuBiases() const = 0;

  // Frames are taken by both cameras at once at frameTime(k) for k in [0, frameCount()): at
  // k / frameRate, or with a `slowestFrameRate` at the cadence the exposure sets from time 0 on,
  // less the frames lost in gaps; increasing, and all within [0, duration]. An index out of range
  // throws std::out_of_range.
  virtual std::size_t frameCount() const = 0;
  virtual double frameTime(std::size_t frameIndex) const = 0;

  // stateAt(frameTime(k)) for every frame k.
  virtual std::vector<TrajectoryState> groundTruth() const = 0;

  // Length of the IMU's path from 0 to `duration`, metres.
  virtual double travelledDistance() const = 0;

  // The GRAY image of camera 0 or 1 at frame `frameIndex`, imageWidth x imageHeight, as the
  // sensor settings make it. Pixels the camera model refuses (outside a fisheye's field of view)
  // are 0. An index out of range throws std::out_of_range.
  virtual std::unique_ptr<util::Bitmap> renderImage(std::size_t frameIndex,
                                                    int cameraIndex) const = 0;

  // The same view through another camera model (of its own image size) placed where camera 0 or
  // 1 is, for comparing what different models see. Builds the model's rays on every call.
  virtual std::unique_ptr<util::Bitmap> renderView(std::size_t frameIndex,
                                                   int cameraIndex,
                                                   const tracker::Camera& camera) const = 0;

  // Camera 0 or 1 as the calibration document describes it (`imuToCamera` maps IMU coordinates
  // to the camera's). The two cameras' intrinsics differ slightly, as a real pair's do, unless
  // `rectifiedPair` is set. An index out of range throws std::out_of_range.
  virtual api::CameraCalibration cameraCalibration(int cameraIndex) const = 0;

  // Camera 0 or 1 as it really is, which renders the images: cameraCalibration(cameraIndex) but
  // for the settings' calibration errors.
  virtual api::CameraCalibration rigCalibration(int cameraIndex) const = 0;

  // The calibration document of both cameras, as the session reads it.
  virtual std::string calibrationJson() const = 0;

  // The room's inside, world coordinates in metres.
  virtual Eigen::AlignedBox3d room() const = 0;

  // The pillars standing in the room, world coordinates in metres; none but in the hall tour.
  virtual std::vector<Eigen::AlignedBox3d> pillars() const = 0;

  // The texture's grey value (0 to 255) at a point within 1 mm of a wall, the floor, the ceiling
  // or a pillar's side, at the finest detail; none for a point elsewhere.
  virtual std::optional<float> textureValueAt(const Eigen::Vector3d& worldPoint) const = 0;
};

// Distance along a unit `direction` from `origin`, inside the room, to the room's surface: how far
// a camera at `origin` sees along that ray.
double distanceToSurface(const Eigen::AlignedBox3d& room,
                         const Eigen::Vector3d& origin,
                         const Eigen::Vector3d& direction);

// Camera `cameraIndex` (0 or 1) to world at frame `frameIndex`: the true IMU pose composed with
// the camera's true mounting (rigCalibration).
Eigen::Matrix4d worldFromCamera(const Simulator& simulator,
                                std::size_t frameIndex,
                                int cameraIndex);

// Builds the world: the texture, the motion and every IMU sample (images are rendered on demand).
// Settings it cannot use (a duration, rate, image size or baseline that is not positive, a
// baseline over 1 m, a negative start offset, noise density, random walk, vibration, exposure,
// image noise or calibration or axis error, an exposure time of a frame interval or more, a plain
// share outside [0, 0.9], a non-finite bias or IMU time offset, a sensor gain that is not
// positive, a non-finite sensor offset, a tag without family, with an id the family lacks or a
// size that is not positive) throw std::runtime_error naming the field.
std::unique_ptr<Simulator> buildSimulator(const SimulatorSettings& settings);

// The real-world mode: a 30 s drone flight (FLIGHT, from the floor, or when `startsMoving`
// 8 s into it, at cruise) with the sensors of a small drone: a 200 Hz MEMS IMU (gyroscope noise
// 1.7e-4 rad/s/√Hz and bias walk 1.9e-5 rad/s²/√Hz, accelerometer 2.0e-3 m/s²/√Hz and
// 3.0e-3 m/s³/√Hz) whose initial biases the seed draws (about 0.02 rad/s and 0.1 m/s² per axis),
// 0.5 m/s² of rotor vibration, and a 752x480 stereo pair 0.11 m apart at 20 Hz through a wide
// radial-tangential lens, exposing 6 ms with auto exposure, noise of 2.5 grey levels and a third
// of the hall painted plain. The second camera's sensor is 0.85 to 1 times as sensitive as the
// first's (a real pair of one model showed 0.87), and the black levels lie within 1.5 grey levels
// of zero. `seed` drives everything, the hall's paint and the sensors' gains included.
SimulatorSettings realWorldSettings(std::uint64_t seed, bool startsMoving);

}  // namespace sim

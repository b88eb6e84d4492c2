#pragma once

#include "util/wgs_coordinates.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The records and small objects through which a session hands its results to the caller.
// Matrices are nested arrays indexed [row][column]. Poses are local-to-world: `orientation`
// rotates local coordinates (the output frame of the device, or a camera) into world coordinates
// and `position` is the local origin in world coordinates.

namespace quillmere {

class Bitmap;

using Matrix3 = std::array<std::array<double, 3>, 3>;
using Matrix4 = std::array<std::array<double, 4>, 4>;

// Metres, metres per second or radians per second, by context.
struct Vector3d {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct Vector3f {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// Unit rotation quaternion, Hamilton convention, stored with the scalar part last. Everything
// that presents it (Python, JSON) shows it as w, x, y, z.
struct Quaternion {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 0.0;
};

// Column and row of a pixel.
struct PixelCoordinates {
  float x = 0.0f;
  float y = 0.0f;
};

struct Pose {
  double time = 0.0;  // seconds
  Vector3d position;
  Quaternion orientation;

  // The local-to-world transform: rows 0 to 2 are [R(orientation) | position], row 3 is
  // (0, 0, 0, 1).
  Matrix4 asMatrix() const;

  // The pose of a local-to-world transform: position from column 3, orientation from the upper
  // left 3x3 block; row 3 is not read.
  static Pose fromMatrix(double time, const Matrix4& localToWorld);
};

enum class TrackingStatus : std::int32_t {
  INIT = 0,
  TRACKING = 1,
  LOST_TRACKING = 2,
};

// A calibrated camera model. Immutable, so any thread may use it; shared as
// std::shared_ptr<const Camera>.
class Camera {
 public:
  virtual ~Camera() = default;

  // The ray in camera coordinates (z along the optical axis) through `pixel`, as the model gives
  // it (not normalised by this call). False when the pixel is outside the model's valid field of
  // view; `ray` may then hold the model's limit ray or zeros.
  virtual bool pixelToRay(const PixelCoordinates& pixel, Vector3d& ray) const = 0;

  // The pixel of a ray in camera coordinates. False, `pixel` untouched, when the model cannot
  // project it (behind the camera or outside its field of view).
  virtual bool rayToPixel(const Vector3d& ray, PixelCoordinates& pixel) const = 0;

  // Rows (fx, 0, cx), (0, fy, cy), (0, 0, 1), in pixels.
  virtual Matrix3 getIntrinsicMatrix() const = 0;

  // An OpenGL projection of the camera's view for the clip distances (metres, 0 < near < far):
  // depth `nearClip` maps to normalised depth -1 and `farClip` to +1, pixel column 0 to x = -1
  // and the image width to +1, pixel row 0 to y = +1 and the image height to -1.
  virtual Matrix4 getProjectionMatrixOpenGL(double nearClip, double farClip) const = 0;

  // A pinhole camera without distortion of the image size given: fx = intrinsics[0][0],
  // fy = intrinsics[1][1], cx = intrinsics[0][2], cy = intrinsics[1][2]; the other entries are
  // not read. Focal lengths that are not positive throw std::runtime_error.
  static std::unique_ptr<Camera> buildPinhole(const Matrix3& intrinsics, int width, int height);
};

// The camera-to-world pose of one camera together with its model.
struct CameraPose {
  Pose pose;
  std::shared_ptr<const Camera> camera;

  // pose.asMatrix().
  Matrix4 getCameraToWorldMatrix() const;
  // The general 4x4 inverse of pose.asMatrix().
  Matrix4 getWorldToCameraMatrix() const;
  Vector3d getPosition() const;

  // The world ray through `pixel`: `origin` is the camera position, `direction` the camera's ray
  // rotated into world coordinates (written also when the pixel is not valid). Returns the
  // camera's pixelToRay result. Needs `camera`.
  bool pixelToWorld(const PixelCoordinates& pixel, Vector3d& origin, Vector3d& direction) const;

  // The pixel of a world point; false, `pixel` untouched, when the camera cannot see it. Needs
  // `camera`.
  bool worldToPixel(const Vector3d& point, PixelCoordinates& pixel) const;
};

// One camera frame with its pose.
struct Frame {
  std::int32_t index = 0;  // camera index
  CameraPose cameraPose;
  std::shared_ptr<const Bitmap> image;  // empty when no image is available
};

// One point of an output's point list, as the odometry reports it.
struct OutputPoint {
  std::int32_t id = 0;
  Vector3d position;  // world coordinates, metres
  std::int32_t kind = 0;
};

// The fused GNSS pose of an output.
class GnssVioOutput {
 public:
  virtual ~GnssVioOutput() = default;

  WgsCoordinates coordinates;
  Quaternion orientation;  // of the fused pose, local-to-world
  Vector3d velocity;       // metres per second
  Matrix3 enuPositionCovariance{};
  Matrix3 velocityCovariance{};

  // The pose of camera `cameraId` at this output in the east-north-up frame around `enuOrigin`.
  // Throws std::out_of_range for a camera index the output does not know.
  virtual CameraPose getEnuCameraPose(std::int32_t cameraId,
                                      const WgsCoordinates& enuOrigin) const = 0;
};

// One result of a session, shared as std::shared_ptr<const VioOutput>.
class VioOutput {
 public:
  virtual ~VioOutput() = default;

  TrackingStatus status = TrackingStatus::INIT;
  Pose pose;                 // the output frame's pose
  Vector3d velocity;         // of the output frame, metres per second
  Vector3d angularVelocity;  // radians per second
  Vector3d acceleration;     // of the output frame, metres per second squared
  Matrix3 positionCovariance{};
  Matrix3 velocityCovariance{};
  std::vector<Pose> poseTrail;  // smoothed recent poses, in the order the odometry gives them
  std::vector<OutputPoint> points;
  std::int32_t tag = 0;  // the addTrigger tag for an output that answers a trigger, else 0
  std::shared_ptr<const GnssVioOutput> globalPose;  // empty unless GNSS is fused

  // The pose of camera `cameraId` at this output. Throws std::out_of_range for a camera index the
  // output does not know.
  virtual CameraPose getCameraPose(std::int32_t cameraId) const = 0;

  // The output as one compact JSON document; empty for an output that has none. Inline, so that
  // the record's type information comes with the header: the views, below the session API in the
  // build, tell the session's outputs from others by it.
  virtual std::string asJson() const { return std::string(); }
};

// What the auto-exposure controller asks of the camera, given to the auto-exposure callback.
struct AutoExposureOutput {
  std::int32_t change = 0;      // brightness correction, -255 to 255; positive means brighter
  std::uint8_t brightness = 0;  // measured mean brightness of the frame
  // The configured limits (aeMinExposureTime, aeMaxExposureTime, aeMinGain, aeMaxGain).
  std::uint32_t minExposureTime = 0;
  std::uint32_t maxExposureTime = 0;
  std::uint32_t minGain = 0;
  std::uint32_t maxGain = 0;
  double time = 0.0;  // the frame's time, seconds
  std::int32_t frameNumber = 0;
};

}  // namespace quillmere

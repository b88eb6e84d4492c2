/*
 * Decides for each incoming sample whether it may go on to the odometry, answering false with a
 * counted warning when it may not. Apart from the bare time check, the calls test a sample's
 * values first and its time last, through one shared monotonic check. That order matters because
 * passing the time check moves the stream's clock: a sample refused for its values leaves the
 * clock where it was. Gyroscope, accelerometer, frames, GNSS and external poses each have a clock
 * of their own, so a late sample in one stream doesn't affect another.
 */
#include "api/input_checks.hpp"

#include "api/frame_input.hpp"
#include "util/text.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>

namespace api {

namespace {

// Far beyond any IMU (gyroscopes read up to about 70 rad/s, accelerometers up to a few hundred
// g): a larger reading is a damaged value, and a filter fed one diverges.
constexpr double kMaxAngularRate = 1e3;   // rad/s
// Roughly 1000 g.
constexpr double kMaxAcceleration = 1e4;  // m/s²
// A rotation quaternion shorter than this has no direction to normalise.
constexpr double kMinQuaternionNorm = 1e-6;

// Has to run before any comparison with a limit: a NaN compares false with everything, so a test
// such as "magnitude > limit" would let it through.
bool finite(const quillmere::Vector3d& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

double norm(const quillmere::Vector3d& v) {
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

bool finite(const quillmere::Matrix3& m) {
  for (const auto& row : m) {
    for (double value : row) {
      if (!std::isfinite(value)) return false;
    }
  }
  return true;
}

// Tests symmetry first and then tries a Cholesky factorisation, which succeeds only if every pivot
// is above zero. A covariance with a zero variance, such as diag(1, 1, 0), is therefore refused,
// and so is an all-zero one.
bool positiveDefinite(const quillmere::Matrix3& m) {
  Eigen::Matrix3d matrix;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) matrix(r, c) = m[r][c];
  }
  // Needed because the factorisation reads only the lower triangle and would not notice a
  // different upper one. The tolerance is relative to the matrix's norm, so rounding differences
  // pass at any scale: for the identity, with norm 1.73, the difference may be about 1.7e-9.
  if (!matrix.isApprox(matrix.transpose(), 1e-9)) return false;
  const Eigen::LLT<Eigen::Matrix3d> cholesky(matrix);
  return cholesky.info() == Eigen::Success;
}

}  // namespace

// Lets equal times through and refuses only a step back. After 1.0 s is accepted, 0.9 s is refused
// and leaves the clock at 1.0, so another 1.0 s still passes.
bool InputChecks::acceptMonotonic(Clock& clock,
                                  util::CountedWarning& warning,
                                  const char* input,
                                  double time) {
  // A NaN would pass the comparison below and then be stored, after which no time would compare as
  // earlier.
  if (!std::isfinite(time)) {
    warning.add(util::format("%s: skipping a sample with a non-finite time", input));
    return false;
  }
  if (time < clock.last) {
    warning.add(util::format("%s: skipping a sample at %.6f s, before the previous one at %.6f s",
                             input,
                             time,
                             clock.last));
    return false;
  }
  clock.last = time;
  return true;
}

bool InputChecks::acceptImu(Clock& clock,
                            util::CountedWarning& warning,
                            const char* sensor,
                            double time,
                            const quillmere::Vector3d& value,
                            double limit,
                            const char* unit) {
  if (!finite(value)) {
    warning.add(
        util::format("%s: skipping a reading with a non-finite value at %.6f s", sensor, time));
    return false;
  }
  // The limit applies to the vector's length, not to each axis: (600, 600, 600) rad/s has length
  // 1039 and is refused at a limit of 1000, while exactly 1000 passes. Finite components too large
  // to square give infinity, which is refused as well.
  const double magnitude = norm(value);
  if (magnitude > limit) {
    warning.add(util::format("%s: skipping a reading of %g %s at %.6f s; no sensor reads above %g",
                             sensor,
                             magnitude,
                             unit,
                             time,
                             limit));
    return false;
  }
  return acceptMonotonic(clock, warning, sensor, time);
}

bool InputChecks::acceptGyroscope(double time, const quillmere::Vector3d& angularRate) {
  return acceptImu(
      gyroscopeClock_, gyroscopeWarning_, "addGyro", time, angularRate, kMaxAngularRate, "rad/s");
}

bool InputChecks::acceptAccelerometer(double time, const quillmere::Vector3d& acceleration) {
  return acceptImu(accelerometerClock_,
                   accelerometerWarning_,
                   "addAcc",
                   time,
                   acceleration,
                   kMaxAcceleration,
                   "m/s²");
}

// One bad feature refuses the whole frame, not just that feature. A frame without features skips
// the loop and is judged by its intrinsics, depth scale and time.
bool InputChecks::acceptFrame(const FrameInput& frame) {
  for (std::size_t i = 0; i < frame.featureCount; ++i) {
    const bool finiteFeature =
        frame.stereoFeatures
            ? std::isfinite(frame.stereoFeatures[i].x0) &&
                  std::isfinite(frame.stereoFeatures[i].y0) &&
                  std::isfinite(frame.stereoFeatures[i].x1) &&
                  std::isfinite(frame.stereoFeatures[i].y1)
            : std::isfinite(frame.monoFeatures[i].x) && std::isfinite(frame.monoFeatures[i].y);
    if (!finiteFeature) {
      frameWarning_.add(
          util::format("%s: skipping a frame with a non-finite feature position at "
                       "%.6f s",
                       frame.name,
                       frame.time));
      return false;
    }
  }
  // Only finiteness is asked of the intrinsics; their range is not tested here.
  const CameraParameters& camera = frame.camera;
  if (!std::isfinite(camera.focalLengthX) || !std::isfinite(camera.focalLengthY) ||
      !std::isfinite(camera.principalPointX) || !std::isfinite(camera.principalPointY)) {
    frameWarning_.add(util::format(
        "%s: skipping a frame with non-finite intrinsics at %.6f s", frame.name, frame.time));
    return false;
  }
  // The scale is looked at only when there is a depth image, so a frame without one may carry any
  // value.
  if (frame.depth && !(std::isfinite(frame.depthScale) && frame.depthScale > 0.0)) {
    frameWarning_.add(
        util::format("%s: skipping a frame whose depth scale is %g at %.6f s; it "
                     "must be above 0",
                     frame.name,
                     frame.depthScale,
                     frame.time));
    return false;
  }
  return acceptMonotonic(frameClock_, frameWarning_, frame.name, frame.time);
}

// Uses the same clock and warning count as acceptFrame, so single frames and frame sets form one
// stream: a set timed before the last accepted frame is refused.
bool InputChecks::acceptFrameTime(double time) {
  return acceptMonotonic(frameClock_, frameWarning_, "frame input", time);
}

// The session converts a fix to local coordinates only after this accepts it. As the first
// converted fix sets the origin, a damaged one must be stopped here.
bool InputChecks::acceptGnss(double time,
                             const quillmere::WgsCoordinates& coordinates,
                             const quillmere::Matrix3& covariance) {
  // The bounds are inclusive, so the poles and the 180 degree meridian pass. Altitude has no
  // range, it only has to be finite.
  const bool onGlobe =
      std::isfinite(coordinates.latitude) && std::isfinite(coordinates.longitude) &&
      std::isfinite(coordinates.altitude) && std::abs(coordinates.latitude) <= 90.0 &&
      std::abs(coordinates.longitude) <= 180.0;
  if (!onGlobe) {
    gnssWarning_.add(
        util::format("addGnss: skipping a fix off the globe at %.6f s (latitude %g, "
                     "longitude %g, altitude %g)",
                     time,
                     coordinates.latitude,
                     coordinates.longitude,
                     coordinates.altitude));
    return false;
  }
  // Unlike the external pose's covariance, this one is not tested for being positive definite.
  if (!finite(covariance)) {
    gnssWarning_.add(
        util::format("addGnss: skipping a fix with a non-finite covariance at %.6f s", time));
    return false;
  }
  return acceptMonotonic(gnssClock_, gnssWarning_, "addGnss", time);
}

// The orientation variance only has to be finite, whereas the position covariance must also be
// positive definite.
bool InputChecks::acceptExternalPose(const quillmere::Pose& pose,
                                     const quillmere::Matrix3& positionCovariance,
                                     double orientationVariance) {
  const quillmere::Quaternion& q = pose.orientation;
  const bool finiteValues = finite(pose.position) && std::isfinite(q.x) && std::isfinite(q.y) &&
                            std::isfinite(q.z) && std::isfinite(q.w) &&
                            std::isfinite(orientationVariance);
  if (!finiteValues) {
    poseWarning_.add(util::format(
        "addAbsolutePose: skipping a pose with a non-finite value at %.6f s", pose.time));
    return false;
  }
  // The quaternion need not have unit length: (0, 0, 0, 0.001) passes, being longer than 1e-6. The
  // finite test above has to come first, since a NaN length would not compare as shorter.
  if (std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) < kMinQuaternionNorm) {
    poseWarning_.add(util::format(
        "addAbsolutePose: skipping a pose whose orientation quaternion is zero at %.6f s",
        pose.time));
    return false;
  }
  if (!finite(positionCovariance) || !positiveDefinite(positionCovariance)) {
    poseWarning_.add(util::format(
        "addAbsolutePose: skipping a pose whose position covariance is not symmetric positive "
        "definite at %.6f s",
        pose.time));
    return false;
  }
  return acceptMonotonic(poseClock_, poseWarning_, "addAbsolutePose", pose.time);
}

// Keeps no clock, so these inputs may arrive with times that step back. The input's name serves
// only the warning text.
bool InputChecks::acceptTime(double time, const char* input) {
  if (std::isfinite(time)) return true;
  timeWarning_.add(util::format("%s: skipping an input with a non-finite time", input));
  return false;
}

}  // namespace api

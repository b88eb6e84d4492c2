/*
 * Turns a GNSS fix or an external pose sample into an absolute prior for a SLAM key frame. Both
 * builders first get the transform from the sampled device pose to the current camera out of the
 * state's trail, and return the default record when the trail has no pose for that time, so
 * `valid` must be read before the other fields. Otherwise they copy the sample's time and
 * position, scale its covariance and narrow the transform to float. Nothing is kept between calls.
 */
#include "odometry/absolute_pose_prior.hpp"

#include "codegen/odometry_fusion_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "odometry/state_view.hpp"
#include "tracker/frame.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <optional>

namespace odometry {

namespace {

// Device frame of the trail pose nearest to `time` into the first camera at the newest trail
// pose; none when no trail pose is near it. The identity without a view.
std::optional<Eigen::Matrix4d> trailPoseToCamera(double time,
                                                 const StateView* view,
                                                 const std::vector<tracker::Frame*>& frames) {
  if (!view) return Eigen::Matrix4d::Identity();
  const int nearest = view->findTrailPoseByTime(time);
  // An index at or past the trail length is how the search reports that it found nothing.
  if (nearest >= view->getTrailLength()) return std::nullopt;
  QUILLMERE_CHECK(!frames.empty());
  const Eigen::Matrix4d newest =
      util::poseToMatrix(view->getTrailPosition(0), view->getTrailOrientation(0));
  const Eigen::Matrix4d sampled =
      util::poseToMatrix(view->getTrailPosition(nearest), view->getTrailOrientation(nearest));
  // Read right to left: sampled device to world, world to newest device, device to camera. With no
  // rotation, a device sampled at x = 2 and now at x = 3 puts the sampled origin at x = -1 in the
  // newest device frame. When the nearest pose is the newest, the two cancel up to rounding and
  // the camera extrinsics remain.
  return multiplyWithInverse(frames[0]->getImuToCamera(), newest, sampled);
}

// Replaces the record's all-zero quaternion, which is no rotation at all, with a unit one.
AbsolutePosePrior withoutOrientation(AbsolutePosePrior prior) {
  prior.hasOrientation = false;
  prior.orientation = Eigen::Quaterniond::Identity();
  prior.orientationCovariance.setZero();
  return prior;
}

}  // namespace

Eigen::Matrix4d multiplyWithInverse(const Eigen::Matrix4d& a,
                                    const Eigen::Matrix4d& b,
                                    const Eigen::Matrix4d& c) {
  return a * b.inverse() * c;
}

AbsolutePosePrior absolutePosePriorFromGnss(const GnssSample& sample,
                                            const StateView* view,
                                            const std::vector<tracker::Frame*>& frames,
                                            const OdometryFusionParameters& parameters,
                                            const Eigen::Matrix4d& imuToOutput) {
  const std::optional<Eigen::Matrix4d> toCamera = trailPoseToCamera(sample.time, view, frames);
  if (!toCamera) return AbsolutePosePrior();
  AbsolutePosePrior prior;
  prior.valid = true;
  prior.time = sample.time;
  prior.position = sample.position;
  // The factor scales deviations, hence its square on the covariance: with 2, a 3 m deviation
  // (variance 9) becomes 6 m (36).
  const double factor = parameters.gnssUncertaintyFactor;
  prior.positionCovariance = sample.covariance * (factor * factor);
  // Fixes are taken in the output frame (`imuToOutput`), not in the device frame.
  prior.sampleToCamera =
      (view ? Eigen::Matrix4d(*toCamera * imuToOutput.inverse()) : *toCamera).cast<float>();
  return withoutOrientation(prior);
}

AbsolutePosePrior absolutePosePriorFromExternalPose(const SampleSync::PoseSample& sample,
                                                    const StateView* view,
                                                    const std::vector<tracker::Frame*>& frames,
                                                    const OdometryFusionParameters& parameters,
                                                    const SlamOptimizerParameters& slam) {
  const std::optional<Eigen::Matrix4d> toCamera = trailPoseToCamera(sample.time, view, frames);
  if (!toCamera) return AbsolutePosePrior();
  AbsolutePosePrior prior;
  prior.valid = true;
  prior.time = sample.time;
  prior.position = sample.position;
  // Narrowed only after the product, so large world coordinates have already cancelled in double
  // precision.
  prior.sampleToCamera = toCamera->cast<float>();
  // The factor is single precision; its square is taken before widening.
  const float factor = parameters.externalPoseUncertaintyFactor;
  const double factorSquared = factor * factor;
  prior.positionCovariance = sample.positionCovariance * factorSquared;
  // Position and its covariance stay valid here; only the orientation is dropped.
  if (!slam.absolutePosePriorOrientationEnabled) return withoutOrientation(prior);
  prior.hasOrientation = true;
  prior.orientation = util::quaternionFromWxyz(sample.orientation);
  prior.orientationCovariance =
      Eigen::Matrix3d::Identity() * (factorSquared * sample.orientationVariance);
  return prior;
}

}  // namespace odometry

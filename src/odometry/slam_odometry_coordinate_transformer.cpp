/*
 * Turns the main filter's odometry-frame estimates into map-frame outputs with a pair of mutually
 * inverse rigid transforms. Both start as the identity and change only in update, which derives
 * them from one key frame seen in both frames. The pose and point conversions read the pair, and
 * fillOutput loads a second, private filter from the main one, shifts it into the map frame and
 * reads the output from there. The camera calibration has to be set before a trail pose is
 * converted, while converting a bare pose or point works without it.
 */
#include "odometry/slam_odometry_coordinate_transformer.hpp"

#include "codegen/odometry_filter_parameters.hpp"
#include "codegen/odometry_trail_parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "util/allocator.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <vector>

namespace odometry {

namespace {

constexpr std::size_t kPoseTrailPoolInitialCount = 5;

// One camera pose is enough for the private filter: fillOutput writes only trail slot 0 and
// converts the rest of the trail directly from the main filter.
OdometryTrailParameters withSingleTrailPose(const OdometryTrailParameters& trail) {
  OdometryTrailParameters copy = trail;
  copy.cameraTrailLength = 1;
  return copy;
}

class SlamOdometryCoordinateTransformerImpl final : public SlamOdometryCoordinateTransformer {
 public:
  explicit SlamOdometryCoordinateTransformerImpl(const EkfParameters& parameters)
      : parameters_(parameters.filter),
        trail_(withSingleTrailPose(parameters.trail)),
        filter_(createEKF({parameters.filter, trail_, parameters.propagation})),
        poseTrailPool_([] { return std::make_unique<std::vector<PoseTrailItem>>(); },
                       "coordinate transformer pose trail",
                       kPoseTrailPoolInitialCount) {}

  void setImuToCamera(const Eigen::Matrix4d& imuToCamera) override {
    imuToCamera_ = imuToCamera;
    ready_ = true;
  }

  Eigen::Matrix4d odometryCameraPose(const EKF& ekf, int trailIndex) const override {
    // Until the calibration is set, imuToCamera_ is the identity, which would pass for a real
    // calibration and give a plausible but wrong camera pose.
    QUILLMERE_CHECK(ready_);
    return util::poseToWorldToCameraMatrix(
        ekf.getTrailPosition(trailIndex), ekf.getTrailOrientation(trailIndex), imuToCamera_);
  }

  void update(const Eigen::Matrix4d& odometryWorldToCamera,
              const Eigen::Matrix4d& slamWorldToCamera) override {
    const Eigen::Matrix4d odometryInverse = odometryWorldToCamera.inverse();
    const Eigen::Matrix4d slamInverse = slamWorldToCamera.inverse();
    // Reads right to left: odometry world to camera, then camera to map world. With equal
    // rotations, a camera at x = 2 in odometry and x = 5 in the map gives a shift of +3.
    const Eigen::Matrix4d newOdometryToSlam = slamInverse * odometryWorldToCamera;
    const Eigen::Matrix4d newSlamToOdometry = odometryInverse * slamWorldToCamera;
    // The key frame's camera centre in the odometry frame.
    const Eigen::Vector4d centre = odometryInverse.col(3);
    const double threshold = parameters_.slamMinUpdateDistanceMeters;
    // Both sides are the same camera centre in map coordinates, under the old and the new
    // transform. In the example above the identity leaves it at 2 and the new transform puts it at
    // 5, so the squared distance 9 is compared with the squared threshold. Equality counts as too
    // small, so an unchanged alignment is skipped even at threshold 0. A pure rotation about the
    // centre also measures zero.
    if ((odometryToSlam_ * centre - newOdometryToSlam * centre).squaredNorm() <=
        threshold * threshold) {
      return;
    }
    odometryToSlam_ = newOdometryToSlam;
    slamToOdometry_ = newSlamToOdometry;
  }

  void odometryToSlamPose(const Eigen::Vector3d& position,
                          const Eigen::Vector4d& orientation,
                          Eigen::Vector3d& slamPosition,
                          Eigen::Vector4d& slamOrientation) const override {
    // Map world to odometry world to camera. The calibration multiplied in here is divided out
    // again in the next step, so no readiness check is needed.
    const Eigen::Matrix4d worldToCamera =
        util::poseToWorldToCameraMatrix(position, orientation, imuToCamera_) * slamToOdometry_;
    util::inverseTimesMatrixToPose(worldToCamera, imuToCamera_, slamPosition, slamOrientation);
  }

  void odometryToSlamTrailPose(const EKF& ekf,
                               int trailIndex,
                               Eigen::Vector3d& slamPosition,
                               Eigen::Vector4d& slamOrientation) const override {
    const Eigen::Matrix4d worldToCamera = odometryCameraPose(ekf, trailIndex) * slamToOdometry_;
    util::inverseTimesMatrixToPose(worldToCamera, imuToCamera_, slamPosition, slamOrientation);
  }

  Eigen::Vector3d odometryToSlamPoint(const Eigen::Vector3d& point) const override {
    // The transform is rigid, so the fourth coordinate stays 1 and needs no division.
    return (odometryToSlam_ * point.homogeneous()).head<3>();
  }

  // These references show the live members, so a caller holding one sees the values change with
  // the next accepted update.
  const Eigen::Matrix4d& slamToOdometry() const override { return slamToOdometry_; }
  const Eigen::Matrix4d& odometryToSlam() const override { return odometryToSlam_; }

  void fillOutput(const EKF& ekf, const EkfStateIndex& stateIndex, Output& output) override {
    ekf.getInertialState(workState_, workCovariance_);
    filter_->setInertialState(workState_, workCovariance_);
    // The own filter's single trail slot takes the main filter's newest trail pose, so that the
    // angular velocity Output::setFromEkf derives from it is the filter's own and not a leftover.
    workFullState_ = filter_->state();
    // The layout of the private filter, not the main one, gives the offsets, since their trail
    // lengths may differ.
    const EkfStateLayout& layout = filter_->layout();
    workFullState_.segment<3>(layout.positionIndex(0)) = ekf.getTrailPosition(0);
    workFullState_.segment<4>(layout.orientationIndex(0)) = ekf.getTrailOrientation(0);
    filter_->setState(workFullState_);

    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    odometryToSlamPose(filter_->getPosition(), filter_->getOrientation(), position, orientation);
    // Index -1 is the current pose. This must follow the state copy and the trail slot write, so
    // that the whole state is moved from odometry to map coordinates together.
    filter_->setPose(position, orientation, -1);
    output.setFromEkf(*filter_, stateIndex, poseTrailPool_.next());

    const int poseCount = static_cast<int>(stateIndex.poses.size());
    // The index also holds the current pose, so there is one trail entry fewer than poses: 4 poses
    // give entries 0 to 2, with the times of poses 1 to 3. With one pose or none the loop is
    // skipped, and no calibration is needed.
    for (int j = 0; j + 1 < poseCount; ++j) {
      odometryToSlamTrailPose(ekf, j, position, orientation);
      output.setPoseTrailEntry(j, position, orientation, stateIndex.getTime(j + 1));
    }
  }

  const EKF& filter() const override { return *filter_; }

 private:
  const OdometryFilterParameters& parameters_;
  // Kept for the life of the own filter, which reads it.
  const OdometryTrailParameters trail_;
  Eigen::Matrix4d slamToOdometry_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d odometryToSlam_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d imuToCamera_ = Eigen::Matrix4d::Identity();
  // Declared after trail_, so it is built once trail_ is filled and destroyed before it; keep that
  // order.
  std::unique_ptr<EKF> filter_;
  // Scratch storage for fillOutput, overwritten on each call and kept as members so that the
  // buffers can be reused.
  Eigen::VectorXd workState_;
  Eigen::MatrixXd workCovariance_;
  Eigen::VectorXd workFullState_;
  util::Allocator<std::vector<PoseTrailItem>> poseTrailPool_;
  bool ready_ = false;
};

}  // namespace

std::unique_ptr<SlamOdometryCoordinateTransformer> createSlamOdometryCoordinateTransformer(
    const EkfParameters& parameters) {
  return std::make_unique<SlamOdometryCoordinateTransformerImpl>(parameters);
}

}  // namespace odometry

#include "odometry/ekf_init.hpp"

#include "codegen/parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "tracker/absolute_pose_ransac.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/pixel_to_normalized.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

// Frames. C_ref is camera 0's camera-to-world transform from the filter pose at the reference
// frame; the reference points are X = C_ref·x_ref (x_ref the stereo points in that camera). The
// RANSAC gives T with x_cur = T·X, so T·C_ref maps the reference camera's frame into the current
// one whatever error C_ref had. W_ref is the reference camera's world-to-camera transform from the
// trail pose's present estimate, and W_cur = T·C_ref·W_ref the current camera's: the filter's later
// corrections of the reference pose carry over, the motion since then comes from vision alone. The
// IMU pose follows from W_cur⁻¹·M = [R(q)ᵀ p; 0 0 0 1], M the IMU-to-camera transform.

namespace odometry {
namespace {

// A reference must hold this many stereo points so that the estimates that follow keep enough
// correspondences while its tracks are lost one by one.
constexpr std::size_t kMinReferencePoints = 20;
// Three points fix a pose; with fewer the reference no longer overlaps the view and a new one is
// taken.
constexpr std::size_t kMinCorrespondences = 3;
// Only camera 0, the first frame handed in, provides observations.
constexpr int kCamera = 0;

class EkfInitImpl final : public EkfInit {
 public:
  explicit EkfInitImpl(const Parameters& parameters)
      : poseEstimator_(tracker::AbsolutePoseRansac::create(
            parameters, parameters.odometry.ekfInitMinInliers, false)),
        parameters_(parameters) {}

  void setDebugVisualizer(DebugVisualizer* visualizer) override { debugVisualizer_ = visualizer; }

  bool isDone() const override {
    return done_ || successCount_ >= parameters_.odometry.cameraTrailLength / 2;
  }

  bool process(EKF& ekf,
               const EkfStateIndex& stateIndex,
               const tracker::Camera& camera,
               const std::vector<tracker::Feature>& features,
               const std::vector<tracker::Frame*>& frames,
               const tracker::FrameSet& frameSet) override {
    QUILLMERE_CHECK(!frames.empty());
    if (done_) return false;
    if (firstCall_) {
      firstCall_ = false;
      std::vector<tracker::FramePair> pairs;
      tracker::FrameSet::getFramePairs(frames, pairs);
      if (pairs.empty()) {
        done_ = true;
        return true;
      }
    }
    const Eigen::Matrix4d imuToCamera = frames[0]->getImuToCamera();
    if (!hasReference_) {
      captureReference(ekf, stateIndex, features, imuToCamera, frameSet.frameIndex);
      return false;
    }

    if (debugVisualizer_ != nullptr) debugVisualizer_->visualizeEkfInitPoints(debugPoints_);
    collectCorrespondences(stateIndex, camera, features);
    if (correspondences_.size() < kMinCorrespondences) {
      hasReference_ = false;
      successCount_ = 0;
      return false;
    }

    const Eigen::Matrix4d prior =
        util::poseToWorldToCameraMatrix(ekf.getPosition(), ekf.getOrientation(), imuToCamera);
    if (!poseEstimator_->estimate(correspondences_, cameraPoints_, prior, &ransacResult_, false)) {
      return false;
    }
    // Pose k >= 1 is trail pose k - 1, whose present estimate carries the filter's corrections
    // since the reference was taken. Pose 0 is the current frame handed in again, which cannot
    // measure itself. A reference frame that has left the trail (a resting device drops its
    // frames) is anchored to the pose it was taken at, so a device at rest still starts up.
    const int k = stateIndex.findFrameNumber(referenceFrameIndex_);
    if (k == 0) return false;
    Eigen::Matrix4d referenceWorldToCamera = util::rigidInverseMatrix(referenceCameraToWorld_);
    if (k > 0) {
      QUILLMERE_CHECK(k - 1 < ekf.getCameraTrailLength());
      referenceWorldToCamera = util::poseToWorldToCameraMatrix(
          ekf.getTrailPosition(k - 1), ekf.getTrailOrientation(k - 1), imuToCamera);
    }
    const Eigen::Matrix4d worldToCamera =
        ransacResult_.worldToCamera * referenceCameraToWorld_ * referenceWorldToCamera;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    util::inverseTimesMatrixToPose(worldToCamera, imuToCamera, position, orientation);

    Eigen::Matrix<double, 6, 6> solveCovariance;
    if (!estimateSolveCovariance(solveCovariance)) return false;
    // The solve's rotation error δθ and translation error δt act on the camera frame. The IMU
    // sits at m in that frame, so its position moves by Rᵀ(m × δθ - δt) (R the world-to-camera
    // rotation); a quaternion's entries move by a half of the rotation angle.
    const Eigen::Matrix3d cameraToWorldRotation = worldToCamera.topLeftCorner<3, 3>().transpose();
    const Eigen::Vector3d imuInCamera = imuToCamera.topRightCorner<3, 1>();
    Eigen::Matrix<double, 3, 6> positionJacobian;
    for (int k = 0; k < 3; ++k) {
      positionJacobian.col(k) = imuInCamera.cross(Eigen::Vector3d::Unit(k));
    }
    positionJacobian.rightCols<3>() = -Eigen::Matrix3d::Identity();
    positionJacobian = cameraToWorldRotation * positionJacobian;
    // ekfInitR stays as a floor: a solve that fits its points exactly is still no more certain.
    const double floor = parameters_.odometry.ekfInitR;
    const Eigen::Matrix3d positionCovariance =
        positionJacobian * solveCovariance * positionJacobian.transpose() +
        floor * Eigen::Matrix3d::Identity();
    const double largestAngleVariance =
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(solveCovariance.topLeftCorner<3, 3>(),
                                                       Eigen::EigenvaluesOnly)
            .eigenvalues()
            .maxCoeff();
    ekf.positionCovarianceUpdate(position, positionCovariance, -1);
    ekf.orientationUpdate(orientation, floor + 0.25 * std::max(largestAngleVariance, 0.0));
    if (debugVisualizer_ != nullptr) {
      debugVisualizer_->visualizeEkfInitPose(util::rigidInverseMatrix(worldToCamera).cast<float>());
    }
    ++successCount_;
    return true;
  }

 private:
  // Places the current frame's stereo points of camera 0 in the world with the filter's current
  // pose; they become the reference when there are enough of them.
  void captureReference(const EKF& ekf,
                        const EkfStateIndex& stateIndex,
                        const std::vector<tracker::Feature>& features,
                        const Eigen::Matrix4d& imuToCamera,
                        int frameIndex) {
    referenceCameraToWorld_ =
        util::poseMatrixTimesInverse(ekf.getPosition(), ekf.getOrientation(), imuToCamera);
    debugPoints_.clear();
    referencePoints_.clear();
    const Eigen::Matrix3d rotation = referenceCameraToWorld_.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = referenceCameraToWorld_.topRightCorner<3, 1>();
    for (const tracker::Feature& feature : features) {
      Eigen::Vector3d point;
      if (!findCurrentDepthPoint(stateIndex, feature.id, point)) continue;
      referencePoints_[feature.id] = rotation * point + translation;
    }
    if (referencePoints_.size() >= kMinReferencePoints) {
      hasReference_ = true;
      referenceFrameIndex_ = frameIndex;
    }
  }

  // The reference tracks that camera 0 sees in the current frame, with their normalised image
  // point and their current stereo point.
  void collectCorrespondences(const EkfStateIndex& stateIndex,
                              const tracker::Camera& camera,
                              const std::vector<tracker::Feature>& features) {
    correspondences_.clear();
    cameraPoints_.clear();
    for (const tracker::Feature& feature : features) {
      const auto reference = referencePoints_.find(feature.id);
      if (reference == referencePoints_.end()) continue;
      // The lookup also searches the previous frame, which must not count.
      Eigen::Vector2f pixel;
      std::size_t pose = 0;
      int observingCamera = -1;
      if (!stateIndex.findObservation(feature.id, pixel, pose, observingCamera) || pose != 0 ||
          observingCamera != kCamera) {
        continue;
      }
      Eigen::Vector2d normalized;
      if (!tracker::pixelToNormalized(camera, pixel.cast<double>(), normalized)) continue;
      Eigen::Vector3d point;
      if (!findCurrentDepthPoint(stateIndex, feature.id, point)) continue;
      // The reference points are stereo points, whose direction blends both cameras' rays and
      // lies off camera 0's own observation by about half the pair's mismatch (half a pixel on
      // a real rig). Camera 0's pixel would make a resting camera seem to move by millimetres;
      // the current stereo point's direction carries the same mismatch, which then cancels.
      cameraPoints_.push_back(point);
      correspondences_.push_back({point.head<2>() / point.z(), reference->second});
      if (debugVisualizer_ != nullptr) debugPoints_.push_back(reference->second.cast<float>());
    }
  }

  // The covariance of the solve's camera pose error (δθ, δt), applied on the camera side, from
  // its inliers: the inverse Gauss-Newton information of their reprojections, scaled by the
  // residual variance the fit itself shows. False for a solve whose inliers do not fix all six
  // degrees of freedom.
  bool estimateSolveCovariance(Eigen::Matrix<double, 6, 6>& covariance) const {
    const Eigen::Matrix3d rotation = ransacResult_.worldToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = ransacResult_.worldToCamera.topRightCorner<3, 1>();
    Eigen::Matrix<double, 6, 6> information = Eigen::Matrix<double, 6, 6>::Zero();
    double squaredResiduals = 0.0;
    int observations = 0;
    for (const std::int32_t i : ransacResult_.inliers) {
      const theia::FeatureCorrespondence2D3D& c = correspondences_.at(static_cast<std::size_t>(i));
      const Eigen::Vector3d p = rotation * c.worldPoint + translation;
      if (p.z() <= 0.0) continue;
      const double inverseDepth = 1.0 / p.z();
      const Eigen::Vector2d projected = p.head<2>() * inverseDepth;
      squaredResiduals += (c.imagePoint - projected).squaredNorm();
      Eigen::Matrix<double, 2, 3> projection;
      projection << inverseDepth, 0.0, -projected.x() * inverseDepth,  //
          0.0, inverseDepth, -projected.y() * inverseDepth;
      Eigen::Matrix<double, 3, 6> pointJacobian;
      for (int k = 0; k < 3; ++k) pointJacobian.col(k) = Eigen::Vector3d::Unit(k).cross(p);
      pointJacobian.rightCols<3>().setIdentity();
      const Eigen::Matrix<double, 2, 6> jacobian = projection * pointJacobian;
      information.noalias() += jacobian.transpose() * jacobian;
      ++observations;
    }
    constexpr int kPoseDimensions = 6;
    const int degreesOfFreedom = 2 * observations - kPoseDimensions;
    if (degreesOfFreedom <= 0) return false;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eigen(information);
    const Eigen::Matrix<double, 6, 1> values = eigen.eigenvalues();
    if (!(values(0) > 1e-9 * values(5))) return false;
    const double residualVariance = squaredResiduals / degreesOfFreedom;
    covariance = residualVariance * eigen.eigenvectors() * values.cwiseInverse().asDiagonal() *
                 eigen.eigenvectors().transpose();
    return true;
  }

  // The track's stereo point at the current frame in camera 0's frame.
  static bool findCurrentDepthPoint(const EkfStateIndex& stateIndex,
                                    int trackId,
                                    Eigen::Vector3d& point) {
    std::size_t pose = 0;
    int camera = -1;
    return stateIndex.findDepthPoint(trackId, pose, camera, point, 0, 1) && camera == kCamera;
  }

  const std::unique_ptr<tracker::AbsolutePoseRansac> poseEstimator_;
  const Parameters& parameters_;
  DebugVisualizer* debugVisualizer_ = nullptr;
  bool hasReference_ = false;
  bool firstCall_ = true;
  bool done_ = false;  // the rig has no stereo pair
  int referenceFrameIndex_ = -1;
  Eigen::Matrix4d referenceCameraToWorld_ = Eigen::Matrix4d::Identity();
  int successCount_ = 0;  // filter updates since the reference was last lost
  std::vector<Eigen::Vector3f> debugPoints_;
  absl::flat_hash_map<int, Eigen::Vector3d> referencePoints_;  // world coordinates by track id
  tracker::AbsolutePoseRansac::Result ransacResult_;
  std::vector<theia::FeatureCorrespondence2D3D> correspondences_;
  std::vector<Eigen::Vector3d> cameraPoints_;  // per correspondence, camera 0's frame
};

}  // namespace

std::unique_ptr<EkfInit> createEkfInit(const Parameters& parameters) {
  if (!parameters.odometry.useIndependentStereoTriangulation) return nullptr;
  if (!parameters.tracker.useStereo) {
    throw std::runtime_error("useIndependentStereoTriangulation needs useStereo");
  }
  return std::make_unique<EkfInitImpl>(parameters);
}

}  // namespace odometry

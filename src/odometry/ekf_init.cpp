#include "odometry/ekf_init.hpp"

#include "codegen/parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/held_pose.hpp"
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

// Frames. C_ref is camera 0's camera-to-world transform from the filter pose at the reference
// frame; the reference points are X = C_ref·x_ref (x_ref the stereo points in that camera). The
// RANSAC gives T with x_cur = T·X, so A = T·C_ref maps the reference camera's frame into the
// current one whatever error C_ref had: vision measures only the motion between the two frames.
// With M = [R_m m; 0 0 0 1] the IMU-to-camera transform and G a pose's IMU-to-world transform,
// A = M G_c⁻¹ G_r M⁻¹, so the relative pose G_r⁻¹ G_c = M⁻¹ A⁻¹ M is what the filter is given,
// against the reference frame's trail pose (or, once that has left the trail, against the pose and
// covariance the filter had when the reference was taken).
//
// Noise. The solve's error acts on the camera side, T' = E T with E = [exp(δθ×) δt; 0 0 0 1], and
// has covariance Σ over (δθ, δt). Then the measured G_r⁻¹ G_c turns into G_r⁻¹ G_c F with
// F = M⁻¹ E⁻¹ M; to first order F x = x - (R_mᵀ δθ) × x + R_mᵀ (m × δθ - δt). The residual
// ξ = (τ, φ) against the true poses is the motion that undoes F:
//   φ = R_mᵀ δθ,   τ = R_mᵀ δt - R_mᵀ [m]× δθ,
// linear in (δθ, δt): the relative pose's covariance is J Σ Jᵀ exactly, J that 6 x 6 map.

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
               const TrackedFrameSet& frame) override {
    const std::vector<tracker::Frame*>& frames = frame.frames;
    const std::vector<tracker::Feature>& features = frame.tracks;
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
      captureReference(ekf, stateIndex, features, imuToCamera, frame.frameSet.frameIndex);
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
    // Pose k >= 1 is trail pose k - 1, the reference frame's pose as the filter holds it now. Pose
    // 0 is the current frame handed in again, which cannot measure itself. A reference frame that
    // has left the trail (a resting device drops its frames) is measured against the pose it was
    // taken at, with the uncertainty that pose had then, so a device at rest still starts up.
    const int k = stateIndex.findFrameNumber(referenceFrameIndex_);
    if (k == 0) return false;
    Eigen::Matrix<double, 6, 6> solveCovariance;
    if (!estimateSolveCovariance(solveCovariance)) return false;

    const Eigen::Matrix4d referenceToCurrentCamera =
        ransacResult_.worldToCamera * referenceCameraToWorld_;
    RelativePoseMeasurement measurement;
    util::inverseTimesMatrixToPose(referenceToCurrentCamera * imuToCamera,
                                   imuToCamera,
                                   measurement.position,
                                   measurement.orientation);
    const Eigen::Matrix<double, 6, 6> noiseMap = relativePoseBySolveError(imuToCamera);
    // ekfInitR stays as a floor, per position entry and per quaternion entry (a quarter of the
    // angle's variance): a solve that fits its points exactly is still no more certain.
    const double floor = parameters_.odometry.ekfInitR;
    measurement.covariance = noiseMap * solveCovariance * noiseMap.transpose();
    measurement.covariance.diagonal() += (Eigen::Matrix<double, 6, 1>() << floor,
                                          floor,
                                          floor,
                                          4.0 * floor,
                                          4.0 * floor,
                                          4.0 * floor)
                                             .finished();
    if (debugVisualizer_ != nullptr) {
      // The measured camera pose on the reference pose as the filter holds it before the update.
      const Eigen::Matrix4d referenceWorldToCamera =
          k > 0 ? util::poseToWorldToCameraMatrix(
                      ekf.getTrailPosition(k - 1), ekf.getTrailOrientation(k - 1), imuToCamera)
                : util::rigidInverseMatrix(referenceCameraToWorld_);
      debugVisualizer_->visualizeEkfInitPose(
          util::rigidInverseMatrix(referenceToCurrentCamera * referenceWorldToCamera)
              .cast<float>());
    }
    if (k > 0) {
      QUILLMERE_CHECK(k - 1 < ekf.getCameraTrailLength());
      ekf.relativePoseUpdate(measurement, k - 1);
    } else {
      ekf.relativePoseUpdate(measurement, reference_);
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
    reference_.position = ekf.getPosition();
    reference_.orientation = ekf.getOrientation();
    referenceCameraToWorld_ =
        util::poseMatrixTimesInverse(reference_.position, reference_.orientation, imuToCamera);
    const std::array<int, 7> entries = ekf.layout().poseEntries(-1);
    const double noiseScale = parameters_.odometry.noiseScale;
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 7; ++j) {
        reference_.covariance(i, j) =
            ekf.covariance()(entries[i], entries[j]) / (noiseScale * noiseScale);
      }
    }
    debugPoints_.clear();
    referencePoints_.clear();
    const Eigen::Matrix3d rotation = referenceCameraToWorld_.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = referenceCameraToWorld_.topRightCorner<3, 1>();
    // The filter's pose is its IMU sample's. A frame off its sample has its stereo points at that
    // time only where both observations moved along their image velocities; the others (a
    // start's first frame has no velocities) sit where the frame was read and would place the
    // reference off by the motion in between.
    const EkfStateIndex::TrailPose& pose = stateIndex.poses.at(0);
    const bool offSample = pose.frameOffset != 0.0;
    for (const tracker::Feature& feature : features) {
      if (offSample) {
        const auto observation = pose.observations.find(feature.id);
        if (observation == pose.observations.end() || !observation->second.bothSlotsMoved()) {
          continue;
        }
      }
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
    DepthPoint found;
    if (!stateIndex.findDepthPoint(trackId, found, 0, 1) || found.camera != kCamera) return false;
    point = found.point;
    return true;
  }

  const std::unique_ptr<tracker::AbsolutePoseRansac> poseEstimator_;
  const Parameters& parameters_;
  DebugVisualizer* debugVisualizer_ = nullptr;
  bool hasReference_ = false;
  bool firstCall_ = true;
  bool done_ = false;  // the rig has no stereo pair
  int referenceFrameIndex_ = -1;
  HeldPose reference_;  // the filter's current pose when the reference was taken
  Eigen::Matrix4d referenceCameraToWorld_ = Eigen::Matrix4d::Identity();
  int successCount_ = 0;  // filter updates since the reference was last lost
  std::vector<Eigen::Vector3f> debugPoints_;
  absl::flat_hash_map<int, Eigen::Vector3d> referencePoints_;  // world coordinates by track id
  tracker::AbsolutePoseRansac::Result ransacResult_;
  std::vector<theia::FeatureCorrespondence2D3D> correspondences_;
  std::vector<Eigen::Vector3d> cameraPoints_;  // per correspondence, camera 0's frame
};

}  // namespace

Eigen::Matrix<double, 6, 6> relativePoseBySolveError(const Eigen::Matrix4d& imuToCamera) {
  const Eigen::Matrix3d imuFromCamera = imuToCamera.topLeftCorner<3, 3>().transpose();
  const Eigen::Vector3d imuInCamera = imuToCamera.topRightCorner<3, 1>();
  Eigen::Matrix<double, 6, 6> map = Eigen::Matrix<double, 6, 6>::Zero();
  for (int axis = 0; axis < 3; ++axis) {
    map.col(axis).head<3>() = -imuFromCamera * imuInCamera.cross(Eigen::Vector3d::Unit(axis));
  }
  map.topRightCorner<3, 3>() = imuFromCamera;
  map.bottomLeftCorner<3, 3>() = imuFromCamera;
  return map;
}

std::unique_ptr<EkfInit> createEkfInit(const Parameters& parameters) {
  if (!parameters.odometry.useIndependentStereoTriangulation) return nullptr;
  if (!parameters.tracker.useStereo) {
    throw std::runtime_error("useIndependentStereoTriangulation needs useStereo");
  }
  return std::make_unique<EkfInitImpl>(parameters);
}

}  // namespace odometry

/*
 * Answers pose, trail and landmark queries about the odometry state from two sources behind one
 * interface: the live filter with its state index, or a copied output record. The live view reads
 * poses straight from the filter, but places landmarks with per-camera pose records that its
 * update must have computed first. The record view answers from its last update alone and falls
 * back to identity transforms while that output is not tracking. A free function at the end
 * applies the configured distance limits to a landmark query on either view.
 */
#include "odometry/state_view.hpp"

#include "codegen/odometry_triangulation_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "odometry/camera_poses.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/observation_triangulation.hpp"
#include "odometry/output.hpp"
#include "util/pose_math.hpp"

#include <cmath>
#include <cstddef>
#include <map>

namespace odometry {

namespace {

// Internal status of a tracking output (Output::status).
constexpr int kTracking = 2;

// Holds references to the filter and index, so their changes show up at once in transforms and
// trail queries. The camera-pose records change only in update, which therefore has to run again
// after the index or filter moves on, before landmarks are asked for.
class EkfStateViewImpl final : public EkfStateView {
 public:
  EkfStateViewImpl(const EKF& ekf, const EkfStateIndex& stateIndex)
      : ekf_(ekf), stateIndex_(stateIndex) {}

  bool isValid() const override { return true; }

  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d& imuToCamera) const override {
    return util::poseMatrixTimesInverse(ekf_.getPosition(), ekf_.getOrientation(), imuToCamera);
  }

  Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d& imuToCamera) const override {
    return util::poseMatrixTimesInverse(
        ekf_.getTrailPosition(0), ekf_.getTrailOrientation(0), imuToCamera);
  }

  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d& imuToCamera) const override {
    return util::poseToWorldToCameraMatrix(ekf_.getPosition(), ekf_.getOrientation(), imuToCamera);
  }

  Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d& imuToCamera) const override {
    return util::poseToWorldToCameraMatrix(
        ekf_.getTrailPosition(0), ekf_.getTrailOrientation(0), imuToCamera);
  }

  // Both sources of a point, the stored depth point and the two-view triangulation, end as a point
  // in camera coordinates plus the camera and pose it belongs to. The limits and the conversion to
  // world coordinates below are then shared. worldPoint is written only on success.
  bool getLandmark(int trackId,
                   bool allowTriangulation,
                   Eigen::Vector3d& worldPoint,
                   double minTriangulatedDistance,
                   double minDistance,
                   double maxDistance) const override {
    DepthPoint found;
    if (!stateIndex_.findDepthPoint(trackId, found, 0, 0)) {
      if (!allowTriangulation) return false;
      TriangulationPair picked;
      if (!stateIndex_.findTriangulationPair(trackId, picked)) return false;
      found.camera = picked.camera;
      const std::vector<CameraPoseRecord>& records = cameraRecords(found.camera);
      ObservationPair pair;
      pair.poseA = &records.at(static_cast<std::size_t>(picked.firstPose));
      pair.poseB = &records.at(static_cast<std::size_t>(picked.secondPose));
      pair.observationA = &picked.firstPoint;
      pair.observationB = &picked.secondPoint;
      found.point = triangulateFromObservations(pair, nullptr);
      // The triangulated point is in the camera frame of the pair's first pose, so a z of zero or
      // less lies on or behind the camera plane. Stored depth points skip this test and the
      // minimum triangulated distance.
      if (found.point.z() <= 0.0) return false;
      if (minTriangulatedDistance * minTriangulatedDistance > found.point.squaredNorm()) {
        return false;
      }
      found.pose = static_cast<std::size_t>(picked.firstPose);
    }
    const double squaredDistance = found.point.squaredNorm();
    // Squared lengths are compared, which avoids a root: with a minimum of 0.5, a point at (0, 0,
    // 0.4) gives 0.16 < 0.25 and is refused. A limit of zero or below switches that side off.
    if (minDistance > 0.0 && squaredDistance < minDistance * minDistance) return false;
    if (maxDistance > 0.0 && squaredDistance > maxDistance * maxDistance) return false;
    const std::vector<CameraPoseRecord>& records = cameraRecords(found.camera);
    // The pose number comes from the live index but the records from the last update, so a pose
    // beyond them yields no landmark instead of a read past the end.
    if (found.pose >= records.size()) return false;
    const CameraPoseRecord& record = records[found.pose];
    // The record's rotation maps world to camera axes, hence the transpose. With an identity
    // rotation and centre (1, 0, 0), the camera point (0, 0, 2) becomes (1, 0, 2).
    worldPoint = record.rotation.transpose() * found.point + record.centre;
    return true;
  }

  int getTrailLength() const override { return static_cast<int>(stateIndex_.poses.size()) - 1; }

  Eigen::Vector3d getTrailPosition(int i) const override { return ekf_.getTrailPosition(i); }

  Eigen::Vector4d getTrailOrientation(int i) const override { return ekf_.getTrailOrientation(i); }

  double getTrailTime(int i) const override { return ekf_.getTrailTime(i); }

  // The shift by one skips the current pose at index 0, so i = -1 gives the current frame's
  // number.
  int getTrailFrameNumber(int i) const override { return stateIndex_.getFrameNumber(i + 1); }

  // For trail times 1.0, 0.9 and 0.8 and t = 0.84, the third is nearest (0.04) and 2 is returned.
  // The strict comparison keeps the newer pose on a tie.
  int findTrailPoseByTime(double t) const override {
    int best = 0;
    double bestDistance = 0.0;
    for (std::size_t k = 1; k < stateIndex_.poses.size(); ++k) {
      const double distance = std::abs(stateIndex_.poses[k].time - t);
      if (k == 1 || distance < bestDistance) {
        best = static_cast<int>(k) - 1;
        bestDistance = distance;
      }
    }
    return best;
  }

  void update(const std::vector<tracker::Frame*>& cameras) override {
    cameraPoses_.resize(cameras.size());
    for (std::size_t c = 0; c < cameras.size(); ++c) {
      stateIndex_.listAllPoses(pairs_, c);
      computeCameraPoses(ekf_, cameras, pairs_, cameraPoses_[c]);
    }
  }

 private:
  const std::vector<CameraPoseRecord>& cameraRecords(int camera) const {
    return cameraPoses_.at(static_cast<std::size_t>(camera));
  }

  const EKF& ekf_;
  const EkfStateIndex& stateIndex_;
  // Scratch list for update, which passes it from the index to the pose computation for each
  // camera in turn; no query reads it.
  std::vector<PoseCamera> pairs_;
  // [c][i]: camera c at index pose i, as of the last update.
  std::vector<std::vector<CameraPoseRecord>> cameraPoses_;
};

class OutputStateViewImpl final : public OutputStateView {
 public:
  bool isValid() const override { return output_.status == kTracking; }

  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d& imuToCamera) const override {
    return util::rigidInverseMatrix(worldToCamera(imuToCamera));
  }

  Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d& imuToCamera) const override {
    return util::rigidInverseMatrix(trailWorldToCamera(imuToCamera));
  }

  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d& imuToCamera) const override {
    // Callers get identity, not an error, while the output is not tracking; the inverse taken by
    // cameraToWorld is then identity too.
    if (!isValid()) return Eigen::Matrix4d::Identity();
    return worldToCameraAt(output_.position, output_.orientation, imuToCamera);
  }

  Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d& imuToCamera) const override {
    if (!isValid()) return Eigen::Matrix4d::Identity();
    // With an empty trail the current pose stands in for the previous one, so the two transforms
    // show no motion between them.
    if (output_.poseTrailSize() == 0) return worldToCamera(imuToCamera);
    return worldToCameraAt(
        output_.poseTrailPosition(0), output_.poseTrailOrientation(0), imuToCamera);
  }

  // Only looks the track up: the points are already in world coordinates, and the triangulation
  // flag and distance limits have no effect here.
  bool getLandmark(int trackId,
                   bool /*allowTriangulation*/,
                   Eigen::Vector3d& worldPoint,
                   double /*minTriangulatedDistance*/,
                   double /*minDistance*/,
                   double /*maxDistance*/) const override {
    const auto it = points_.find(trackId);
    if (it == points_.end()) return false;
    worldPoint = it->second.point;
    return true;
  }

  int getTrailLength() const override {
    return isValid() ? static_cast<int>(output_.poseTrailSize()) : 0;
  }

  Eigen::Vector3d getTrailPosition(int i) const override {
    return i == -1 ? output_.position : output_.poseTrailPosition(trailItem(i));
  }

  Eigen::Vector4d getTrailOrientation(int i) const override {
    return i == -1 ? output_.orientation : output_.poseTrailOrientation(trailItem(i));
  }

  double getTrailTime(int i) const override {
    return i == -1 ? output_.time : output_.poseTrailTime(trailItem(i));
  }

  int getTrailFrameNumber(int i) const override {
    return i == -1 ? output_.frameNumber : output_.poseTrailFrameNumber(trailItem(i));
  }

  int findTrailPoseByTime(double t) const override {
    int best = 0;
    double bestDistance = 0.0;
    for (std::size_t n = 0; n < output_.poseTrailSize(); ++n) {
      const double distance = std::abs(output_.poseTrailTime(n) - t);
      if (n == 0 || distance < bestDistance) {
        best = static_cast<int>(n);
        bestDistance = distance;
      }
    }
    return best;
  }

  // With keepPoints the pose and trail are replaced while the landmarks of an earlier output stay.
  // Without it, an output that carries no point list leaves the table empty.
  void update(const Output& output, bool keepPoints) override {
    output_ = output;
    if (keepPoints) return;
    points_.clear();
    if (!output.points) return;
    for (const VisualUpdatePoint& point : *output.points) {
      if (point.trackId >= 0) points_[point.trackId] = point;
    }
  }

 private:
  // A negative index other than -1 wraps to a huge one, which the output's range check refuses.
  static std::size_t trailItem(int i) { return static_cast<std::size_t>(i); }

  // The output's pose maps IMU to world coordinates, [R(q)ᵀ p] in the filter's convention.
  static Eigen::Matrix4d worldToCameraAt(const Eigen::Vector3d& position,
                                         const Eigen::Vector4d& orientation,
                                         const Eigen::Matrix4d& imuToCamera) {
    // Read right to left: the inverted pose takes world to IMU coordinates, then imuToCamera takes
    // those to the camera.
    return imuToCamera * util::rigidInverseMatrix(util::poseToMatrix(position, orientation));
  }

  Output output_;
  std::map<int, VisualUpdatePoint> points_;
};

}  // namespace

std::unique_ptr<EkfStateView> createEkfStateView(const EKF& ekf, const EkfStateIndex& stateIndex) {
  return std::make_unique<EkfStateViewImpl>(ekf, stateIndex);
}

std::unique_ptr<OutputStateView> createOutputStateView() {
  return std::make_unique<OutputStateViewImpl>();
}

bool getLandmarkWithLimits(const StateView& view,
                           int trackId,
                           const OdometryTriangulationParameters& triangulation,
                           const TrackerStereoParameters& tracker,
                           bool noTriangulation,
                           Eigen::Vector3d& worldPoint) {
  const auto& p = triangulation;
  const bool allowTriangulation = !(noTriangulation || tracker.useStereo);
  // The same minimum is passed twice, since the first applies to triangulated points only and the
  // second also covers stored depth points.
  return view.getLandmark(trackId,
                          allowTriangulation,
                          worldPoint,
                          p.triangulationMinDist,
                          p.triangulationMinDist,
                          p.triangulationMaxDist);
}

}  // namespace odometry

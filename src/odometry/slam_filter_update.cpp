#include "odometry/slam_filter_update.hpp"

#include "codegen/slam_filter_update_parameters.hpp"
#include "codegen/slam_icp_parameters.hpp"
#include "odometry/camera_poses.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/track_jacobian.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/frame.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <absl/container/flat_hash_map.h>

#include <utility>

namespace odometry {

namespace {

using MapPoint = slam::Slam::Result::MapPoint;
using KeyFrame = slam::Slam::Result::KeyFrame;

constexpr int kTestAccepted = 0;

class SlamFilterUpdateImpl final : public SlamFilterUpdate {
 public:
  SlamFilterUpdateImpl(const SlamFilterUpdateParameters& parameters, const SlamIcpParameters& icp)
      : parameters_(parameters), icp_(icp) {}

  void apply(EKF& ekf,
             EkfStateIndex& stateIndex,
             const std::vector<tracker::Frame*>& frames,
             const slam::Slam::Result& result,
             const std::vector<SlamKeyFrameMatch>& matches,
             const Eigen::Matrix4d& slamToOdometry,
             std::mt19937& engine,
             DebugVisualizer* visualizer) override {
    if (!result.status) return;
    switch (parameters_.slamEkfUpdateType) {
      case SlamEkfUpdateType::HYBRID_MAP:
        fillHybridMap(ekf, stateIndex, result, slamToOdometry);
        break;
      case SlamEkfUpdateType::KEYFRAMES:
      case SlamEkfUpdateType::ORB:
        mapPointUpdates(ekf, frames, result, matches, slamToOdometry, engine);
        break;
      case SlamEkfUpdateType::POSES:
      case SlamEkfUpdateType::ICP:
        poseUpdates(ekf, frames, result, matches, slamToOdometry, visualizer);
        break;
      case SlamEkfUpdateType::NONE:
      case SlamEkfUpdateType::ALL_FRAMES:
        break;
    }
  }

 private:
  static void fillHybridMap(EKF& ekf,
                            EkfStateIndex& stateIndex,
                            const slam::Slam::Result& result,
                            const Eigen::Matrix4d& slamToOdometry) {
    for (const MapPoint& mapPoint : result.mapPoints) {
      if (mapPoint.trackId < 0) continue;
      const int slot = stateIndex.allocateHybridMapSlot(mapPoint.trackId);
      if (slot == -1) return;
      ekf.setHybridMapPoint(slot, (slamToOdometry * mapPoint.position.homogeneous()).head<3>());
    }
  }

  // Each map point is a fixed point of the map seen from the matched trail poses: its
  // derivatives with respect to the poses are zero, so only the direct terms enter the Jacobian.
  void mapPointUpdates(EKF& ekf,
                       const std::vector<tracker::Frame*>& frames,
                       const slam::Slam::Result& result,
                       const std::vector<SlamKeyFrameMatch>& matches,
                       const Eigen::Matrix4d& slamToOdometry,
                       std::mt19937& engine) {
    const SlamFilterUpdateParameters& s = parameters_;
    const bool keyFrameProjections = s.slamEkfUpdateType == SlamEkfUpdateType::KEYFRAMES;
    const double focalLength = frames.at(0)->camera->getFocalLength();
    const double chiR = s.slamVisualUpdateTrackChiTestOutlierR / focalLength;
    const double sigma = s.slamVisualUpdateVisualR / focalLength;

    observationIndices_.clear();
    matchPositions_.clear();
    if (keyFrameProjections) {
      for (const SlamKeyFrameMatch& match : matches) {
        observationIndices_.push_back({match.poseIndex, 0});
      }
      measured_.setZero(2 * static_cast<Eigen::Index>(matches.size()));
    } else {
      for (std::size_t i = 0; i < matches.size(); ++i) {
        matchPositions_[matches[i].keyFrameIndex] = i;
      }
    }

    // This exact procedure (not std::shuffle) fixes the order for a seed, as in the per-frame
    // update.
    order_.resize(result.mapPoints.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    for (std::size_t i = order_.size(); i-- > 1;) {
      std::swap(order_[i], order_[engine() % (i + 1)]);
    }

    int successes = 0;
    for (const std::size_t index : order_) {
      const MapPoint& mapPoint = result.mapPoints[index];
      const bool measuredAll = keyFrameProjections
                                   ? projectThroughKeyFrames(mapPoint, result, matches)
                                   : collectKeyPoints(mapPoint, result, matches);
      if (!measuredAll) continue;
      computeCameraPoses(ekf, frames, observationIndices_, cameraPoses_);
      // The measurements (key points, projections through the key frames' map poses) do not
      // depend on the frame; the point does.
      trackPoint_.point = (slamToOdometry * mapPoint.position.homogeneous()).head<3>();

      TrackJacobianInput input;
      input.triangulatedPoint = &trackPoint_;
      input.velocities = &noVelocities_;
      input.cameraPoses = &cameraPoses_;
      input.observationIndices = &observationIndices_;
      input.stateDimension = ekf.getStateDimension();
      input.trimColumns = true;
      input.hybridMapPointIndex = -1;
      input.withTimeShift = false;
      if (fillTrackJacobian(input, jacobian_, predicted_, ekf.layout()) != kTrackJacobianOk) {
        continue;
      }
      if (ekf.testMeasurement(jacobian_, predicted_, measured_, chiR, -1.0) != kTestAccepted) {
        continue;
      }
      ekf.visualUpdate(jacobian_, predicted_, measured_, sigma);
      if (++successes >= s.slamMaxSuccessfulVisualUpdates) return;
    }
    if (successes == 0) moveOntoFirstKeyFrame(ekf, frames, result, matches);
  }

  // The map point's projections through the matched key frames' SLAM poses. A point behind any of
  // those cameras has no measurement there and is skipped whole.
  bool projectThroughKeyFrames(const MapPoint& mapPoint,
                               const slam::Slam::Result& result,
                               const std::vector<SlamKeyFrameMatch>& matches) {
    for (std::size_t j = 0; j < matches.size(); ++j) {
      const KeyFrame& keyFrame = result.keyFrames.at(matches[j].keyFrameIndex);
      const Eigen::Vector4d p = keyFrame.pose * mapPoint.position.homogeneous();
      if (!(p.z() / p.w() > 0.0)) {
        // SLAM reports map points its newest key frame sees.
        if (j == 0) util::warn("should not happen\n");
        return false;
      }
      measured_.segment<2>(2 * static_cast<Eigen::Index>(j)) =
          Eigen::Vector2d(p.x() / p.z(), p.y() / p.z());
    }
    return true;
  }

  // The SLAM key points that observe a map point not matched to a track, in the key frames still
  // in the trail. False when there are none.
  bool collectKeyPoints(const MapPoint& mapPoint,
                        const slam::Slam::Result& result,
                        const std::vector<SlamKeyFrameMatch>& matches) {
    if (mapPoint.trackId >= 0) return false;
    observationIndices_.clear();
    keyPoints_.clear();
    for (const MapPoint::Observation& observation : mapPoint.observations) {
      const auto position = matchPositions_.find(observation.keyFrameIndex);
      if (position == matchPositions_.end()) continue;
      const KeyFrame& keyFrame = result.keyFrames.at(observation.keyFrameIndex);
      const KeyFrame::Observation& keyPoint = keyFrame.observations.at(observation.entryIndex);
      observationIndices_.push_back({matches[position->second].poseIndex, 0});
      keyPoints_.emplace_back(keyPoint.x, keyPoint.y);
    }
    if (keyPoints_.empty()) return false;
    measured_.resize(2 * static_cast<Eigen::Index>(keyPoints_.size()));
    for (std::size_t i = 0; i < keyPoints_.size(); ++i) {
      measured_.segment<2>(2 * static_cast<Eigen::Index>(i)) = keyPoints_[i];
    }
    return true;
  }

  // The filter's tilt with the SLAM position and heading of the first matched key frame.
  static void moveOntoFirstKeyFrame(EKF& ekf,
                                    const std::vector<tracker::Frame*>& frames,
                                    const slam::Slam::Result& result,
                                    const std::vector<SlamKeyFrameMatch>& matches) {
    const SlamKeyFrameMatch& first = matches.at(0);
    const KeyFrame& keyFrame = result.keyFrames.at(first.keyFrameIndex);
    const int trailIndex = first.poseIndex - 1;
    Eigen::Vector3d position;
    Eigen::Vector4d slamOrientation;
    util::inverseTimesMatrixToPose(
        keyFrame.pose, frames.at(0)->getImuToCamera(), position, slamOrientation);
    const Eigen::Vector4d orientation =
        util::alignYaw(slamOrientation, ekf.getTrailOrientation(trailIndex));
    ekf.setPose(position, orientation, trailIndex);
  }

  // With `slamEkfUpdateUseVioOrientation` the oldest matched key frame (the anchor) keeps the
  // filter's pose and the others follow it by the SLAM motions between them.
  void poseUpdates(EKF& ekf,
                   const std::vector<tracker::Frame*>& frames,
                   const slam::Slam::Result& result,
                   const std::vector<SlamKeyFrameMatch>& matches,
                   const Eigen::Matrix4d& slamToOdometry,
                   DebugVisualizer* visualizer) {
    const SlamFilterUpdateParameters& s = parameters_;
    taken_.clear();
    if (s.slamEkfUpdateType == SlamEkfUpdateType::ICP) {
      if (!icp_.icpEnabled || !result.icpRefined || matches.size() < 2 ||
          matches[0].keyFrameIndex != 0 || matches[1].keyFrameIndex != 1) {
        return;
      }
      taken_.assign(matches.begin(), matches.begin() + 2);
    } else {
      taken_ = matches;
    }
    if (taken_.size() < 2) return;

    const Eigen::Matrix4d imuToCamera = frames.at(0)->getImuToCamera();
    poseMeasurements_.clear();
    if (visualizer != nullptr) visualizer->clearSlamPoses();
    const SlamKeyFrameMatch& anchor = taken_.back();
    const Eigen::Matrix4d& anchorSlamPose = result.keyFrames.at(anchor.keyFrameIndex).pose;
    Eigen::Matrix4d anchorCamera = Eigen::Matrix4d::Identity();
    if (s.slamEkfUpdateUseVioOrientation) {
      anchorCamera = util::poseToWorldToCameraMatrix(ekf.getTrailPosition(anchor.poseIndex - 1),
                                                     ekf.getTrailOrientation(anchor.poseIndex - 1),
                                                     imuToCamera);
    }
    for (std::size_t i = taken_.size(); i-- > 0;) {
      const SlamKeyFrameMatch& match = taken_[i];
      PoseMeasurement measurement;
      measurement.trailIndex = match.poseIndex - 1;
      const bool isAnchor = i + 1 == taken_.size();
      if (isAnchor && s.slamEkfUpdateUseVioOrientation) {
        measurement.position = ekf.getTrailPosition(measurement.trailIndex);
        measurement.orientation = ekf.getTrailOrientation(measurement.trailIndex);
      } else {
        Eigen::Matrix4d camera = result.keyFrames.at(match.keyFrameIndex).pose;
        if (s.slamEkfUpdateUseVioOrientation) {
          camera = camera * util::rigidInverseMatrix(anchorSlamPose) * anchorCamera;
        } else {
          // World-to-camera in the filter's own frame, which runs offset from the map.
          camera = camera * util::rigidInverseMatrix(slamToOdometry);
        }
        util::inverseTimesMatrixToPose(
            camera, imuToCamera, measurement.position, measurement.orientation);
      }
      if (visualizer != nullptr) {
        visualizer->addSlamPose(
            util::poseMatrixTimesInverse(measurement.position, measurement.orientation, imuToCamera)
                .cast<float>());
      }
      poseMeasurements_.insert(poseMeasurements_.begin(), measurement);
    }
    const double variance = static_cast<double>(s.slamEkfUpdateR);
    if (s.slamEkfUpdateAbsolutePoses) {
      ekf.poseUpdates(poseMeasurements_, s.slamEkfUpdateOrientations, variance);
    } else {
      ekf.relativePoseUpdates(poseMeasurements_, s.slamEkfUpdateOrientations, variance);
    }
  }

  const SlamFilterUpdateParameters& parameters_;
  const SlamIcpParameters& icp_;
  std::vector<std::size_t> order_;                                // the map points in drawn order
  absl::flat_hash_map<std::size_t, std::size_t> matchPositions_;  // key frame → match position
  std::vector<SlamKeyFrameMatch> taken_;
  std::vector<PoseMeasurement> poseMeasurements_;
  std::vector<PoseCamera> observationIndices_;
  std::vector<CameraPoseRecord> cameraPoses_;
  std::vector<Eigen::Vector2d> keyPoints_;
  const std::vector<Eigen::Vector2d> noVelocities_;
  TriangulatedPoint trackPoint_;
  Eigen::VectorXd measured_;
  Eigen::VectorXd predicted_;
  Eigen::MatrixXd jacobian_;
};

}  // namespace

std::unique_ptr<SlamFilterUpdate> SlamFilterUpdate::create(
    const SlamFilterUpdateParameters& parameters, const SlamIcpParameters& icp) {
  return std::make_unique<SlamFilterUpdateImpl>(parameters, icp);
}

}  // namespace odometry

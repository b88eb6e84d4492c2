/*
 * Runs the phases of a SLAM step that follow the making of a key frame: judging the tracking,
 * closing loops, thinning out key frames and filling the caller's result. The phases work on the
 * shared map_ and pass loop findings on through candidate_ and StepDebugInfo. loopClosure has the
 * detector fill candidate_ before icpRefine reads it, and turns to point-cloud proximity when that
 * route closed nothing. resultStatus also advances the state of the absolute priors, so filling a
 * result is not free of side effects.
 */
#include "codegen/slam_icp_parameters.hpp"
#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "codegen/slam_loop_detection_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "dense-rec/async_reconstruction.hpp"
#include "slam/camera_model.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/engine/sync_slam_pipeline.hpp"
#include "util/timing_stats.hpp"

#include <opencv2/core.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace slam {
namespace {

// The z axis of the pose's rotation: where its camera looks.
Eigen::Vector3d viewAxis(const util::RigidPose& pose) {
  // This is the third column of the rotation matrix, which holds only for a unit quaternion.
  // Identity gives (0, 0, 1); a quarter turn about y, with w = y = 0.7071, gives (1, 0, 0). The
  // results have unit length, so the dot product of two of them is the cosine of the angle between
  // them.
  const Eigen::Quaterniond& q = pose.orientation;
  return Eigen::Vector3d(2.0 * (q.x() * q.z() + q.y() * q.w()),
                         2.0 * (q.y() * q.z() - q.x() * q.w()),
                         1.0 - 2.0 * (q.x() * q.x() + q.y() * q.y()));
}

}  // namespace

// With landmarks in use the monitor alone decides, and localized_ is ignored.
bool SyncSlamPipeline::lost() const {
  return landmarks_.useLandmarks ? !landmarkMonitor_->state() : !localized_;
}

// Optimizes the key frame's pose against the map, then judges the result by how many of the
// observed points other key frames share. A failed optimization returns before any map point is
// moved.
bool SyncSlamPipeline::localMapTracking(KeyFrame& keyFrame, bool relocalizing) {
  auto timer = util::startTimer(std::atomic_load(&util::slamTimingStats), "localMapTracking");
  if (!keyFramePoseOptimizer_->optimize(*map_, keyFrame, false)) return false;
  std::uint32_t count = 0;
  for (const Observation& observation : map_->keyFrameObservations(keyFrame.id)) {
    const std::int32_t id = observation.mapPointId;
    MapPoint& mapPoint = map_->mapPoint(id, true);
    // A point with one observer was placed from this key frame alone, so it cannot confirm the
    // pose and is left out of the count. Its position dates from before the optimization and has
    // to follow the new pose.
    if (map_->observerCount(id) == 1) {
      // Seen only here: place it again from the corrected pose.
      observation.updateMapPoint(keyFrame.pose, *map_, mapPoint.position);
    } else if (map_->hasDescriptors(id)) {
      ++count;
    }
  }
  // Reaching the threshold exactly is enough. Relocalizing takes its threshold from the
  // loop-detection parameters, as it too has to match a place seen before.
  return count >= (relocalizing ? loopDetection_.minLoopClosureFeatureMatches
                                : p_.localMapTrackingSuccessThreshold);
}

// Tries the detector's candidate first and point-cloud proximity second, and closes at most one
// loop per call. A closed loop sets keyFrameFlag; otherwise the flag keeps the value the caller
// gave it.
void SyncSlamPipeline::loopClosure(KeyFrame& keyFrame,
                                   const Camera& camera,
                                   bool icpUsable,
                                   bool& keyFrameFlag,
                                   StepDebugInfo& info) {
  if (debugPublisher_ != nullptr) {
    debugPublisher_->setLoopClosureState(DebugPublisher::kLoopClosureStarted);
  }
  loopClosureDetector_->detect(*map_, keyFrame, camera, false, true, candidate_);
  if (!candidate_.matches.empty()) {
    publishImage(DebugPublisher::kLoopClosureImage,
                 [&](const cv::Mat& image) { return loopClosureDetector_->debugImage(image); });
  }
  // Matches can be there without a loop key frame. They are enough for the debug image above, but
  // not for closing a loop.
  if (!candidate_.matches.empty() && candidate_.loopKeyFrame != nullptr) {
    ++loopCandidates_;
    info.loopCandidate = map_->findKeyFrame(candidate_.loopKeyFrame->id, false);
    bool closed = false;
    bool refineFailed = false;
    // With refinement on, the loop is closed only with a pose that ICP confirmed; there is no
    // falling back on the unrefined candidate.
    if (icpUsable && icpParameters_.icpLoopClosureRefineEnabled) {
      info.loopIcpAttempted = true;
      util::RigidPose refinedPose;
      if (icpRefine(keyFrame, info, refinedPose)) {
        closed = loopCloser_->closeLoop(*map_,
                                        keyFrame,
                                        *candidate_.loopKeyFrame,
                                        &refinedPose,
                                        candidate_.matches,
                                        loopClosureStats_);
      } else {
        // The published state then stays at "started" and info.loopClosed stays false, while the
        // proximity search below still gets its turn.
        refineFailed = true;
      }
    } else {
      closed = loopCloser_->closeLoop(*map_,
                                      keyFrame,
                                      *candidate_.loopKeyFrame,
                                      nullptr,
                                      candidate_.matches,
                                      loopClosureStats_);
    }
    if (!refineFailed) {
      info.loopClosed = closed;
      if (debugPublisher_ != nullptr) {
        debugPublisher_->setLoopClosureState(closed ? DebugPublisher::kLoopClosed
                                                    : DebugPublisher::kLoopNotClosed);
      }
    }
    if (closed) {
      ++loopsClosed_;
      keyFrameFlag = true;
      const KeyFrame& loop =
          info.loopCandidate != nullptr ? *info.loopCandidate : *candidate_.loopKeyFrame;
      // A loop closed after an ICP attempt implies that ICP succeeded, so its relative pose is
      // filled in. Without ICP the relative pose comes from the two key frames' poses as they
      // stand after closeLoop.
      saveLoopClosureLink(keyFrame,
                          loop,
                          info.loopIcpAttempted ? info.loopIcpResult.relativePose
                                                : loop.pose.inverse() * keyFrame.pose);
      // Leaving here keeps the proximity search from closing a second loop for the same key frame.
      return;
    }
  }

  if (!icpUsable || !icpParameters_.icpProximityDetectionEnabled) return;
  info.proximityAttempted = true;
  const KeyFrame* target = nullptr;
  const ICP::Result result = icp_->proximityDetection(*map_, target, keyFrame);
  info.proximityCandidate = target;
  info.proximityIcpResult = result;
  // A target may have been found although the registration failed, so both are tested; the debug
  // info above records the attempt either way.
  if (!result.success || target == nullptr) return;
  // The relative pose is the key frame's pose in the target's frame, so this product takes it to
  // the map's frame. Without rotation, a target at x = 10 and a relative x of 2 put the key frame
  // at x = 12.
  const util::RigidPose pose = target->pose * result.relativePose;
  // Proximity has no feature matches to hand over, and its statistics go to a local object, so
  // loopClosureStats_ covers the detector's loops only.
  LoopClosureStats freshStats;
  info.proximityClosed = loopCloser_->closeLoop(*map_, keyFrame, *target, &pose, {}, freshStats);
  if (info.proximityClosed) {
    ++loopsClosed_;
    keyFrameFlag = true;
    saveLoopClosureLink(keyFrame, *target, result.relativePose);
  }
}

void SyncSlamPipeline::saveLoopClosureLink(const KeyFrame& keyFrame,
                                           const KeyFrame& other,
                                           const util::RigidPose& relativePose) {
  if (!loopClosure_.saveLoopClosureLinksToMap || keyFrame.previous == nullptr) return;
  // A key frame that starts a chain (after a relocalization) has no odometry uncertainty to weigh.
  const VioConstraint* constraint = map_->findVioConstraint(keyFrame.previous->id, keyFrame.id);
  if (constraint == nullptr) return;
  // The link runs from keyFrame to other, yet relativePose is the pose of keyFrame in other's
  // frame. Both callers pass it that way round, and a new one must too.
  KeyFrameLink& link = map_->addKeyFrameLink(keyFrame.id, other.id);
  link.relativePose = relativePose;
  // The uncertainty is borrowed from the odometry step into this key frame and scaled: a weight of
  // 2 stores twice that step's uncertainty.
  link.uncertainty = constraint->uncertainty * loopClosure_.loopClosureLinkUncertaintyWeight;
}

// Needs candidate_.loopKeyFrame to be set. When it returns false, refinedPose is untouched.
bool SyncSlamPipeline::icpRefine(const KeyFrame& keyFrame,
                                 StepDebugInfo& info,
                                 util::RigidPose& refinedPose) {
  info.loopCandidate = map_->findKeyFrame(candidate_.loopKeyFrame->id, false);
  const ICP::Result result = icp_->refineLoopClosureTransform(
      *map_, *candidate_.loopKeyFrame, keyFrame, candidate_.correctedPose);
  // Stored before the success test so that a failed attempt can be seen in the debug info too.
  info.loopIcpResult = result;
  if (!result.success || info.loopCandidate == nullptr) return false;
  refinedPose = info.loopCandidate->pose * result.relativePose;
  return true;
}

// Decides whether the result counts as reliable, by landmarks, by absolute priors or by plain
// tracking, in that order. absolutePriorState_ goes from 0 (no prior yet) to 1 (origin stored) to
// 2 (trusted), and nothing here takes it back.
bool SyncSlamPipeline::resultStatus(const KeyFrame& keyFrame) {
  if (landmarks_.useLandmarks) return landmarkMonitor_->state();
  if (!optimization_.useAbsolutePosePrior) return everTracked_;
  const AbsolutePosePrior& prior = keyFrame.absolutePosePrior;
  // A key frame without a prior leaves the state as it is, so trust once gained outlasts gaps in
  // the priors.
  if (!prior.present) return absolutePriorState_ == 2;
  // Trusted once the priors have carried the map far enough to fix its heading.
  if (absolutePriorState_ == 0) {
    // The first prior only sets the origin, so its own key frame is not trusted yet. With a
    // distance of 5 m and the origin at zero, a prior at (3, 4, 0) is exactly 5 m away and not
    // enough; (3, 4.1, 0), about 5.08 m away, is.
    absolutePriorOrigin_ = prior.position;
    absolutePriorState_ = 1;
  } else if (absolutePriorState_ == 1 && (prior.position - absolutePriorOrigin_).norm() >
                                             optimization_.absolutePosePriorInitDistanceMeters) {
    absolutePriorState_ = 2;
  }
  return absolutePriorState_ == 2;
}

void SyncSlamPipeline::fillResult(const KeyFrame& keyFrame, Slam::Result& result, bool tracked) {
  result.status = resultStatus(keyFrame);
  if (p_.outputFullPointCloud) {
    for (const auto& [id, mapPoint] : map_->mapPoints()) {
      Slam::Result::MapPoint& item = result.mapPoints.emplace_back();
      item.mapPointId = id;
      item.trackId = -1;
      item.position = mapPoint.position;
    }
  }
  // An untracked step reports only this pose, written into the first key-frame entry, which the
  // caller must have provided. Points of a full cloud added above stay in the result.
  if (!tracked) {
    Slam::Result::KeyFrame& item = result.keyFrames.front();
    item.time = keyFrame.time;
    item.frameNumber = keyFrame.frameNumber;
    item.pose = keyFrame.pose.inverse().toMatrix();
    return;
  }
  if (!p_.outputFullPointCloud) {
    for (const Observation& observation : map_->keyFrameObservations(keyFrame.id)) {
      const std::int32_t id = observation.mapPointId;
      const MapPoint& mapPoint = map_->mapPoint(id, true);
      const std::int32_t trackId = keyFrameCreator_->trackOfMapPoint(id);
      // A point seen by one key frame only is kept if a track still follows it; a point without
      // descriptors is dropped in any case.
      if ((map_->observerCount(id) < 2 && trackId == -1) || !map_->hasDescriptors(id)) continue;
      Slam::Result::MapPoint& item = result.mapPoints.emplace_back();
      item.mapPointId = id;
      item.trackId = trackId;
      item.position = mapPoint.position;
    }
  }
  result.keyFrames.clear();
  // The newest key frame comes first, followed by up to four predecessors.
  for (const KeyFrame* k = &keyFrame; k != nullptr && result.keyFrames.size() < 5;
       k = k->previous) {
    Slam::Result::KeyFrame& item = result.keyFrames.emplace_back();
    item.time = k->time;
    item.frameNumber = k->frameNumber;
    item.pose = k->pose.inverse().toMatrix();
  }
  // This walks the same chain again, so entry i of result.keyFrames belongs to k. The loop ends
  // with the entries, before k could be null inside it.
  const KeyFrame* k = &keyFrame;
  for (std::size_t keyFrameIndex = 0; keyFrameIndex < result.keyFrames.size();
       ++keyFrameIndex, k = k->previous) {
    Slam::Result::KeyFrame& keyFrameItem = result.keyFrames[keyFrameIndex];
    for (std::size_t mapPointIndex = 0; mapPointIndex < result.mapPoints.size(); ++mapPointIndex) {
      Slam::Result::MapPoint& mapPointItem = result.mapPoints[mapPointIndex];
      if (!map_->hasObservation(k->id, mapPointItem.mapPointId)) continue;
      const Observation& observation = map_->observation(k->id, mapPointItem.mapPointId);
      if (observation.keyPoints.empty()) {
        throw std::out_of_range("SLAM observation without key point");
      }
      const KeyPoint& keyPoint = observation.keyPoints.front();
      const CameraModel* model = map_->camera(keyPoint.cameraId).model.get();
      Eigen::Vector2d normalized;
      const bool unprojected =
          model != nullptr && model->unproject(Eigen::Vector2f(keyPoint.x, keyPoint.y), normalized);
      Slam::Result::KeyFrame::Observation& entry = keyFrameItem.observations.emplace_back();
      entry.mapPointIndex = mapPointIndex;
      // Without a camera model or a valid unprojection the key frame's entry stays, with NaN
      // coordinates, but the map point gets no reference back to it.
      if (!unprojected) {
        entry.x = std::numeric_limits<float>::quiet_NaN();
        entry.y = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      entry.x = static_cast<float>(normalized.x());
      entry.y = static_cast<float>(normalized.y());
      // Key frames and map points refer to each other by index, so neither list may be reordered
      // after this. The last index is that of the entry just added.
      mapPointItem.observations.push_back({keyFrameIndex, keyFrameItem.observations.size() - 1});
    }
  }
}

// Tells whether an older key frame already covers the view of `previous`: one that looks in nearly
// the same direction from nearly the same place. Rotation about the viewing axis does not count.
bool SyncSlamPipeline::isRedundant(const KeyFrame& previous) {
  auto timer = util::startTimer(std::atomic_load(&util::slamTimingStats), "keyFrameDecision");
  if (lost() && !map_->keyFrameLandmarkObservations(previous.id).empty()) return false;
  // The first key frame of a run of absolute priors stays.
  if (previous.absolutePosePrior.present && previous.previous != nullptr &&
      !previous.previous->absolutePosePrior.present) {
    return false;
  }
  // The angle is compared by its cosine, which falls as the angle grows. At a threshold of 60
  // degrees the limit is 0.5: a dot product of 0.9, about 26 degrees, passes, while 0.3 is
  // skipped.
  const float cosThreshold = static_cast<float>(
      std::cos(static_cast<double>(p_.keyframeDecisionAngleThresholdDegrees) / 180.0 * M_PI));
  const double distanceThreshold = p_.keyframeDecisionDistanceThreshold;
  const Eigen::Vector3d previousAxis = viewAxis(previous.pose);
  for (const auto& [id, other] : map_->keyFrames()) {
    // Stopping here relies on keyFrames() yielding ascending ids; it leaves out `previous` itself
    // and all newer key frames.
    if (id >= previous.id) break;
    if (cosThreshold > previousAxis.dot(viewAxis(other.pose))) continue;
    // Squared lengths spare the square root: with a threshold of 0.5, a distance of 0.4 gives 0.16
    // against 0.25, which is redundant.
    if (distanceThreshold * distanceThreshold >
        (previous.pose.position - other.pose.position).squaredNorm()) {
      return true;
    }
  }
  return false;
}

void SyncSlamPipeline::removePredecessor(const KeyFrame& previous, const KeyFrame& keyFrame) {
  const std::int32_t id = previous.id;
  // Joining needs a constraint on both sides. At the start of a chain, or where one is absent,
  // there is nothing to join and the key frame is simply removed.
  if (previous.previous != nullptr && map_->hasVioConstraint(previous.previous->id, id) &&
      map_->hasVioConstraint(id, keyFrame.id)) {
    mergeVioConstraints(previous.previous->id, id, keyFrame.id, *map_);
  } else {
    map_->removeKeyFrame(id, false);
  }
}

void SyncSlamPipeline::onMapperOutput(
    std::shared_ptr<const quillmere::mapping::MapperOutput> output) {
  // Dereferences denseReconstruction_, so output may arrive only while that object exists.
  denserec::handleMapperOutput(*denseReconstruction_, reconstruction_, output);
}

}  // namespace slam

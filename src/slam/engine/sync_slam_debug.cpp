/*
 * Sends snapshots of the pipeline's state to an optional debug publisher: images on request, and
 * for a key frame the map, its links and the ICP results behind it. publishDebug brackets a
 * snapshot with beginFrame and endFrame, and calls debugKeyFrame for the map's key frames and for
 * one that did not stay in the map. It reads the loop candidate held in candidate_ and then resets
 * it, so other code that needs the candidate has to read it first. Without a publisher nothing is
 * sent and candidate_ is left as it was.
 */
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/engine/sync_slam_pipeline.hpp"
#include "util/bitmap.hpp"
#include "util/timing_stats.hpp"

#include <opencv2/core.hpp>

#include <atomic>

namespace slam {
namespace {

// Flags of a published key frame.
constexpr std::uint64_t kInBundleAdjustment = 1;
constexpr std::uint64_t kFixedInBundleAdjustment = 2;
// Passed alone, for a key frame that is not in the map, so it does not occur together with the two
// flags above.
constexpr std::uint64_t kDiscarded = 4;

// Flags of a published map point.
constexpr std::uint64_t kSingleObserver = 1;
// Key frames and map points number their bits separately: 4 is a discarded key frame but a fixed
// map point.
constexpr std::uint64_t kPointInBundleAdjustment = 2;
constexpr std::uint64_t kPointFixedInBundleAdjustment = 4;
constexpr std::uint64_t kHasDescriptors = 8;
constexpr std::uint64_t kSeenByKeyFrame = 16;
constexpr std::uint64_t kInLocalMap = 32;
constexpr std::uint64_t kSeenAsTrack = 64;
constexpr std::uint64_t kLoopMatched = 128;
constexpr std::uint64_t kUsedByPoseOptimizer = 256;
constexpr std::uint64_t kPoseOptimizerOutlier = 512;

// Turns the relative poses of an ICP result into world poses by applying them to the right of
// `reference`, the pose of the first cloud. The clouds are shared, not copied, and may be null.
DebugPublisher::IcpResult debugIcpResult(const ICP::Result& result,
                                         const util::RigidPose& reference,
                                         std::shared_ptr<const tracker::PointCloud> first,
                                         std::shared_ptr<const tracker::PointCloud> second) {
  DebugPublisher::IcpResult out;
  out.success = result.success;
  out.referencePose = reference.toMatrix();
  out.initialPose = (reference * result.initialRelativePose).toMatrix();
  out.refinedPose = (reference * result.relativePose).toMatrix();
  out.firstCloud = std::move(first);
  out.secondCloud = std::move(second);
  return out;
}

}  // namespace

// `make` runs only when the publisher wants this kind of image, so unwanted images cost no
// drawing.
void SyncSlamPipeline::publishImage(int kind, const std::function<cv::Mat(const cv::Mat&)>& make) {
  if (debugPublisher_ == nullptr || image_ == nullptr || !debugPublisher_->wants(kind)) return;
  debugPublisher_->publishImage(kind, make(image_->asMat()));
}

void SyncSlamPipeline::publishDebug(const KeyFrame& keyFrame,
                                    const ICP::Result* vioIcp,
                                    const StepDebugInfo& info) {
  if (debugPublisher_ == nullptr) return;
  auto timer = util::startTimer(std::atomic_load(&util::slamTimingStats), "publishDebug");
  DebugPublisher& sink = *debugPublisher_;
  sink.beginFrame();
  debugLocalMapPoints_.clear();
  // Collected before the map points are published, because kInLocalMap is looked up in this set
  // for each of them.
  mapSearch_->forEachLocalMapPoint(
      *map_, keyFrame, [this](std::int32_t id) { debugLocalMapPoints_.insert(id); }, true, 1);
  sink.addPose(DebugPublisher::kNotAKeyFrame, keyFrame.vioPose.toMatrix(), 16, keyFrame.time);

  std::vector<DebugPublisher::CandidateMatch> matches;
  IdSet loopMatched;
  // The match indices are map point ids here, not descriptor positions. Both ids are recorded
  // before the existence check; an id missing from the map does no harm, as the set is only
  // queried for points in the map.
  for (const cv::DMatch& match : candidate_.matches) {
    loopMatched.insert(match.queryIdx);
    loopMatched.insert(match.trainIdx);
    if (!map_->hasMapPoint(match.queryIdx, true) || !map_->hasMapPoint(match.trainIdx, true)) {
      continue;
    }
    matches.push_back({map_->mapPoint(match.queryIdx, true).position,
                       map_->mapPoint(match.trainIdx, true).position});
  }
  sink.addCandidateMatches(matches);

  // Compares addresses, not just ids: a dropped key frame is either not found or another object
  // has its id.
  const bool committed = map_->findKeyFrame(keyFrame.id, false) == &keyFrame;
  if (candidate_.loopKeyFrame != nullptr) {
    // The link needs both ends in the map, while the corrected pose below is sent even for a
    // dropped key frame.
    if (committed && map_->findKeyFrame(candidate_.loopKeyFrame->id, false) != nullptr) {
      sink.addKeyFrameLink(
          keyFrame.id, candidate_.loopKeyFrame->id, DebugPublisher::kLoopClosureCandidateLink);
    }
    sink.addPose(
        DebugPublisher::kNotAKeyFrame, candidate_.correctedPose.toMatrix(), 255, keyFrame.time);
  }

  for (const auto& [id, k] : map_->keyFrames()) {
    std::uint64_t flags = 0;
    if (bundleAdjuster_->hasKeyFrame(id)) flags |= kInBundleAdjustment;
    if (bundleAdjuster_->isKeyFrameFixed(id)) flags |= kFixedInBundleAdjustment;
    debugKeyFrame(k, flags);
  }
  // The loop above visits only key frames in the map, so a dropped one is published here.
  if (!committed) debugKeyFrame(keyFrame, kDiscarded);

  for (const auto& [id, mapPoint] : map_->mapPoints()) {
    std::uint64_t flags = 0;
    // Also set for a point without observers. Flags add up: a point with one observer, this key
    // frame, that is in bundle adjustment and not fixed has at least 1 + 2 + 16 = 19.
    if (map_->observerCount(id) < 2) flags |= kSingleObserver;
    if (bundleAdjuster_->hasPoint(id)) flags |= kPointInBundleAdjustment;
    if (bundleAdjuster_->isPointFixed(id)) flags |= kPointFixedInBundleAdjustment;
    if (map_->hasDescriptors(id)) flags |= kHasDescriptors;
    if (map_->hasObservation(keyFrame.id, id)) flags |= kSeenByKeyFrame;
    if (debugLocalMapPoints_.contains(id)) flags |= kInLocalMap;
    if (keyFrameCreator_->trackOfMapPoint(id) != -1) flags |= kSeenAsTrack;
    if (loopMatched.contains(id)) flags |= kLoopMatched;
    if (keyFramePoseOptimizer_->isUsedMapPoint(id)) flags |= kUsedByPoseOptimizer;
    if (keyFramePoseOptimizer_->isOutlierMapPoint(id)) flags |= kPoseOptimizerOutlier;
    sink.addMapPoint(id, mapPoint.position, flags);
  }

  if (vioIcp != nullptr) {
    const std::shared_ptr<const tracker::PointCloud> previousCloud =
        keyFrame.previous != nullptr ? keyFrame.previous->pointCloud : nullptr;
    // The reference is worked back from the current pose: with relative pose R it is pose * R^-1,
    // so the refined pose comes out as pose * R^-1 * R, the key frame's own pose, and the initial
    // pose shows how far ICP moved it.
    sink.addVioIcpResult(debugIcpResult(*vioIcp,
                                        keyFrame.pose * vioIcp->relativePose.inverse(),
                                        previousCloud,
                                        keyFrame.pointCloud));
  }
  if (info.loopIcpAttempted && info.loopCandidate != nullptr) {
    sink.addLoopClosureIcpResult(debugIcpResult(info.loopIcpResult,
                                                info.loopCandidate->pose,
                                                info.loopCandidate->pointCloud,
                                                keyFrame.pointCloud));
  }
  // Unlike the loop result, this one is sent only when both key frames have a point cloud.
  if (info.proximityAttempted && info.proximityCandidate != nullptr &&
      info.proximityCandidate->pointCloud && keyFrame.pointCloud) {
    sink.addProximityIcpResult(debugIcpResult(info.proximityIcpResult,
                                              info.proximityCandidate->pose,
                                              info.proximityCandidate->pointCloud,
                                              keyFrame.pointCloud));
  }
  for (const auto& [id, landmark] : map_->landmarks()) sink.addLandmark(landmark.pose.toMatrix());
  sink.endFrame();

  // Cleared so that the next snapshot does not show this candidate again, and no pointer to its
  // key frame is kept.
  candidate_.loopKeyFrame = nullptr;
  candidate_.matches.clear();
  candidate_.correctedPose = util::RigidPose();
}

// Uses debugPublisher_ without a null check, so call it only after publishDebug has made that
// check, between beginFrame and endFrame.
void SyncSlamPipeline::debugKeyFrame(const KeyFrame& keyFrame, std::uint64_t flags) {
  DebugPublisher& sink = *debugPublisher_;
  sink.addPose(keyFrame.id, keyFrame.pose.toMatrix(), flags, keyFrame.time);
  if (keyFrame.previous != nullptr) {
    sink.addKeyFrameLink(keyFrame.id, keyFrame.previous->id, DebugPublisher::kPredecessorLink);
  }
  mapSearch_->forEachCovisibleKeyFrame(
      *map_,
      keyFrame,
      [&](std::int32_t other) {
        // Only the key frame with the higher id publishes the link, which avoids duplicates: for 3
        // and 7 it is sent while handling 7 and skipped while handling 3.
        if (other < keyFrame.id) {
          sink.addKeyFrameLink(other, keyFrame.id, DebugPublisher::kCovisibilityLink);
        }
      },
      1);
  if (keyFrame.pointCloud) sink.addPointCloud(keyFrame.id, keyFrame.pointCloud);
  for (const auto& [other, link] : map_->keyFrameLinks(keyFrame.id)) {
    const KeyFrame* a = map_->findKeyFrame(link.keyFrameA, true);
    const KeyFrame* b = map_->findKeyFrame(link.keyFrameB, true);
    // The link is published by positions rather than ids, so both key frames must be found.
    if (a != nullptr && b != nullptr) {
      sink.addLoopClosureLink(a->pose.position, b->pose.position, link.weight);
    }
  }
  const AbsolutePosePrior& prior = keyFrame.absolutePosePrior;
  // A prior that the optimisation is set not to use is left out, even when the key frame has one.
  if (optimization_.useAbsolutePosePrior && prior.present) {
    sink.addAbsolutePrior(prior.position,
                          prior.hasOrientation,
                          prior.orientation,
                          prior.transform,
                          keyFrame.pose.toMatrix());
  }
  for (const LandmarkObservation& observation : map_->keyFrameLandmarkObservations(keyFrame.id)) {
    // An observation can name a landmark the map does not hold; it is skipped, since there is no
    // landmark pose to pair it with.
    if (!map_->hasLandmark(observation.landmarkId)) continue;
    sink.addLandmarkObservation(map_->landmark(observation.landmarkId).pose.toMatrix(),
                                observation.tagPose.toMatrix());
  }
}

}  // namespace slam

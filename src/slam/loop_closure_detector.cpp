#include "slam/loop_closure_detector.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "codegen/slam_loop_detection_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/key_frame_matcher.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "slam/orb_matcher.hpp"
#include "util/diagnostics.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <opencv2/core.hpp>

#include <limits>
#include <utility>

namespace slam {

namespace {

// Key frames sharing this many map points with the key frame see the same place at the same
// time; they offer no loop.
constexpr std::int32_t kMinCovisibleMapPoints = 50;

class LoopClosureDetectorImpl final : public LoopClosureDetector {
 public:
  LoopClosureDetectorImpl(const odometry::SlamLoopClosureParameters& parameters,
                          const odometry::SlamLoopDetectionParameters& detection,
                          const odometry::SlamFeatureParameters& features,
                          const tracker::TrackerSettings& tracker,
                          DebugPublisher* debugPublisher)
      : parameters_(parameters),
        detection_(detection),
        orbMatcher_(OrbMatcher::create(features)),
        keyFrameMatcher_(KeyFrameMatcher::create(features)),
        verifier_(LoopClosureVerifier::create(detection, tracker, debugPublisher)),
        mapSearch_(MapSearch::create()),
        debugPublisher_(debugPublisher) {}

  void detect(Map& map,
              const KeyFrame& keyFrame,
              const Camera& camera,
              bool matchFromPose,
              bool matchWithOrb,
              LoopClosureCandidate& out) override {
    out.matches.clear();
    out.loopKeyFrame = nullptr;
    voteMinElapsed_ = parameters_.minLoopClosureElapsedSeconds;
    selectCandidates(map, keyFrame, camera);
    resetOutput(map, keyFrame, out);
    if (candidates_.empty()) {
      report(DebugPublisher::kNoLoopCandidates);
      return;
    }
    if (matchFromPose) {
      workingMatches_.clear();
      if (matchCandidates(map, keyFrame, camera, keyFrame.pose, out)) {
        out.matchedFromPose = true;
        return;
      }
    }
    if (matchWithOrb) matchWithDescriptors(map, keyFrame, camera, out);
  }

  void localize(Map& map,
                const KeyFrame& keyFrame,
                const Camera& camera,
                LoopClosureCandidate& out) override {
    // A failed attempt must not leave an earlier result behind: callers read success from the
    // match list.
    out.matches.clear();
    out.loopKeyFrame = nullptr;
    // A loaded map's key-frame times come from the recording that made it, on a clock of its
    // own: they may lie after the key frame's. Any of them may be where the device is.
    voteMinElapsed_ = -std::numeric_limits<double>::infinity();
    candidates_.clear();
    for (const auto& [id, mapPoint] : map.mapPoints()) {
      if (map.hasDescriptors(id)) candidates_.push_back(id);
    }
    resetOutput(map, keyFrame, out);
    if (candidates_.empty()) {
      report(DebugPublisher::kNoLoopCandidates);
      return;
    }
    matchWithDescriptors(map, keyFrame, camera, out);
  }

  cv::Mat debugImage(const cv::Mat& image) override { return image.clone(); }

 private:
  void report(int status) const {
    if (debugPublisher_ != nullptr) debugPublisher_->loopClosureStatus(status);
  }

  // The map points with descriptors that key frames old enough, and not covisible with the key
  // frame, observe in front of it, each once, without those of the key frame and of the previous
  // call's key frame.
  void selectCandidates(const Map& map, const KeyFrame& keyFrame, const Camera& camera) {
    covisible_.clear();
    mapSearch_->forEachCovisibleKeyFrame(
        map, keyFrame, [this](std::int32_t id) { covisible_.insert(id); }, kMinCovisibleMapPoints);
    seenPoints_.clear();
    // Once every committed map point has been seen, no older key frame adds a candidate: on a
    // map walked again and again that is after the first lap.
    std::size_t unseen = map.mapPointCount();
    const auto see = [&](std::int32_t pointId) {
      if (!seenPoints_.insert(pointId).second) return false;
      if (unseen != 0 && map.hasMapPoint(pointId, false)) --unseen;
      return true;
    };
    for (const std::int32_t id : map.observedMapPointIds(keyFrame.id)) see(id);

    candidates_.clear();
    const util::RigidPose keyFrameFromMap = keyFrame.pose.inverse();
    const double minElapsed = parameters_.minLoopClosureElapsedSeconds;
    for (const auto& [id, old] : map.keyFrames()) {
      if (unseen == 0 || keyFrame.time - old.time < minElapsed) break;
      if (covisible_.contains(id)) continue;
      for (const std::int32_t pointId : map.observedMapPointIds(id)) {
        if (!see(pointId)) continue;
        if (ownPoints_.contains(pointId) || !map.hasDescriptors(pointId)) continue;
        const Eigen::Vector3d point =
            keyFrameFromMap.orientation * map.mapPoint(pointId, false).position +
            keyFrameFromMap.position;
        Eigen::Vector2f pixel;
        if (projectToPixel(*camera.model, point, pixel)) candidates_.push_back(pointId);
      }
    }
  }

  void resetOutput(const Map& map, const KeyFrame& keyFrame, LoopClosureCandidate& out) const {
    out.correctedPose = keyFrame.pose;
    out.matchedFromPose = false;
    out.ownMapPointCount = 0;
    out.candidateMapPointCount = 0;
    out.orbMatchCount = 0;
    out.ransacInlierCount = 0;
    out.reprojectionMatchCount = 0;
    out.voteCount = 0;
    out.refitMatchCount = 0;
    out.loopDistance = 0.0;
    out.pnpRefined = false;
    out.alignmentRefined = false;
    if (debugPublisher_ == nullptr) return;
    for (const std::int32_t id : map.observedMapPointIds(keyFrame.id)) {
      if (map.hasDescriptors(id)) ++out.ownMapPointCount;
    }
    out.candidateMapPointCount = candidates_.size();
  }

  // Descriptor matching of the key frame's map points with the candidates, verified, then the
  // denser matching from the verified pose.
  void matchWithDescriptors(Map& map,
                            const KeyFrame& keyFrame,
                            const Camera& camera,
                            LoopClosureCandidate& out) {
    workingMatches_.clear();
    orbMatcher_->matchWithMap(map, keyFrame.id, candidates_, workingMatches_);
    if (debugPublisher_ != nullptr) out.orbMatchCount = workingMatches_.size();
    verifier_->verify(map, keyFrame, camera, workingMatches_, out.verification);
    if (debugPublisher_ != nullptr) {
      out.ransacInlierCount = workingMatches_.size();
      out.pnpRefined = out.verification.pnpRefined;
      out.alignmentRefined = out.verification.alignmentRefined;
    }
    if (workingMatches_.size() < detection_.loopClosureRansacMinInliers) {
      report(DebugPublisher::kTooFewLoopInliers);
      return;
    }
    matchCandidates(map, keyFrame, camera, out.verification.pose.inverse(), out);
  }

  // Matches the key frame's map points with the candidates by reprojection from `pose` (the key
  // frame's pose in the frame of the old map points), adds them to the working matches, verifies
  // all and votes for the old key frame. True with `out` filled.
  bool matchCandidates(Map& map,
                       const KeyFrame& keyFrame,
                       const Camera& camera,
                       const util::RigidPose& pose,
                       LoopClosureCandidate& out) {
    features_.clear();
    ownPoints_.clear();
    for (const Observation& observation : map.keyFrameObservations(keyFrame.id)) {
      ownPoints_.insert(observation.mapPointId);
      QUILLMERE_CHECK(!observation.keyPoints.empty());
      const KeyPoint& keyPoint = observation.keyPoints.front();
      Eigen::Vector2f pixel;
      if (!camera.model->distort(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel)) {
        pixel = Eigen::Vector2f(-1.0f, -1.0f);
      }
      for (const MapPointDescriptor descriptor : map.descriptors(observation.mapPointId)) {
        features_.push_back({pixel.x(), pixel.y(), observation.mapPointId, descriptor});
      }
    }

    keyFrameCopy_ = keyFrame;
    keyFrameCopy_.pose = pose;
    const std::vector<cv::DMatch>& reprojectionMatches = keyFrameMatcher_->match(
        map,
        keyFrameCopy_,
        camera,
        candidates_,
        features_,
        [this](const MapPoint& mapPoint) { return !ownPoints_.contains(mapPoint.id); },
        false);
    // The list is sorted by distance: the first match of an (own, old) pair is the nearest over
    // the own point's descriptors.
    pairs_.clear();
    for (const cv::DMatch& match : reprojectionMatches) {
      const std::int32_t own = features_[static_cast<std::size_t>(match.queryIdx)].mapPointId;
      if (!pairs_.insert({match.trainIdx, own}).second) continue;
      workingMatches_.emplace_back(own, match.trainIdx, -1, match.distance);
    }
    // The inliers of a first verification count too: the refit uses them as well.
    if (debugPublisher_ != nullptr) out.reprojectionMatchCount = workingMatches_.size();
    if (workingMatches_.size() < detection_.minLoopClosureReprojectionMatches) {
      report(DebugPublisher::kTooFewReprojectionMatches);
      return false;
    }

    verifier_->verify(map, keyFrame, camera, workingMatches_, out.scratchVerification);
    if (debugPublisher_ != nullptr) out.refitMatchCount = workingMatches_.size();
    if (workingMatches_.size() < detection_.minLoopClosureRefitMatches ||
        !out.scratchVerification.success) {
      report(DebugPublisher::kLoopRefitFailed);
      return false;
    }
    const util::RigidPose refined = out.scratchVerification.refinedPose.inverse();
    out.verification = out.scratchVerification;

    KeyFrame* loopKeyFrame = vote(map, keyFrame, out);
    if (loopKeyFrame == nullptr) {
      report(DebugPublisher::kTooFewLoopVotes);
      return false;
    }
    out.loopKeyFrame = loopKeyFrame;
    out.correctedPose = refined;
    std::swap(out.matches, workingMatches_);
    return true;
  }

  // The old key frame observing most of the matched old map points (the lower id of equal
  // counts), counting only key frames old enough; null when it has fewer than
  // minLoopClosureFeatureMatches votes.
  KeyFrame* vote(Map& map, const KeyFrame& keyFrame, LoopClosureCandidate& out) {
    // Counted per observer first: the observers of the matched points repeat, and only the
    // ones that could win need their key frame looked up.
    votes_.clear();
    for (const cv::DMatch& match : workingMatches_) {
      for (const std::int32_t id : map.observers(match.trainIdx)) ++votes_[id];
    }
    std::int32_t bestId = -1;
    std::int32_t bestCount = 0;
    KeyFrame* best = nullptr;
    for (const auto& [id, count] : votes_) {
      if (count < bestCount || (count == bestCount && id > bestId)) continue;
      KeyFrame* observer = map.findKeyFrame(id, true);
      if (observer == nullptr || !(keyFrame.time - observer->time >= voteMinElapsed_)) continue;
      bestId = id;
      bestCount = count;
      best = observer;
    }
    if (debugPublisher_ != nullptr) {
      out.voteCount = static_cast<std::uint64_t>(bestCount);
      if (best != nullptr) out.loopDistance = (keyFrame.pose.position - best->pose.position).norm();
    }
    if (static_cast<std::uint32_t>(bestCount) < detection_.minLoopClosureFeatureMatches) {
      return nullptr;
    }
    return best;
  }

  const odometry::SlamLoopClosureParameters& parameters_;
  const odometry::SlamLoopDetectionParameters& detection_;
  const std::unique_ptr<OrbMatcher> orbMatcher_;
  const std::unique_ptr<KeyFrameMatcher> keyFrameMatcher_;
  const std::unique_ptr<LoopClosureVerifier> verifier_;
  const std::unique_ptr<MapSearch> mapSearch_;
  DebugPublisher* const debugPublisher_;

  // The map points of the key frame of the latest reprojection matching: kept from call to call,
  // so the next key frame's candidates leave them out too (they are its predecessor's).
  absl::flat_hash_set<std::int32_t> ownPoints_;
  // Seconds a key frame must be older than the key frame to get votes, set by each call.
  double voteMinElapsed_ = 0.0;
  // Scratch of one call, kept to reuse its storage.
  absl::flat_hash_map<std::int32_t, std::int32_t> votes_;  // by observer id
  absl::flat_hash_set<std::int32_t> seenPoints_;
  absl::flat_hash_set<std::int32_t> covisible_;
  absl::flat_hash_set<std::pair<std::int32_t, std::int32_t>> pairs_;  // (old, own)
  std::vector<std::int32_t> candidates_;
  std::vector<MatchFeature> features_;
  KeyFrame keyFrameCopy_;
  std::vector<cv::DMatch> workingMatches_;
};

}  // namespace

std::unique_ptr<LoopClosureDetector> LoopClosureDetector::create(
    const odometry::SlamLoopClosureParameters& parameters,
    const odometry::SlamLoopDetectionParameters& detection,
    const odometry::SlamFeatureParameters& features,
    const tracker::TrackerSettings& tracker,
    DebugPublisher* debugPublisher) {
  return std::make_unique<LoopClosureDetectorImpl>(
      parameters, detection, features, tracker, debugPublisher);
}

}  // namespace slam

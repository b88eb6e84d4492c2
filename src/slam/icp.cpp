/*
 * Registers the point clouds of key frames against each other and reports the pose of the second
 * key frame in the first one's frame. The four public methods differ in how they gather the
 * reference and the reading cloud and in their limits; all of them end in finish, which runs the
 * registration and converts its correction. Clouds are placed by the poses passed to finish, so
 * the correction applies in the map's frame. Between calls only the time of the last successful
 * proximity detection matters.
 */
#include "slam/icp.hpp"

#include "codegen/slam_icp_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "slam/icp_local_maps.hpp"
#include "slam/icp_registration.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>
#include <vector>

namespace slam {

namespace {

using registration::DataPoints;

// first⁻¹ · correction · second: the second key frame's corrected pose in the first's frame.
util::RigidPose refinedRelativePose(const util::RigidPose& first,
                                    const util::RigidPose& correction,
                                    const util::RigidPose& second) {
  // The correction sits between the two poses because it moves the second key frame within the
  // map's frame. Without rotation, a first pose at x = 10, a second at 12 and a correction of 0.5
  // give 2.5. Normalizing removes the rounding error that the products leave in the rotation.
  return (first.inverse() * correction * second).copyNormalized();
}

// Keeps references to the parameters and a plain pointer to the search, none of them owned, so
// they must outlive this object.
class ICPImpl final : public ICP {
 public:
  ICPImpl(const odometry::SlamIcpParameters& parameters,
          const odometry::SlamLoopClosureParameters& loopClosure,
          const odometry::SlamMapParameters& map,
          MapSearch* search)
      : p_(parameters),
        loopClosure_(loopClosure),
        search_(search),
        icp_(IcpRegistration::create(parameters, map)) {}

  // Compares two single clouds with no local map around them. The limits and the uncertainty come
  // from the caller, and the uncertainty is passed on unchanged in the result.
  Result compute(const KeyFrame& a,
                 const KeyFrame& b,
                 const PoseUncertainty& uncertainty,
                 bool force4Dof,
                 float minOverlapRatio,
                 float minCovarianceRatio) override {
    Result result;
    DataPoints reference = icp_->keyFrameCloud(a, util::RigidPose::identity());
    icp_->applyTransformation(reference, a.pose);
    DataPoints reading = icp_->keyFrameCloud(b, util::RigidPose::identity());
    icp_->applyTransformation(reading, b.pose);
    result.initialRelativePose = a.pose.inverse() * b.pose;
    result.uncertainty = uncertainty;
    return finish(result,
                  reference,
                  reading,
                  a.pose,
                  b.pose,
                  force4Dof,
                  "compute",
                  minOverlapRatio,
                  minCovarianceRatio);
  }

  Result refineVioTransform(const Map& map,
                            const KeyFrame& previous,
                            const KeyFrame& current) override {
    Result result;
    const VioConstraint* constraint = map.findVioConstraint(previous.id, current.id);
    // Without a constraint between the two there is no uncertainty to report, so nothing is
    // registered.
    if (constraint == nullptr) return result;
    // The reference is a local map reaching back from the previous key frame, while the reading is
    // the current cloud alone.
    const DataPoints reference =
        precedingLocalMap(*icp_, previous, previous.pose, p_.icpVioRefineLocalMapSize, map);
    const DataPoints reading = icp_->keyFrameCloud(current, current.pose);
    result.initialRelativePose = previous.pose.inverse() * current.pose;
    result.uncertainty = constraint->uncertainty;
    return finish(result,
                  reference,
                  reading,
                  previous.pose,
                  current.pose,
                  p_.icpForce4DoF,
                  "refineVioTransform",
                  p_.icpVioRefineMinOverlapRatio,
                  p_.icpVioRefineMinCovarianceRatio);
  }

  Result refineLoopClosureTransform(const Map& map,
                                    const KeyFrame& loop,
                                    const KeyFrame& current,
                                    const util::RigidPose& estimate) override {
    Result result;
    const int count = p_.icpLoopClosureRefineLocalMapSize;
    const DataPoints reference = localMap(*icp_, *search_, loop, loop.pose, map, count);
    // The reading is placed at the estimate, and finish must get that same pose as `second`; with
    // current.pose there, the correction would be applied to a pose the cloud was not placed at.
    const DataPoints reading = precedingLocalMap(*icp_, current, estimate, count, map);
    // Records the relative pose from before the loop estimate, so comparing it with the refined
    // one shows the whole change.
    result.initialRelativePose = loop.pose.inverse() * current.pose;
    return finish(result,
                  reference,
                  reading,
                  loop.pose,
                  estimate,
                  false,
                  "refineLoopClosureTransform",
                  p_.icpLoopClosureRefineMinOverlapRatio,
                  p_.icpLoopClosureRefineMinCovarianceRatio);
  }

  // Looks for an older key frame whose cloud lies near the current one and registers local maps
  // around both. The first early return leaves `target` untouched, so callers should set it to
  // null beforehand.
  Result proximityDetection(const Map& map,
                            const KeyFrame*& target,
                            const KeyFrame& current) override {
    Result result;
    // Only a success starts the waiting time. With a minimum of 5 s and a success at 100 s, a key
    // frame at 103 s is turned away and one at 105 s goes ahead.
    if (current.time - lastProximityDetectionTime_ < loopClosure_.minLoopClosureElapsedSeconds) {
      return result;
    }
    proximityCandidates_.clear();
    // The binary search below needs these ids in ascending order, which is the order of the map's
    // entries; erasing single ids keeps it.
    for (const auto& entry : map.keyFrames()) proximityCandidates_.push_back(entry.first);
    const KeyFrame* predecessor = current.previous;
    // Takes recent predecessors out of the running, since they are near simply because the camera
    // was just there. With an age threshold of 2 and the chain 6, 5, 4, 3, key frame 6 cannot pick
    // 5 or 4 but can pick 3.
    for (int step = 0; step < p_.icpProximityDetectionKeyFrameAgeThreshold &&
                       predecessor != nullptr && !proximityCandidates_.empty();
         ++step, predecessor = predecessor->previous) {
      const auto found = std::lower_bound(
          proximityCandidates_.begin(), proximityCandidates_.end(), predecessor->id);
      // lower_bound gives the next larger id when the predecessor's is absent, so without the
      // equality test an unrelated candidate would be erased.
      if (found != proximityCandidates_.end() && *found == predecessor->id) {
        proximityCandidates_.erase(found);
      }
    }
    target = search_->nearestByPointCloudCenter(
        map, proximityCandidates_, current, p_.icpProximityDetectionTargetMaxDistance);
    if (target == nullptr) return result;

    const int count = p_.icpProximityDetectionLocalMapSize;
    const DataPoints reference = localMap(*icp_, *search_, *target, target->pose, map, count);
    const DataPoints reading = precedingLocalMap(*icp_, current, current.pose, count, map);
    result.initialRelativePose = target->pose.inverse() * current.pose;
    // The return value can be dropped because finish writes into `result` itself.
    finish(result,
           reference,
           reading,
           target->pose,
           current.pose,
           false,
           "proximityDetection",
           p_.icpProximityDetectionMinOverlapRatio,
           p_.icpProximityDetectionMinCovarianceRatio);
    // A failed registration leaves the time alone, so the next key frame may try again at once.
    if (result.success) lastProximityDetectionTime_ = current.time;
    return result;
  }

 private:
  // Registers and, on success, turns the correction into the relative pose of `second` (whose
  // cloud is the reading) in `first`'s frame.
  Result& finish(Result& result,
                 const DataPoints& reference,
                 const DataPoints& reading,
                 const util::RigidPose& first,
                 const util::RigidPose& second,
                 bool force4Dof,
                 const char* label,
                 float minOverlapRatio,
                 float minCovarianceRatio) {
    util::RigidPose correction;
    result.success = icp_->run(
        reference, reading, correction, force4Dof, label, minOverlapRatio, minCovarianceRatio);
    // On failure relativePose is not set, so callers have to test `success` before using it.
    if (result.success) result.relativePose = refinedRelativePose(first, correction, second);
    return result;
  }

  const odometry::SlamIcpParameters& p_;
  const odometry::SlamLoopClosureParameters& loopClosure_;
  MapSearch* const search_;
  const std::unique_ptr<IcpRegistration> icp_;
  double lastProximityDetectionTime_ = 0.0;  // seconds, current's time at the last success
  // Scratch for proximityDetection, refilled on each search; being a member, it keeps its storage
  // between calls.
  std::vector<std::int32_t> proximityCandidates_;
};

}  // namespace

std::unique_ptr<ICP> ICP::create(const odometry::SlamIcpParameters& parameters,
                                 const odometry::SlamLoopClosureParameters& loopClosure,
                                 const odometry::SlamMapParameters& map,
                                 MapSearch* search) {
  // Checked once here because loop refinement and proximity detection dereference the search
  // without a test.
  QUILLMERE_CHECK(search != nullptr);
  return std::make_unique<ICPImpl>(parameters, loopClosure, map, search);
}

}  // namespace slam

#pragma once

#include "slam/types.hpp"
#include "util/rigid_pose.hpp"

#include <memory>

namespace odometry {
struct SlamIcpParameters;
struct SlamLoopClosureParameters;
struct SlamMapParameters;
}  // namespace odometry

namespace slam {

class Map;
class MapSearch;

// Registers the point clouds of key frames with ICP, all in map coordinates: the reading cloud
// (the second key frame's) is aligned onto the reference cloud (the first's) and the correction
// becomes a refined relative pose between the two. Used on one thread at a time (the SLAM thread,
// or the thread running multiway registration); no lock. No operation throws (beyond allocation
// failure): a registration that cannot be made returns `success` false.
class ICP {
 public:
  struct Result {
    // Passed every test; the other fields but `initialRelativePose` mean nothing otherwise.
    bool success = false;
    // The second key frame's pose in the first's frame (second to first), after refinement.
    util::RigidPose relativePose;
    // As `relativePose`, from the poses before refinement.
    util::RigidPose initialRelativePose;
    // Passed through where stated: the uncertainty of a VIO constraint.
    PoseUncertainty uncertainty = PoseUncertainty::Zero();
  };

  virtual ~ICP() = default;

  // `b` relative to `a`, their prepared clouds in the map moved by their poses; `uncertainty` is
  // passed through. For multiway registration (whose key frames stand for groups).
  virtual Result compute(const KeyFrame& a,
                         const KeyFrame& b,
                         const PoseUncertainty& uncertainty,
                         bool force4Dof,
                         float minOverlapRatio,
                         float minCovarianceRatio) = 0;

  // `current` relative to its predecessor `previous`: current's cloud against a local map of
  // `icpVioRefineLocalMapSize` key frames ending at `previous`, in 4 DoF with `icpForce4DoF`.
  // `uncertainty` is the pair's VIO constraint's; fails when `map` holds none for the pair.
  virtual Result refineVioTransform(const Map& map,
                                    const KeyFrame& previous,
                                    const KeyFrame& current) = 0;

  // `current` relative to `loop`: a local map ending at `current`, placed by `estimate` (current's
  // pose from the loop-closure verification), against a local map around `loop`.
  virtual Result refineLoopClosureTransform(const Map& map,
                                            const KeyFrame& loop,
                                            const KeyFrame& current,
                                            const util::RigidPose& estimate) = 0;

  // Looks for an older key frame (not among the `icpProximityDetectionKeyFrameAgeThreshold` latest
  // predecessors) whose cloud centre lies within `icpProximityDetectionTargetMaxDistance` of
  // current's, stores it in `target` (null when there is none) and registers local maps of both:
  // `current` relative to `target`. Returns at once, `target` untouched, sooner than
  // `minLoopClosureElapsedSeconds` (key-frame time) after the last success.
  virtual Result proximityDetection(const Map& map,
                                    const KeyFrame*& target,
                                    const KeyFrame& current) = 0;

  // The parameter parts must outlive the object (`map` is its registration's), `search` too (not
  // owned). std::runtime_error naming the key when an `icp…` value is refused.
  static std::unique_ptr<ICP> create(const odometry::SlamIcpParameters& parameters,
                                     const odometry::SlamLoopClosureParameters& loopClosure,
                                     const odometry::SlamMapParameters& map,
                                     MapSearch* search);
};

}  // namespace slam

#pragma once

#include "util/rigid_pose.hpp"

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct SlamLandmarkParameters;
struct SlamLoopClosureParameters;
struct SlamMapParameters;
struct SlamOptimizerParameters;
}  // namespace odometry

namespace slam {

class DebugPublisher;
class Map;
class MapOptimizer;
class MapPointMerger;
struct KeyFrame;
struct LoopClosureStats;
struct NoiseParameters;

// Applies accepted loops to the map: optimises the chain of key frames between the key frame and
// the old key frame it was matched to on a working copy and writes the solution back when it
// passes its tests. Used on the SLAM thread only.
class LoopCloser {
 public:
  virtual ~LoopCloser() = default;

  // Closes the loop from `keyFrame` to `loopKeyFrame` (records of `map`): walks back from
  // `keyFrame` along its predecessors joined by VIO constraints to `loopKeyFrame` (or to the key
  // frame after an id gap over loopClosureMaxGap, the ids of key frames the map removed not
  // counted, or to the last one with a constraint), then solves the chain with both ends fixed.
  // Without `icpPose` the key frame also observes the old map points of `matches` (queryIdx own,
  // trainIdx old) where it observes the own ones (the matches hold for its observations only);
  // with it the key frame is held at that pose. The chain's odometry links weigh at most as their
  // own uncertainty (vioPositionWeight and vioOrientationWeight above 1 count as 1) and, where
  // they hold its orientation that firmly, its gravity terms together as one key frame's, so that
  // the loop can turn and tilt the chain. Without `icpPose`, when that solve moves or turns the
  // key frame by less than a third of the drift the chain's odometry uncertainty claims over the
  // loop, the chain is solved again with the links stiffened until that correction is a
  // three-sigma deviation of the claim (the claim never below one step's own uncertainty). The
  // solution is written back only when the solve did not fail, no free key frame's vertical axis
  // turned by more than loopClosureKeyFrameMaxGravityDirectionChangeThreshold degrees from its
  // odometry orientation, every odometry link passed its chi-square test and, with useLandmarks,
  // enough landmark groups stayed inliers; the matched map points are then merged. Every key
  // frame it corrects takes its odometry pose along by the correction's turn about the vertical
  // and shift (see yawCorrection), so that its VIO prior holds it in the corrected map. True when
  // the map was corrected; otherwise the map is unchanged. The points a corrected key frame sees
  // go along with it, except those that a key frame the closure leaves in place also sees. A chain
  // shorter than loopClosureMinPathLength is rejected, and so, with a warning, is one that ends
  // without predecessor before the loop key frame (a chain begun by a relocalisation). Updates
  // `stats`.
  virtual bool closeLoop(Map& map,
                         const KeyFrame& keyFrame,
                         const KeyFrame& loopKeyFrame,
                         const util::RigidPose* icpPose,
                         const std::vector<cv::DMatch>& matches,
                         LoopClosureStats& stats) = 0;

  // Re-optimises every key frame of the map (the pending one included), none fixed, under the
  // same tests as closeLoop, odometry poses moved along as there; true when the solution was
  // applied. With useLandmarks the landmarks
  // anchor the solution. `keyFrame` is not used. Updates `stats`.
  virtual bool closeLoopWithLandmarks(Map& map,
                                      const KeyFrame& keyFrame,
                                      LoopClosureStats& stats) = 0;

  // `merger` and the parameter parts must outlive the closer (`map` is its optimizer's);
  // `debugPublisher` may be null.
  static std::unique_ptr<LoopCloser> create(MapPointMerger& merger,
                                            const odometry::SlamMapParameters& map,
                                            const odometry::SlamLoopClosureParameters& parameters,
                                            const odometry::SlamOptimizerParameters& optimization,
                                            const odometry::SlamLandmarkParameters& landmarks,
                                            const NoiseParameters& noise,
                                            DebugPublisher* debugPublisher);
  // As create, solving with `optimizer` instead of one of its own.
  static std::unique_ptr<LoopCloser> create(MapPointMerger& merger,
                                            const odometry::SlamLoopClosureParameters& parameters,
                                            const odometry::SlamOptimizerParameters& optimization,
                                            const odometry::SlamLandmarkParameters& landmarks,
                                            DebugPublisher* debugPublisher,
                                            std::unique_ptr<MapOptimizer> optimizer);
};

}  // namespace slam

#pragma once

#include "util/rigid_pose.hpp"

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;
class Map;
class MapPointMerger;
struct KeyFrame;
struct LoopClosureStats;

// Applies accepted loops to the map: optimises the chain of key frames between the key frame and
// the old key frame it was matched to on a working copy and writes the solution back when it
// passes its tests. Used on the SLAM thread only.
class LoopCloser {
 public:
  virtual ~LoopCloser() = default;

  // Closes the loop from `keyFrame` to `loopKeyFrame` (records of `map`) with the map-point
  // `matches` (queryIdx own, trainIdx old) or, when `icpPose` is not null, that pose of the key
  // frame; true when the map was corrected (the matched map points are then merged). Updates
  // `stats`.
  virtual bool closeLoop(Map& map,
                         const KeyFrame& keyFrame,
                         const KeyFrame& loopKeyFrame,
                         const util::RigidPose* icpPose,
                         const std::vector<cv::DMatch>& matches,
                         LoopClosureStats& stats) = 0;

  // Re-optimises the whole map against its fiducial landmarks; true when the solution was
  // applied. `keyFrame` is not used. Updates `stats`.
  virtual bool closeLoopWithLandmarks(Map& map,
                                      const KeyFrame& keyFrame,
                                      LoopClosureStats& stats) = 0;

  // `merger` and `parameters` must outlive the closer; `debugPublisher` may be null.
  static std::unique_ptr<LoopCloser> create(MapPointMerger& merger,
                                            const odometry::Parameters& parameters,
                                            DebugPublisher* debugPublisher);
};

}  // namespace slam

#pragma once

#include <memory>

namespace odometry {
struct SlamLandmarkParameters;
}

namespace slam {

class LoopCloser;
class Map;
struct LoopClosureCandidate;
struct LoopClosureStats;

// Ties the map to fiducial landmarks (`useLandmarks`): anchors the map on the landmarks until the
// first landmark closure succeeds, lets the loop closer correct the map with each new key frame's
// landmark observations, and asks for the map to be rebuilt after
// `landmarkResetMapOnNConsecutiveFails` failed closures in a row. Used on the SLAM thread only.
class LandmarkMonitor {
 public:
  virtual ~LandmarkMonitor() = default;

  // Whether a landmark closure has succeeded yet; until then the map counts as lost.
  virtual bool state() const = 0;

  // Runs the landmark closure for the pending key frame of `map`: true when it succeeded. Before
  // the first success, and once the map holds `landmarkMinInliers` landmark observations, the
  // map's committed key frames first move rigidly so that the pending key frame sits where its
  // first landmark observation puts it. Key frames without landmark observations, too few
  // observations to anchor, and a map without pending key frame return false and count no
  // failure. Sets `candidate.loopKeyFrame` to null; the closure updates `stats`.
  virtual bool checkKeyFrame(Map& map,
                             LoopClosureCandidate& candidate,
                             LoopClosureStats& stats) = 0;

  // True (and the count starts again) when the map has key frames and the closures failed
  // `landmarkResetMapOnNConsecutiveFails` (not 0) times in a row.
  virtual bool shouldResetMap(const Map& map) = 0;

  // `parameters` and `loopCloser` must outlive the monitor.
  static std::unique_ptr<LandmarkMonitor> create(const odometry::SlamLandmarkParameters& parameters,
                                                 LoopCloser& loopCloser);
};

}  // namespace slam

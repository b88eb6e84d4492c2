#pragma once

#include "tracker/feature.hpp"
#include "tracker/outlier_records.hpp"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace odometry {
struct TrackerRansacParameters;
}

namespace tracker {

struct Frame;
struct FramePairIndex;

// Marks the tracks whose motion from the previous to the current frame set does not fit the
// dominant camera motion, so that the odometry never sees them. Stereo tracks of each camera pair
// are verified with a three-point absolute pose (points triangulated from the previous pair, seen
// again by the current first camera) or, given an orientation prior, the upright stereo RANSAC;
// every other track is verified per camera by a rotation-only two-point RANSAC or a five-point
// relative pose, whichever explains it better. All geometry is in normalised image coordinates,
// so the solver thresholds are squared normalised distances. Runs on its tracker's thread only.
class OutlierRejector {
 public:
  virtual ~OutlierRejector() = default;

  // `previousFeatures` and `currentFeatures` are index-aligned (entry i is one track at the two
  // moments); only the statuses of `currentFeatures` change, to RANSAC for a rejected view.
  // `previousFrames` and `currentFrames` are indexed by camera (the same list twice is fine);
  // only `first` and `second` of `cameraPairs` are read, and a pair is used only when first <
  // second. `posePrior` (may be null) is the orientation prior of the upright stereo RANSAC.
  // A camera index that addresses no frame, or a previous list shorter than the current one,
  // throws std::out_of_range. Does nothing unless `useRansac3`, `useStereoUpright2p` or
  // `useHybridRansac` is set; with `useHybridRansac` clear, every candidate that the other two
  // cannot verify (all single-camera tracks among them) is rejected.
  virtual void process(const std::vector<Feature>& previousFeatures,
                       std::vector<Feature>& currentFeatures,
                       const std::vector<Frame*>& previousFrames,
                       const std::vector<Frame*>& currentFrames,
                       const std::vector<FramePairIndex>& cameraPairs,
                       const std::array<Eigen::Matrix4d, 2>* posePrior) = 0;

  // The decision about the last candidate set of the last `process`: kind NONE when no estimator
  // succeeded. Valid until the next `process`.
  virtual const RansacResult& lastResult() const = 0;

  // `parameters` must outlive the object. The RANSAC settings and `ransacRngSeed` are read now
  // (constructing the solver kit's generators reseeds this thread's engine); the switches and the
  // selection thresholds at every `process`.
  static std::unique_ptr<OutlierRejector> create(
      const odometry::TrackerRansacParameters& parameters);
};

}  // namespace tracker

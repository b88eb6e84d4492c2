#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct SlamLandmarkParameters;
struct SlamMapParameters;
struct SlamOptimizerParameters;
}  // namespace odometry

namespace slam {

class Map;
class MapOptimizer;
struct NoiseParameters;
struct OptimizationProblem;

// Chooses which part of the map is bundle-adjusted, solves it in place through its own map
// optimizer and cleans the map afterwards: observations classified as outliers are removed, and
// so are the touched map points left with fewer than mapPointCullingMinObservationCount observers
// or seen from behind a camera or beyond triangulationMaxDist. Every observation without measured
// depth gets the distance the adjusted geometry implies.
//
// Runs take the map (changed in place) and return 0 when the solve improved the cost, 1 when it
// did not or the run did nothing (too few key frames or points), 2 when the solve failed (then
// nothing is removed). Used by the thread of the synchronous SLAM step only.
class BundleAdjuster {
 public:
  // What the last run did, for logs and statistics.
  struct RunRecord {
    const char* label = "";  // "local BA", "global BA", "VIO BA" or "loop closure BA post"
    int result = 1;
    int removedPointCount = 0;
    int outlierObservationCount = 0;
  };

  virtual ~BundleAdjuster() = default;

  // The localBAProblemSize newest key frames with the points they see, up to
  // localBAMaxFixedKeyFrames older ones held constant, and held constant too every other key frame
  // that sees one of those points; the cameras constant. Does nothing without localBAEnabled; a
  // global adjustment when localBAIsGlobalBA is set or the map has no more key frames than the
  // window.
  virtual int localBundleAdjustment(Map& map) = 0;
  // Every key frame but those listed (held constant, which must be key frames of the map), with
  // their points; the cameras constant. Points that were not variables are not re-placed.
  virtual int vioBundleAdjustment(Map& map, const std::vector<std::int32_t>& fixedKeyFrameIds) = 0;
  // Every key frame and every point seen by at least minBAObservations key frames. The oldest key
  // frame is held constant unless disableGaugeFix was called or the map has landmarks; cameras
  // are constant below minBAKeyFramesForCameraOptimization key frames.
  virtual int globalBundleAdjustment(Map& map) = 0;
  // The key frames newer than `loopKeyFrameId` and the points of those and of the loop key frame,
  // which is held constant; the cameras constant. Every key frame when the id is not in the map.
  virtual int loopClosureBundleAdjustment(Map& map, std::int32_t loopKeyFrameId) = 0;
  // From now on the global adjustment holds no key frame constant.
  virtual void disableGaugeFix() = 0;

  // Whether the last problem built selected the map point or key frame (also when a gate stopped
  // that run before solving), and whether the last solved problem held it constant.
  virtual bool hasPoint(std::int32_t id) const = 0;
  virtual bool isPointFixed(std::int32_t id) const = 0;
  virtual bool hasKeyFrame(std::int32_t id) const = 0;
  virtual bool isKeyFrameFixed(std::int32_t id) const = 0;

  virtual void emptyHook() = 0;
  virtual MapOptimizer& mapOptimizer() = 0;
  // The global problem without solving it; the previous problem when the map is too small.
  virtual const OptimizationProblem& buildGlobalProblem(Map& map) = 0;

  virtual const RunRecord& lastRun() const = 0;

  // The parameter parts must outlive the scheduler; `triangulationMaxDist` is the odometry's key.
  static std::unique_ptr<BundleAdjuster> create(
      const odometry::SlamMapParameters& parameters,
      const odometry::SlamOptimizerParameters& optimization,
      const odometry::SlamLandmarkParameters& landmarks,
      double triangulationMaxDist,
      const NoiseParameters& noise);
  // As create, solving through `optimizer` instead of one of its own.
  static std::unique_ptr<BundleAdjuster> create(
      const odometry::SlamMapParameters& parameters,
      const odometry::SlamOptimizerParameters& optimization,
      double triangulationMaxDist,
      std::unique_ptr<MapOptimizer> optimizer);
};

}  // namespace slam

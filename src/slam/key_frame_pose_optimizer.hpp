#pragma once

#include <cstdint>
#include <memory>

namespace cv {
class Mat;
}

namespace odometry {
struct SlamLandmarkParameters;
struct SlamMapParameters;
struct SlamOptimizerParameters;
}  // namespace odometry

namespace slam {

class Map;
class MapOptimizer;
struct KeyFrame;
struct NoiseParameters;

// Corrects the map pose of the key frame under construction before it is committed: solves a
// small problem around it (its predecessor and, unless pose-only, the well-observed map points it
// sees, all held constant) on a private copy of those variables and copies the solved pose back.
// With absolute pose priors in use and one on the key frame it solves every key frame instead.
// Used on the SLAM thread only.
class KeyFramePoseOptimizer {
 public:
  virtual ~KeyFramePoseOptimizer() = default;

  // Corrects `keyFrame`, the pending key frame of `map`. `poseOnly` (after a lidar refinement of
  // its VIO constraint): the predecessor alone ties it, without its VIO prior. Otherwise the map
  // points it observes that have descriptors and 2 or more observers take part, and each
  // observation the solution marks an outlier is removed from `map` whatever the outcome. False,
  // the pose unchanged, when the solve fails, or (with `useMapPoints`) with fewer than
  // `minPoseOptimizationMapPoints` usable map points or `minPoseOptimizationMapPointInliers`
  // inliers. True when the key frame's pose (or, solving every key frame, the map) was updated.
  virtual bool optimize(Map& map, KeyFrame& keyFrame, bool poseOnly) = 0;

  // A copy of `image`.
  virtual cv::Mat debugImage(const Map& map, const cv::Mat& image, const KeyFrame& keyFrame) = 0;

  // Always false: no map point is singled out as used.
  virtual bool isUsedMapPoint(std::int32_t mapPointId) const = 0;
  // Whether the last map-point optimisation marked an observation of this map point an outlier.
  virtual bool isOutlierMapPoint(std::int32_t mapPointId) const = 0;

  // The parameter parts must outlive the optimizer.
  static std::unique_ptr<KeyFramePoseOptimizer> create(
      const odometry::SlamMapParameters& parameters,
      const odometry::SlamOptimizerParameters& optimization,
      const odometry::SlamLandmarkParameters& landmarks,
      const NoiseParameters& noise);
  // As create, solving through `optimizer` instead of one of its own.
  static std::unique_ptr<KeyFramePoseOptimizer> create(
      const odometry::SlamMapParameters& parameters,
      const odometry::SlamOptimizerParameters& optimization,
      std::unique_ptr<MapOptimizer> optimizer);
};

}  // namespace slam

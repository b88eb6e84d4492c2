#pragma once

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace odometry {
struct SlamMapParameters;
}

namespace slam {

class Map;
struct KeyFrame;

// Fuses map points found to be the same physical point: the observations of the one that goes
// move to the one that stays. Used on the SLAM thread by one caller at a time (the pipeline after
// a relocalization, and the loop closer).
class MapPointMerger {
 public:
  // (removed map-point id, kept map-point id).
  using IdPairs = std::vector<std::pair<std::int32_t, std::int32_t>>;

  // For each pair in order, every key frame observing the removed map point that does not observe
  // the kept one yet gets an observation of the kept one, a copy of its observation of the removed
  // one; key frames observing both keep theirs. Then every removed map point goes, with its
  // observations and descriptors. The kept points' positions and descriptors stay. A removed id
  // named in several pairs gives its observations to each kept point; a pair naming one map point
  // twice changes nothing. `keyFrame` is not used.
  // Throws std::out_of_range when a removed map point has no observer set or a kept one does not
  // exist.
  virtual void merge(Map& map, const KeyFrame& keyFrame, const IdPairs& pairs) = 0;
  // The same with a match list: queryIdx names the map point that goes, trainIdx the one that
  // stays.
  virtual void merge(Map& map,
                     const KeyFrame& keyFrame,
                     const std::vector<cv::DMatch>& matches) = 0;

  virtual ~MapPointMerger() = default;

  static std::unique_ptr<MapPointMerger> create(const odometry::SlamMapParameters& parameters);
};

}  // namespace slam

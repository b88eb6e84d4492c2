#pragma once

#include <memory>

namespace odometry {
struct SlamMapParameters;
}

namespace slam {

class Map;
struct KeyFrame;

// Removes map points that did not earn their place and keeps the map within `maxMapSize` key
// frames. Points without descriptors (odometry-track points) go as soon as their key frame is
// their only observer; points with descriptors (feature points) get `mapPointCullingAgeKeyframes`
// further key frames to collect `mapPointCullingMinObservationCount` observers. Used on the SLAM
// thread by one caller at a time.
class MapPointCulling {
 public:
  virtual ~MapPointCulling() = default;

  // Removes the map points `keyFrame` observes that only it observes and that have no
  // descriptors.
  virtual void removeWeakMapPoints(Map& map, const KeyFrame& keyFrame) = 0;

  // Removes the map points with descriptors but fewer than `mapPointCullingMinObservationCount`
  // observers from the key frame `mapPointCullingAgeKeyframes` older than the newest; then, with
  // more than `maxMapSize` (not 0) key frames, removes the oldest key frame and returns true.
  // Returns false at once, without the size check, while the map holds no key frame that old.
  virtual bool cull(Map& map) = 0;

  // `parameters` must outlive the culling. A negative `mapPointCullingAgeKeyframes` throws
  // std::runtime_error naming the key.
  static std::unique_ptr<MapPointCulling> create(const odometry::SlamMapParameters& parameters);
};

// Turns the map about its newest key frame's position so that the newest key frame's map
// orientation becomes its odometry orientation: every committed key frame's `pose` and every
// committed map point move by that rigid turn (relative poses and distances stay); `vioPose`, the
// pending key frame, pending map points and landmarks stay. False, changing nothing, when the map
// has no committed key frame.
bool rotateMapToOdometry(Map& map);

}  // namespace slam

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace slam {

class Map;
struct KeyFrame;

// Neighbourhood questions about a map: the key frames that share map points with a key frame
// (its covisible key frames), the map points those key frames see (its local map), the key
// frames after it, and the key frame whose point cloud lies nearest to its own. Holds no map,
// only scratch containers reused by the walks, so an instance serves one caller at a time and
// each component makes its own. The callbacks run inside the walk; they may read the map but
// must not change the key frame's observation list or any observer set.
class MapSearch {
 public:
  using KeyFrameCallback = std::function<void(std::int32_t keyFrameId)>;
  using MapPointCallback = std::function<void(std::int32_t mapPointId)>;

  virtual ~MapSearch() = default;

  // Calls back, in ascending id order, every other key frame (committed or pending) that shares
  // at least `minSharedMapPoints` map points with `keyFrame`. A map point listed twice by
  // `keyFrame` counts twice. Throws std::out_of_range when the key frame has no observation list
  // or a listed map point no observer set.
  virtual void forEachCovisibleKeyFrame(const Map& map,
                                        const KeyFrame& keyFrame,
                                        const KeyFrameCallback& callback,
                                        std::int32_t minSharedMapPoints) = 0;

  // Calls back once each map point observed by the committed key frames that share at least
  // `minSharedMapPoints` map points with `keyFrame`: key frames by ascending id, each one's map
  // points in its list order. Without `includeOwnMapPoints` the map points `keyFrame` observes
  // are left out. Throws as forEachCovisibleKeyFrame.
  virtual void forEachLocalMapPoint(const Map& map,
                                    const KeyFrame& keyFrame,
                                    const MapPointCallback& callback,
                                    bool includeOwnMapPoints,
                                    std::int32_t minSharedMapPoints) = 0;

  // Returns when the map's records and side tables agree; a broken rule stops the process (it is
  // a bug of whoever changed the map). Checks every committed key frame (its id, its observations
  // and local map naming existing map points, its predecessor being the committed key frame just
  // before it, not younger, and only the first key frame having none), the pending key frame (its
  // observations, and its predecessor being the newest committed key frame unless none is
  // committed), and every committed map point (its id, and each observer listing it exactly
  // once).
  virtual void checkConsistency(const Map& map) = 0;

  // Up to `maxCount` committed key frames with an id above `keyFrame`'s, by ascending id.
  virtual std::vector<const KeyFrame*> keyFramesAfter(const Map& map,
                                                      const KeyFrame& keyFrame,
                                                      std::size_t maxCount) const = 0;

  // Of the key frames `candidateIds` names (the pending one included) other than `keyFrame`, the
  // one with a point cloud whose centre, in map coordinates, lies nearest to `keyFrame`'s cloud
  // centre and strictly within `maxDistance` metres (squared distances compared in single
  // precision; ties keep the earlier candidate). Null when there is none, when `maxDistance` is
  // negative, when the list is empty or when `keyFrame` has no point cloud. Throws
  // std::out_of_range for an id the map does not hold.
  virtual const KeyFrame* nearestByPointCloudCenter(const Map& map,
                                                    const std::vector<std::int32_t>& candidateIds,
                                                    const KeyFrame& keyFrame,
                                                    float maxDistance) const = 0;

  static std::unique_ptr<MapSearch> create();
};

}  // namespace slam

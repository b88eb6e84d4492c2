/*
 * Thins out weakly observed map points, caps the number of key frames, and can turn the whole map
 * to match the odometry's orientation. Both point removals gather ids from one key frame's
 * observation list into a shared scratch set, then pass it to the map as one batch. The turn is
 * independent of that state and rewrites poses and positions in place.
 */
#include "slam/map_point_culling.hpp"

#include "codegen/slam_map_parameters.hpp"
#include "slam/map.hpp"
#include "util/text.hpp"

#include <Eigen/LU>

#include <cstdint>
#include <iterator>
#include <stdexcept>

namespace slam {

namespace {

class MapPointCullingImpl final : public MapPointCulling {
 public:
  explicit MapPointCullingImpl(const odometry::SlamMapParameters& parameters)
      : parameters_(parameters) {
    // In cull a negative age would become a huge size_t, so its first check would return before
    // any culling or size limit.
    if (parameters.mapPointCullingAgeKeyframes < 0) {
      throw std::runtime_error(util::format("mapPointCullingAgeKeyframes must be 0 or more, got %d",
                                            parameters.mapPointCullingAgeKeyframes));
    }
  }

  void removeWeakMapPoints(Map& map, const KeyFrame& keyFrame) override {
    removalSet_.clear();
    for (const std::int32_t id : map.observedMapPointIds(keyFrame.id)) {
      if (map.observerCount(id) <= 1 && !map.hasDescriptors(id)) removalSet_.insert(id);
    }
    map.removeMapPoints(removalSet_, true);
  }

  bool cull(Map& map) override {
    const std::int32_t age = parameters_.mapPointCullingAgeKeyframes;
    // With age 3, four key frames are needed: three steps back from the newest then land on the
    // oldest.
    if (map.keyFrameCount() <= static_cast<std::size_t>(age)) return false;
    auto examined = map.keyFramesReversed().begin();
    std::advance(examined, age);

    removalSet_.clear();
    for (const std::int32_t id : map.observedMapPointIds(examined->first)) {
      if (static_cast<std::int64_t>(map.observerCount(id)) <
              parameters_.mapPointCullingMinObservationCount &&
          map.hasDescriptors(id)) {
        removalSet_.insert(id);
      }
    }
    map.removeMapPoints(removalSet_, true);

    const std::uint32_t maxMapSize = parameters_.maxMapSize;
    if (maxMapSize == 0 || map.keyFrameCount() <= maxMapSize) return false;
    // One key frame goes per call, so 12 key frames with a limit of 10 take two calls.
    map.removeKeyFrame(map.keyFrames().begin()->first, false);
    return true;
  }

 private:
  const odometry::SlamMapParameters& parameters_;
  IdSet removalSet_;
};

}  // namespace

std::unique_ptr<MapPointCulling> MapPointCulling::create(
    const odometry::SlamMapParameters& parameters) {
  return std::make_unique<MapPointCullingImpl>(parameters);
}

bool rotateMapToOdometry(Map& map) {
  if (map.keyFrameCount() == 0) return false;
  const KeyFrame& newest = map.keyFramesReversed().begin()->second;
  const Eigen::Matrix3d turn =
      newest.vioPose.rotationMatrix() * newest.pose.rotationMatrix().inverse();
  // About the newest key frame, which the outputs follow: turning about an older one would move
  // it, and the outputs with it, by the turn times the distance walked since.
  const Eigen::Vector3d pivot = newest.pose.position;
  // G(x) = Q (x - c) + c.
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.topLeftCorner<3, 3>() = turn;
  // Keeps the pivot fixed: for a quarter turn about z and pivot (1,0,0), the translation is
  // (1,-1,0), and (0,1,0) plus that is the pivot again.
  matrix.topRightCorner<3, 1>() = pivot - turn * pivot;
  const util::RigidPose rotation = util::RigidPose::fromMatrix(matrix);

  // This overwrites the pose `newest` refers to, so the turn and pivot must be computed
  // beforehand.
  for (auto& [id, keyFrame] : map.keyFrames()) keyFrame.pose = rotation * keyFrame.pose;
  for (auto& [id, mapPoint] : map.mapPoints()) {
    mapPoint.position = rotation.orientation * mapPoint.position + rotation.position;
  }
  return true;
}

}  // namespace slam

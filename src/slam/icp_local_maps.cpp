/*
 * Builds merged clouds by walking outwards from one key frame and chaining VIO constraints into a
 * running transform, so that each neighbour's cloud lands in that key frame's frame. Both public
 * functions start from the key frame's own cloud, let appendPredecessors add the older side, and
 * end in finish, which thins the result and moves it by the pose. localMap also adds the younger
 * side, with inverted constraints.
 */
#include "slam/icp_local_maps.hpp"

#include "slam/icp_registration.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"

namespace slam {

namespace {

using registration::DataPoints;

void appendCloud(IcpRegistration& icp,
                 const KeyFrame& keyFrame,
                 const util::RigidPose& pose,
                 DataPoints& merged) {
  const DataPoints cloud = icp.keyFrameCloud(keyFrame, pose);
  if (cloud.size() > 0) merged.append(cloud);
}

// Adds up to `count` predecessors of `keyFrame`, each placed in keyFrame's frame.
void appendPredecessors(
    IcpRegistration& icp, const KeyFrame& keyFrame, int count, const Map& map, DataPoints& merged) {
  const KeyFrame* later = &keyFrame;
  const KeyFrame* earlier = keyFrame.previous;
  util::RigidPose fromEarlier = util::RigidPose::identity();  // earlier's frame to keyFrame's
  for (int i = 0; i < count && earlier != nullptr; ++i) {
    const VioConstraint* constraint = map.findVioConstraint(earlier->id, later->id);
    if (constraint == nullptr) return;
    // The constraint maps the earlier frame to the later one, so it multiplies on the right: with
    // offsets of 2 m and 3 m along one axis and no rotation, the second predecessor lands 5 m
    // away.
    fromEarlier = fromEarlier * constraint->relativePose;
    appendCloud(icp, *earlier, fromEarlier, merged);
    later = earlier;
    earlier = earlier->previous;
  }
}

DataPoints finish(IcpRegistration& icp, DataPoints merged, int count, const util::RigidPose& pose) {
  // Thinning comes before the move, so the voxel grid lies in the key frame's own frame whatever
  // `pose` is.
  if (count > 1) icp.downsample(merged);
  icp.applyTransformation(merged, pose);
  return merged;
}

}  // namespace

DataPoints precedingLocalMap(IcpRegistration& icp,
                             const KeyFrame& keyFrame,
                             const util::RigidPose& pose,
                             int count,
                             const Map& map) {
  DataPoints merged = icp.keyFrameCloud(keyFrame, util::RigidPose::identity());
  if (count > 1) appendPredecessors(icp, keyFrame, count - 1, map, merged);
  return finish(icp, std::move(merged), count, pose);
}

DataPoints localMap(IcpRegistration& icp,
                    const MapSearch& search,
                    const KeyFrame& keyFrame,
                    const util::RigidPose& pose,
                    const Map& map,
                    int count) {
  DataPoints merged = icp.keyFrameCloud(keyFrame, util::RigidPose::identity());
  if (count > 1) {
    // A `count` of 5 gives 3 per side, so up to 7 clouds with the key frame's own.
    const int half = (count + 1) / 2;
    appendPredecessors(icp, keyFrame, half, map, merged);
    util::RigidPose fromFollowing = util::RigidPose::identity();  // following to keyFrame's frame
    for (const KeyFrame* following :
         search.keyFramesAfter(map, keyFrame, static_cast<std::size_t>(half))) {
      const VioConstraint* constraint =
          following->previous == nullptr
              ? nullptr
              : map.findVioConstraint(following->previous->id, following->id);
      // Without this link the later key frames cannot be placed either, so the walk stops instead
      // of skipping one.
      if (constraint == nullptr) break;
      fromFollowing = fromFollowing * constraint->relativePose.inverse();
      appendCloud(icp, *following, fromFollowing, merged);
    }
  }
  return finish(icp, std::move(merged), count, pose);
}

}  // namespace slam

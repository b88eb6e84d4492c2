#pragma once

#include "slam/registration/data_points.hpp"
#include "util/rigid_pose.hpp"

namespace slam {

class IcpRegistration;
class Map;
class MapSearch;
struct KeyFrame;

// Local maps for ICP: a key frame's prepared cloud merged with the clouds of its neighbours along
// the key-frame chain, each placed in the key frame's frame by chaining the relative poses of the
// map's VIO constraints. A walk ends quietly at a missing constraint or the end of the chain.
// With `count` above 1 the merged cloud is downsampled once more. The result is moved by `pose`
// (the key frame's frame to the frame wanted, usually the map's).

// The key frame and up to `count` - 1 of its predecessors.
registration::DataPoints precedingLocalMap(IcpRegistration& icp,
                                           const KeyFrame& keyFrame,
                                           const util::RigidPose& pose,
                                           int count,
                                           const Map& map);

// The key frame, up to ceil(`count` / 2) predecessors and as many of the committed key frames
// that follow it.
registration::DataPoints localMap(IcpRegistration& icp,
                                  const MapSearch& search,
                                  const KeyFrame& keyFrame,
                                  const util::RigidPose& pose,
                                  const Map& map,
                                  int count);

}  // namespace slam

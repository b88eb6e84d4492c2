#pragma once

#include "slam/types.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Geometry>

#include <cstdint>
#include <memory>

namespace slam {
class Map;
}

namespace tracker {
struct PointCloud;
}

namespace support {

// The inside of the simulator's room, world coordinates (z up).
Eigen::AlignedBox3d simulatorRoom();

// Camera to world for a camera at `position` (z forward, x right, y down) looking level along
// `yawRad` (from world x towards y), then pitched down by `pitchDownRad`.
util::RigidPose lookingPose(const Eigen::Vector3d& position, double yawRad, double pitchDownRad);

// Adds committed key frame `id` at map pose `pose` with `cloud`; with a `previousId` above 0 it
// follows that key frame and gets the VIO constraint `laterFromEarlier` with a small uncertainty.
slam::KeyFrame& addCloudKeyFrame(slam::Map& map,
                                 std::int32_t id,
                                 double time,
                                 const util::RigidPose& pose,
                                 std::shared_ptr<const tracker::PointCloud> cloud,
                                 std::int32_t previousId = 0,
                                 const util::RigidPose& laterFromEarlier = util::RigidPose());

// `pose` turned by `yawDeg` about world z and moved by `offset` (world).
util::RigidPose perturbed(const util::RigidPose& pose,
                          double yawDeg,
                          const Eigen::Vector3d& offset);

// Position error (metres) and rotation angle (degrees) between two poses.
double positionError(const util::RigidPose& a, const util::RigidPose& b);
double angleErrorDeg(const util::RigidPose& a, const util::RigidPose& b);

}  // namespace support

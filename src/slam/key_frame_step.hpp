#pragma once

#include "util/rigid_pose.hpp"

namespace slam {

// How a key frame follows the one made before it. The pose must outlive the record.
struct KeyFrameStep {
  bool linked;  // the key frame continues the previous one
  // Maps the camera coordinates of the previous call's frame set into this one's (identity when
  // there was none), also when not `linked`.
  const util::RigidPose& relativePose;
};

}  // namespace slam

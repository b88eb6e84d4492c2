#pragma once

#include "util/rigid_pose.hpp"

#include <Eigen/Core>

#include <vector>

namespace slam {

// What a geometric check of putative loop matches found.
struct LoopClosureVerification {
  // A verified match as drawn for debugging (filled only with a debug publisher).
  struct DebugMatch {
    Eigen::Vector3f oldPosition = Eigen::Vector3f::Zero();
    Eigen::Vector3f ownPosition = Eigen::Vector3f::Zero();
    // The old map point moved into the current map frame by the estimate.
    Eigen::Vector3f mappedOldPosition = Eigen::Vector3f::Zero();
    bool inlier = false;
  };

  // Maps the old map points' coordinates into the current camera's; valid only after a
  // successful check.
  util::RigidPose pose;
  // One of the two final refinements (perspective-n-point, 3-D alignment) succeeded.
  bool success = false;
  std::vector<DebugMatch> debugMatches;
  // Debug copies; identity without a debug publisher.
  Eigen::Matrix4f inverseTransform = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f ransacCameraToWorld = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f alignmentCameraToWorld = Eigen::Matrix4f::Identity();
  bool pnpRefined = false;
  bool alignmentRefined = false;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace slam

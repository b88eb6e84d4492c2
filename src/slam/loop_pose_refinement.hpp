#pragma once

#include "tracker/absolute_pose_estimator.hpp"
#include "util/rigid_pose.hpp"

#include <cstdint>
#include <vector>

namespace slam {

// Refines a camera pose found from a minimal sample and an algebraic fit on the inliers of a loop
// match: iteratively reweighted Gauss-Newton over each inlier's ray (normalised image error) and,
// where the camera also measured the point, its distance from the camera (the error over the
// distance squared, as a stereo distance's uncertainty grows), each under a Huber weight at a
// scale re-estimated from the residuals' median. The algebraic fit weighs no residual by its
// noise and follows the few biased matches within the RANSAC's threshold; this is the pose the
// data support. `cameraFromWorld` maps the world points into the camera and is replaced by the
// refinement; `cameraPoints[i]` is correspondence i measured in the camera frame. Leaves the pose
// as it was with fewer than three usable inliers or a singular system.
void refineLoopPose(const std::vector<theia::FeatureCorrespondence2D3D>& correspondences,
                    const std::vector<Eigen::Vector3d>& cameraPoints,
                    const std::vector<std::int32_t>& inliers,
                    util::RigidPose& cameraFromWorld);

}  // namespace slam

#pragma once

#include "tracker/absolute_pose_estimator.hpp"
#include "tracker/tracker_settings.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace tracker {

// The pose of one camera from 2-D/3-D correspondences whose 3-D points are also known in the
// camera frame (for example triangulated from a stereo pair): three-point RANSAC separates the
// inliers, then the pose is refined over all inliers by DLS PnP (the solution whose camera centre
// is nearest a prior) or, failing that, by a rigid alignment of the inliers' world points onto
// their camera-frame points. Not thread-safe; the random draws come from the solver kit's engine
// of the calling thread, which `create` reseeds on the creating thread.
class AbsolutePoseRansac {
 public:
  // The caller's output record, reused from call to call.
  struct Result {
    // Maps world points into the camera frame: [R t; 0 0 0 1].
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    // Indices of the RANSAC inliers in the correspondence list, ascending.
    std::vector<std::int32_t> inliers;
    bool usedPnp = false;
    bool usedWahba = false;
    // Inverses of the RANSAC pose and of the alignment pose, for diagnostics.
    Eigen::Matrix4f ransacCameraToWorld = Eigen::Matrix4f::Identity();
    Eigen::Matrix4f wahbaCameraToWorld = Eigen::Matrix4f::Identity();
  };

  virtual ~AbsolutePoseRansac() = default;

  // `correspondences` hold normalised image points and world points; `cameraPoints[i]` is the
  // point of correspondence i in the camera frame (same order and count, std::out_of_range
  // otherwise). `priorWorldToCamera` picks among the DLS solutions. `useProsac` (data ordered best
  // first) applies only to the call that builds the estimator; later calls keep that sampler.
  //
  // Returns true when `result` holds an accepted pose. Returns false with `result` untouched when
  // there are fewer correspondences than the minimum inliers; otherwise `result` is reset first
  // (identity poses, no inliers, no flags) and false means: fewer than three correspondences, no
  // sample gave a pose, fewer RANSAC inliers than the minimum, no DLS solution in front of the
  // camera while the alignment is off, or too few points left for the alignment. `result` then
  // keeps what was found before the failure (the inliers, the RANSAC pose).
  //
  // Reads `findPoseUsePnp` and `findPoseUseWahba` at every call.
  virtual bool estimate(const std::vector<theia::FeatureCorrespondence2D3D>& correspondences,
                        const std::vector<Eigen::Vector3d>& cameraPoints,
                        const Eigen::Matrix4d& priorWorldToCamera,
                        Result* result,
                        bool useProsac) = 0;

  // `parameters` must outlive the object; its `ransac3…` keys, `ransacMinInlierFraction` (or 0.01
  // with `lowInlierFraction`, for data with very few inliers) and `ransacRngSeed` are read now.
  static std::unique_ptr<AbsolutePoseRansac> create(const TrackerSettings& parameters,
                                                    unsigned minInliers,
                                                    bool lowInlierFraction);
};

}  // namespace tracker

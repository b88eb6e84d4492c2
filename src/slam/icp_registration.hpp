#pragma once

#include "slam/registration/data_points.hpp"
#include "util/rigid_pose.hpp"

#include <memory>

namespace odometry {
struct SlamIcpParameters;
struct SlamMapParameters;
}  // namespace odometry

namespace tracker {
struct PointCloud;
}

namespace slam {

struct KeyFrame;

// The point-cloud side of key-frame registration: prepares key-frame clouds for ICP (normals,
// downsampling) and caches them by key-frame id, moves clouds by poses, and runs the configured
// ICP chain between two clouds with its acceptance tests. Everything is single precision. One
// instance per owner, used by one thread at a time (the SLAM thread, or whoever runs multiway
// registration); no lock.
class IcpRegistration {
 public:
  virtual ~IcpRegistration() = default;

  // The key frame's point cloud prepared for registration, in its own frame. A configuration that
  // needs normals without estimating them ends the process when the cloud lacks one per point
  // (the session's configuration is broken).
  virtual registration::DataPoints preparePointCloud(const tracker::PointCloud& cloud) = 0;

  // The key frame's prepared cloud (cached under its id with `icpUsePointCloudCache`; an entry is
  // never refreshed) moved by `pose`; empty without a point cloud or when the pose cannot move it.
  virtual registration::DataPoints keyFrameCloud(const KeyFrame& keyFrame,
                                                 const util::RigidPose& pose) = 0;

  // Moves `cloud` by `pose` (a not quite orthonormal rotation is projected onto a rotation, with a
  // warning). False, with a warning and `cloud` unchanged, when the pose cannot be applied.
  virtual bool applyTransformation(registration::DataPoints& cloud,
                                   const util::RigidPose& pose) = 0;

  // Octree downsampling of a merged cloud, when `icpVoxelSize` is at least 0.001.
  virtual void downsample(registration::DataPoints& cloud) = 0;

  // Registers `reading` onto `reference` (both in one frame, such as the map's) and writes the
  // correction that moves the reading onto the reference to `correction`. True only when both
  // clouds hold `icpMinPoints` points, the chain converges, the aligned clouds overlap by at least
  // `minOverlapRatio` and the translation is constrained in every direction (smallest over largest
  // eigenvalue of its covariance finite and at least `minCovarianceRatio`). 4 DoF (yaw and
  // translation) needs the point-to-plane minimiser; otherwise a warning and 6 DoF. `label` names
  // the caller in warnings.
  virtual bool run(const registration::DataPoints& reference,
                   const registration::DataPoints& reading,
                   util::RigidPose& correction,
                   bool force4Dof,
                   const char* label,
                   float minOverlapRatio,
                   float minCovarianceRatio) = 0;

  // Assembles the chain from the `icp…` keys; std::runtime_error naming the key when a value is
  // refused. `parameters` and `map` (its `maxMapSize` bounds the cloud cache) must outlive the
  // object.
  static std::unique_ptr<IcpRegistration> create(const odometry::SlamIcpParameters& parameters,
                                                 const odometry::SlamMapParameters& map);
};

// The acceptance of a converged registration: both ratios finite and at least their minimums
// (equal passes). A NaN ratio (an unconstrained or failed covariance) never passes.
bool registrationAccepted(float overlapRatio,
                          float minOverlapRatio,
                          float covarianceRatio,
                          float minCovarianceRatio);

}  // namespace slam

#pragma once

#include "slam/types.hpp"
#include "tracker/binary_descriptor.hpp"
#include "tracker/feature.hpp"
#include "tracker/point_cloud.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace tracker {
struct FrameSet;
}

namespace slam {

// One key-frame candidate of the odometry. It crosses between the odometry and the SLAM worker as
// `Slam::Input`.
//
// Transforms are 4x4 double matrices, column-major. A world-to-camera transform maps world
// coordinates to those of the frame set's primary camera (the first frame to track); the world is
// the odometry world. Frame numbers are the odometry's, times seconds of the filter's clock.
struct SlamInput {
  // A pose of the odometry's camera trail with its uncertainty given the next older pose.
  struct TrailPose {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // world to camera (odometry world)
    // s I, s the Frobenius norm of the quaternion block of the conditional covariance.
    Eigen::Matrix3d orientationUncertainty = Eigen::Matrix3d::Zero();
    // The position block of the conditional covariance.
    Eigen::Matrix3d positionUncertainty = Eigen::Matrix3d::Zero();
    double time = 0.0;
    std::int32_t frameNumber = 0;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  std::shared_ptr<const tracker::FrameSet> frameSet;
  // The candidate's tracks in the frame stage's order. Each feature's `depth` holds the distance
  // in metres from the seeing camera's centre to the track's odometry landmark, -1 when the
  // filter has none.
  std::vector<tracker::Feature> tracks;
  // One record per track, in the order of `tracks`; at most one of the two lists is filled,
  // chosen by the frame set's descriptor kind.
  std::vector<tracker::FeatureDescriptors32> descriptors32;
  std::vector<tracker::FeatureDescriptors64> descriptors64;
  // The candidate and the older poses still in the filter's trail, newest first; the oldest has
  // zero uncertainty. Never empty when the input reaches SLAM.
  std::vector<TrailPose, Eigen::aligned_allocator<TrailPose>> poseTrail;
  // From the oldest buffered lidar scan not older than the candidate; empty when none.
  tracker::PointCloud lidarCloud;
  // Absent unless an external pose or a GNSS fix was available at the candidate's time.
  AbsolutePosePrior absolutePosePrior;
  // The odometry has set its pose from an external pose at least once: the map's gauge is
  // given from outside, so global bundle adjustment holds no key frame fixed.
  bool externalPosesActive = false;
  std::int32_t frameNumber = 0;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace slam

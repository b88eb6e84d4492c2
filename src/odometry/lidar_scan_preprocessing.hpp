#pragma once

#include <Eigen/Core>

#include <vector>

namespace tracker {
struct PointCloud;
}

namespace util {
struct LidarSample;
}

namespace odometry {

class StateView;
struct OdometryFusionParameters;
struct ParameterHeader;
struct TrackerDepthParameters;

// One kept point of a scan while it is preprocessed.
struct LidarPoint {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();  // metres, lidar frame
  double time = 0.0;                                   // capture time, seconds
  float intensity = 0.0f;
  Eigen::Vector3f normal =
      Eigen::Vector3f::Zero();  // unit, facing the sensor; zero without normals
};

// Refuses lidar keys the preprocessing cannot run with: `lidarWedge` must be empty, the default
// single 0 (no wedge) or exactly three entries (start and end azimuth in degrees, radius in
// metres), and `lidarStride` must be at least 1. Throws std::runtime_error naming the key, the
// value and what is accepted.
void checkLidarParameters(const OdometryFusionParameters& parameters);

// Turns one raw scan into a point cloud in the frame `worldToTarget` maps the filter's world
// into. Keeps every `lidarStride`-th column of the scan grid (32 rings × 2000 columns for the
// Hesai PandarXT-32, kind 2; one ring of all points otherwise), drops invalid points, points
// outside (`stereoPointCloudMinDepth`, `stereoPointCloudMaxDepth`) and points inside the masked
// `lidarWedge`, optionally estimates a normal from the grid neighbours (dropping points with too
// few), and moves each point from the lidar frame at its capture time into the target frame by
// interpolating the device pose along `view`'s trail (one transform per 0.5 ms of capture time),
// with the scan's lidar calibration from `header`.
// Points before the oldest trail pose are skipped; the first point after the current pose ends the
// scan with a warning, keeping the points before it. `out` is cleared first; its centre is the
// origin. `work` is scratch space reused between calls.
//
// Fatal: normals for a lidar other than kind 2, or a kind without an `imuToLidar` calibration.
// Throws what checkLidarParameters throws.
void preprocessLidarScan(const util::LidarSample& scan,
                         const Eigen::Matrix4d& worldToTarget,
                         tracker::PointCloud& out,
                         const StateView& view,
                         const OdometryFusionParameters& odometry,
                         const TrackerDepthParameters& tracker,
                         const ParameterHeader& header,
                         std::vector<LidarPoint>& work);

// The surface normal at `point` (lidar frame, the sensor at the origin) from `neighbours`, which
// starts with the point itself: the direction of least spread, unit length, facing the sensor.
// False with fewer than 5 points.
bool estimatePointNormal(const Eigen::Vector3f& point,
                         const std::vector<Eigen::Vector3f>& neighbours,
                         Eigen::Vector3f& normal);

}  // namespace odometry

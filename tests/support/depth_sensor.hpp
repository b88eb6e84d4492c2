#pragma once

#include "tracker/point_cloud.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Geometry>

#include <cstdint>

namespace support {

// A depth camera inside an axis-aligned box (a room, or with far walls a corridor or a floor):
// a pinhole grid of rays, looking along its z axis with x right and y down.
struct DepthSensorSettings {
  int width = 100;  // rays across
  int height = 100;
  double horizontalFovDeg = 90.0;
  double verticalFovDeg = 70.0;
  double maxRange = 8.0;  // metres; farther hits are not returned
  double noise = 0.005;   // metres, standard deviation on each coordinate
  std::uint64_t seed = 1;
};

// What the sensor at `worldFromCamera` sees of the inside of `box`: points in the camera frame
// with isotropic Gaussian noise, their exact surface normals (facing the camera), and the centre.
tracker::PointCloud castDepthCloud(const Eigen::AlignedBox3d& box,
                                   const util::RigidPose& worldFromCamera,
                                   const DepthSensorSettings& settings = DepthSensorSettings());

}  // namespace support

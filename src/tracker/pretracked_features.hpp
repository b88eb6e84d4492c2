#pragma once

#include <Eigen/Core>

#include <vector>

namespace tracker {

struct Feature;

// One moment's features that a device or the application tracked already, for
// `PretrackedImageFactory`. The referenced objects must outlive the record.
struct PretrackedFeatures {
  int width;  // pixels of the first camera's image
  int height;
  const std::vector<Feature>& features;
  // IMU to camera, one matrix per camera.
  const std::vector<Eigen::Matrix4d>& transforms;
};

}  // namespace tracker

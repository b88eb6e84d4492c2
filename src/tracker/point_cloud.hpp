#pragma once

#include "util/color_list.hpp"

#include <Eigen/Core>

#include <vector>

namespace tracker {

// Points seen by one camera, in metres in its frame, with optional unit normals (one per point,
// facing the camera) and colours that their users add.
struct PointCloud {
  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector3f> normals;  // empty unless normals were asked for
  util::ColorList colors;
  Eigen::Vector3f center = Eigen::Vector3f::Zero();  // mean of the points; zero when none
};

}  // namespace tracker

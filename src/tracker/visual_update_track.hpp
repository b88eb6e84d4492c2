#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>

namespace api {

// What the visual update did with one examined track, for the frame's visualization record; kept
// here beside that record because the odometry fills it.
struct VisualUpdateTrack {
  int residualError = 0;         // non-zero: the residual and Jacobian could not be formed
  std::uint8_t pointSource = 0;  // 0 triangulated, 1 a map point, 2 or more triangulation failed
  int observationSelection = 0;  // the state index's observation selection: 0, 1 or 2
  bool passedTest = false;       // the measurement test accepted the track
  bool blacklisted = false;      // blacklisted in this frame
  // Slot 0 for the track's own camera, slot 1 for its second camera: the pixels predicted from
  // the track's point and the stored observations, x and y at entries 2k, 2k + 1 for trail pose
  // index k (0 the current frame); (0, 0) where there is none. All four have one length.
  std::array<Eigen::VectorXd, 2> projectedPoints;
  std::array<Eigen::VectorXd, 2> observedPoints;
  // The cameras of the two slots; -1 in slot 1 when the track has no second camera.
  std::array<int, 2> camera = {-1, -1};
};

}  // namespace api

#pragma once

#include <Eigen/Core>

#include <cstdint>

namespace odometry {

// What the visual update did with one examined track, for the frame's visualization payload;
// kept here beside that payload.
struct VisualUpdateTrackRecord {
  int jacobianStatus = 0;                // fillTrackJacobian's result, 0 success
  std::uint8_t triangulationStatus = 0;  // 1 for hybrid-map and SLAM points
  int layout = 0;                        // the selection layout: 0 mixed, 1 stereo, 2 mono
  bool accepted = false;                 // passed the measurement test
  bool blacklisted = false;              // blacklisted in this frame
  // Predicted and observed pixels of the selected observations made by the track's own camera,
  // at entries 2k, 2k + 1 for pose index k (2 (K + 1) entries, K the highest selected pose index;
  // zero where there is no observation or the pixel could not be made).
  Eigen::VectorXd ownPredicted;
  Eigen::VectorXd ownObserved;
  // The same for the observations of the other camera.
  Eigen::VectorXd otherPredicted;
  Eigen::VectorXd otherObserved;
  // The two camera fields of the track's tracker::Feature.
  int camera = -1;
  int secondCamera = -1;
};

}  // namespace odometry

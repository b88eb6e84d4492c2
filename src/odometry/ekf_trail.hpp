#pragma once

#include "odometry/ekf_state.hpp"

#include <Eigen/Core>

#include <vector>

namespace odometry {

// Rows [first, first + count) of a 0/1 matrix with one nonzero per row, in columns source,
// source + 1, ...; source -1: the rows are zero.
struct TrailRun {
  int first;
  int count;
  int source;
};

// The camera-pose trail of the filter: moving poses through it and conditioning on its oldest
// pose, with the contracts of the same operations of `EKF`.
//
// Threads: the thread that processes samples only; nothing locks.
class EkfTrail : private EkfStateAccess {
 public:
  // `state` must outlive the trail.
  explicit EkfTrail(EkfState& state);

  void augmentCameraTrail(int dropSlot);
  void dropFirstTrailPose();
  void conditionOnLastPose();
  Eigen::MatrixXd getAugmentationMatrix() const;

 private:
  void buildTrailRuns();
  // x := A x and P := A P Aᵀ for the 0/1 matrix A given by its runs.
  void moveTrail(const std::vector<TrailRun>& runs);

  std::vector<double>& trailTimeStamps_;  // the state's

  std::vector<std::vector<TrailRun>> augmentationRuns_;  // per dropped slot
  std::vector<TrailRun> dropFirstRuns_;
  Eigen::MatrixXd movedCovariance_;  // work space of moveTrail
};

}  // namespace odometry

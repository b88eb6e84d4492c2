#pragma once

#include "slam/optimization_problem.hpp"
#include "util/rigid_pose.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace slam {
class Map;
}

// Stands in for the map optimizer, the problem builder and the problem's copy and apply steps
// while tests build against their factories: the builder selects as its contract says, the copy
// takes the listed key frames (without predecessors), map points, cameras and the observations
// among them, the apply step copies solved key-frame poses and free point positions, and the
// optimizer answers from a script. Every call is logged in order.
namespace scripted {

struct ReprojectionResidual {
  int keyFrameId = 0;
  int mapPointId = 0;
  int cameraId = 0;
  bool outlier = false;
  double value = 0.0;
};

struct OptimizationScript {
  // One per optimize call, in order; beyond them a call answers 1 (not improved).
  std::deque<int> results;
  // Runs inside each optimize call on the map it solves (to move what the solver would move).
  std::function<void(slam::Map& workingMap)> solve;
  // What visitReprojectionResiduals reports after every solve (those whose observation the
  // visited map lacks are skipped, as the real visitor skips them).
  std::vector<ReprojectionResidual> residuals;

  // "reset", "addFixedCameras", "addKeyFrame 3", "addFixedKeyFrame 2",
  // "addKeyFramePointsFiltered 3 fixed 1 min 2 descriptors 1", "addAllKeyFrames 1", "export",
  // "copyVariables", "optimize", "visitReprojectionResiduals", "applyResults".
  std::vector<std::string> log;
  // The problem each optimize call was given, and the vioPrior flags of the key frames of the map
  // it solved, by id.
  std::vector<slam::OptimizationProblem> problems;
  std::vector<std::vector<std::pair<std::int32_t, bool>>> vioPriors;
};

// The script every optimizer and builder reads from now on; tests reset it first.
OptimizationScript& optimizationScript();

}  // namespace scripted

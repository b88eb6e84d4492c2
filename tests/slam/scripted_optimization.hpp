#pragma once

#include "slam/optimization_problem.hpp"
#include "util/rigid_pose.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace slam {
class Map;
class MapOptimizer;
}  // namespace slam

// A map optimizer that answers from a script instead of solving, for tests of the components
// that own one: it records the problems it is given and the maps it solves, and reports scripted
// residuals. Every optimize and reprojection visit is logged in order.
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
  // What the other visitors report: odometry links by their accepted flag, landmark groups by
  // their outlier flag.
  std::vector<bool> acceptedLinks;
  std::vector<bool> landmarkOutliers;

  // "optimize" and "visitReprojectionResiduals".
  std::vector<std::string> log;
  // The problem each optimize call was given, and of the map it solved the vioPrior flags and
  // poses of the key frames, by id, and the (key frame, map point) pairs of the observations.
  std::vector<slam::OptimizationProblem> problems;
  std::vector<std::vector<std::pair<std::int32_t, bool>>> vioPriors;
  std::vector<std::map<std::int32_t, util::RigidPose>> poses;
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> observations;
};

// The script every scripted optimizer reads from; tests reset it first.
OptimizationScript& optimizationScript();

std::unique_ptr<slam::MapOptimizer> makeMapOptimizer();

}  // namespace scripted

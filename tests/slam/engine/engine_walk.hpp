#pragma once

#include "slam/slam.hpp"

#include "support/box_world.hpp"
#include "support/default_parameters.hpp"

#include <memory>

namespace odometry {
struct SlamIcpParameters;
struct SlamLoopClosureParameters;
struct SlamMapParameters;
struct SlamOptimizerParameters;
}  // namespace odometry

namespace engine_test {

// The box world walked by the SLAM engine: SLAM inputs every `frameStep` frames, with per-point
// descriptors and, on request, a lidar scan of the box's walls, floor and ceiling in camera
// coordinates. Parameters suit a small exact world: ICP without normals, no ORB features.
class EngineWalk {
 public:
  explicit EngineWalk(boxworld::Settings settings = defaultSettings());

  static boxworld::Settings defaultSettings();

  // The input of frame `frame`, with a lidar cloud when `lidar` was set.
  slam::Slam::Input input(int frame);

  std::shared_ptr<const slam::Slam::Input> sharedInput(int frame) {
    return std::make_shared<const slam::Slam::Input>(input(frame));
  }

  const boxworld::BoxWorld& world() const { return *world_; }

  support::ParameterRecord parameters;
  // The SLAM keys of `parameters`, by part.
  odometry::SlamMapParameters& slam = parameters.part<odometry::SlamMapParameters>();
  odometry::SlamIcpParameters& icp = parameters.part<odometry::SlamIcpParameters>();
  odometry::SlamLoopClosureParameters& loopClosure =
      parameters.part<odometry::SlamLoopClosureParameters>();
  odometry::SlamOptimizerParameters& optimization =
      parameters.part<odometry::SlamOptimizerParameters>();
  bool lidar = false;
  const int frameStep = 6;

 private:
  boxworld::Settings settings_;
  std::unique_ptr<boxworld::BoxWorld> world_;
};

}  // namespace engine_test

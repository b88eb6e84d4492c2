// Writes the seed maps of the loaded-map target into the folder it is given: the box world's map
// after 22 inputs of the walk (most of a loop) and after 6, as the pipeline saves them.
#include "slam/engine/sync_slam.hpp"

#include "engine_walk.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  for (const int inputs : {22, 6}) {
    engine_test::EngineWalk walk;
    walk.parameters.slam.mapSavePath = folder + "/walk" + std::to_string(inputs) + ".bin";
    auto pipeline = slam::SyncSlam::create(walk.parameters, walk.input(0), nullptr, nullptr);
    slam::Slam::Result result;
    for (int i = 0; i < inputs; ++i) pipeline->process(walk.input(i * walk.frameStep), result);
  }
  return 0;
}

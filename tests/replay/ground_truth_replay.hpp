#pragma once

#include <cstddef>
#include <string>

// A replay of a dataset folder with "groundTruth" pose lines (the simulated datasets), judged
// against them, for the end-to-end test and the accuracy benchmark.

namespace replay_test {

struct GroundTruthError {
  std::size_t outputs = 0;     // outputs of the replay
  std::size_t matched = 0;     // outputs at the time of a truth pose
  std::size_t truthPoses = 0;  // "groundTruth" lines of the dataset
  double distance = 0.0;       // metres along the truth poses
  // Root-mean-square distance of the matched outputs from the truth after aligning yaw and
  // translation, metres; 0 without matched outputs.
  double error = 0.0;
};

// Replays `folder` through a session with its own calibration and configuration, as fast as the
// session takes the data, and judges every output at a truth pose's time (outputs come at frame
// times, which are the truth's).
GroundTruthError replayAgainstGroundTruth(const std::string& folder);

}  // namespace replay_test

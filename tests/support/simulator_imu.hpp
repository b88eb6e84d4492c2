#pragma once

#include "support/random.hpp"
#include "support/simulator.hpp"
#include "support/simulator_motion.hpp"

#include <vector>

// The IMU of the synthetic world, one of the simulator's parts.

namespace sim {

struct ImuRecording {
  std::vector<ImuSample> samples;
  std::vector<ImuBias> biases;  // the true biases of each sample
};

// The readings of `motion` at i / imuRate for every i with a time in [0, duration]: white noise
// from `random` (three gyroscope, then three accelerometer draws per sample), biases starting at
// the settings' and walking as they say, and the rotor vibration on the accelerometer. The walks
// and the vibration draw from their own stream of `settings.seed`, so that turning them on leaves
// the white noise as it was.
ImuRecording recordImu(const Motion& motion,
                       const SimulatorSettings& settings,
                       support::Random& random);

// Index of the last sample of a stream at `rate` whose time k / rate is within `duration`; the
// tolerance keeps a sample that falls on the end despite rounding.
std::size_t lastIndex(double duration, double rate);

}  // namespace sim

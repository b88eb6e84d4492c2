#pragma once

#include "support/odometry_run.hpp"
#include "support/simulator.hpp"
#include "support/simulator_variants.hpp"

#include <cstdint>
#include <vector>

// The real-world accuracy benchmark's table for the simulator's real-world variants: per seed the
// device, when the first tracking output comes, the tracked share, the trajectory error, the
// speeds that diverged, the falls from tracking to LOST, the worst speed and the status reported
// then, the largest jump and the time shift against the truth; then each target with PASS or FAIL.

struct VariantRow {
  std::uint64_t seed = 0;
  sim::SimulatorSettings settings;
  support::OdometryRun run;
  double cpuSeconds = 0.0;  // the run's processor time, all threads
};

// The median of `values` (not empty).
double median(std::vector<double> values);

void printVariantHeader(sim::RealWorldVariant variant, std::uint64_t firstSeed, int seeds);

void printVariantRow(const char* mode, const VariantRow& row);

// Prints the variant's targets for one camera count; true when it meets every one.
bool summariseVariant(sim::RealWorldVariant variant,
                      bool stereo,
                      const std::vector<VariantRow>& rows);

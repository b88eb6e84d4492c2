#pragma once

#include "support/simulator.hpp"

#include <cstdint>
#include <optional>
#include <string>

// The real-world mode's variants: recordings that start the way real ones do, with the sensors of
// the two devices real recordings come from. Each seed draws its device, its motion and its
// sensors' errors; the variant decides how the recording starts and whether the clocks agree.
//
// Odd seeds fly a small drone (LIFT_OFF): realWorldSettings' sensors (a MEMS IMU with biases drawn
// from the seed, a 752x480 radial-tangential stereo pair 0.11 m apart at a steady 20 Hz), with the
// rotors' vibration of 0.5 m/s² on seeds 1, 5, 9, … and a smooth IMU on seeds 3, 7, 11, ….
// Even seeds carry a depth-camera module (HANDHELD): hallTourSettings' consumer IMU and user's
// calibration, without its clock offset, and a rectified 1280x720 pinhole pair 0.05 m apart whose
// cadence follows the auto exposure between 30 and 16 Hz, losing 0.2 to 0.4 s of frames about
// every 8 s.

namespace sim {

enum class RealWorldVariant : int {
  // A rest of 0.2 to 0.5 s, during which the accelerometer scatters above a rest detector's limit,
  // then the lift-off or the walk starts.
  SHORT_REST = 0,
  // Under way from the first frame: 10 to 15 s into the motion, turning at 0.2 to 0.6 rad/s.
  MOVING_START = 1,
  // SHORT_REST with frames stamped 0 to 60 ms after the IMU time of the motion they show, which
  // the calibration does not say: imuTimeOffset is −(that delay).
  TIME_OFFSET = 2,
};

constexpr RealWorldVariant kRealWorldVariants[] = {
    RealWorldVariant::SHORT_REST, RealWorldVariant::MOVING_START, RealWorldVariant::TIME_OFFSET};

// "short-rest", "moving-start" or "time-offset".
const char* variantName(RealWorldVariant variant);

// The variant of that name, none for another name.
std::optional<RealWorldVariant> variantNamed(const std::string& name);

// The 30 s recording of `variant` for `seed`: everything but the start and the clocks is the same
// for a seed in every variant.
SimulatorSettings realWorldVariantSettings(RealWorldVariant variant, std::uint64_t seed);

}  // namespace sim

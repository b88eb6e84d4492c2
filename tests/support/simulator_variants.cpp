#include "support/simulator_variants.hpp"

#include "support/random.hpp"
#include "support/simulator_hall_tour.hpp"

namespace sim {
namespace {

constexpr double kDuration = 30.0;  // seconds
// Separates the variants' draws from every stream the simulator draws.
constexpr std::uint64_t kVariantStreamKey = 0x4cf5ad432745937full;
// A moving start joins the motion this long after it began, when every draw of the motions is
// under way at full pace, seconds.
constexpr double kMinMovingStart = 10.0;
constexpr double kMaxMovingStart = 15.0;
constexpr double kMaxFrameDelay = 0.06;  // seconds

// The drone: the real-world flight's sensors on the lift-off.
SimulatorSettings drone(std::uint64_t seed) {
  SimulatorSettings settings = realWorldSettings(seed, false);
  settings.motion = MotionKind::LIFT_OFF;
  settings.duration = kDuration;
  if (seed % 4 == 3) settings.vibration = 0.0;
  return settings;
}

// The depth-camera module: the hall tour's handheld IMU and calibration, a module's camera.
SimulatorSettings module(std::uint64_t seed) {
  SimulatorSettings settings = hallTourSettings(seed, kDuration);
  settings.motion = MotionKind::HANDHELD;
  settings.imuTimeOffset = 0.0;
  settings.cameraKind = CameraKind::PINHOLE;
  settings.imageWidth = 1280;
  settings.imageHeight = 720;
  settings.rectifiedPair = true;
  settings.stereoBaseline = 0.05;
  settings.frameRate = 30.0;
  settings.slowestFrameRate = 16.0;
  settings.frameGapSpacing = 8.0;
  settings.exposureChange = 0.5;
  return settings;
}

}  // namespace

const char* variantName(RealWorldVariant variant) {
  switch (variant) {
    case RealWorldVariant::SHORT_REST:
      return "short-rest";
    case RealWorldVariant::MOVING_START:
      return "moving-start";
    case RealWorldVariant::TIME_OFFSET:
      return "time-offset";
  }
  return "unknown";
}

std::optional<RealWorldVariant> variantNamed(const std::string& name) {
  for (const RealWorldVariant variant : kRealWorldVariants) {
    if (name == variantName(variant)) return variant;
  }
  return std::nullopt;
}

SimulatorSettings realWorldVariantSettings(RealWorldVariant variant, std::uint64_t seed) {
  SimulatorSettings settings = seed % 2 == 1 ? drone(seed) : module(seed);
  support::Random random(seed ^ kVariantStreamKey);
  const double movingStart = random.uniform(kMinMovingStart, kMaxMovingStart);
  const double frameDelay = random.uniform(0.0, kMaxFrameDelay);
  if (variant == RealWorldVariant::MOVING_START) settings.startOffset = movingStart;
  if (variant == RealWorldVariant::TIME_OFFSET) settings.imuTimeOffset = -frameDelay;
  return settings;
}

}  // namespace sim

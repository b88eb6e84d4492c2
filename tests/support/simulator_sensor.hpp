#pragma once

#include "util/bitmap.hpp"

#include "support/random.hpp"
#include "support/simulator.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The camera sensors of the synthetic world, one of the simulator's parts: when they take their
// frames, how long they expose, how bright the auto exposure (shared by the pair) makes the image,
// each sensor's gain and black level, and the noise.

namespace sim {

class CameraSensor {
 public:
  // Draws the auto exposure's changes from `settings.seed`'s own stream.
  explicit CameraSensor(const SimulatorSettings& settings);

  // Without exposure time, exposure changes, noise, gain or black level the image is the scene
  // as rendered.
  bool ideal() const;

  // Brightness relative to the scene's (1 without exposure changes) at `time` seconds.
  double brightnessAt(double time) const;

  // The frames' times in [0, duration], seconds, increasing (see Simulator::frameTime).
  const std::vector<double>& frameTimes() const { return frameTimes_; }

  // The instants, seconds, whose mean image is the frame at `frameTime`: spread over the exposure
  // around it, closely enough that an image moving at `imageSpeed` pixels per second blurs without
  // steps. Only `frameTime` itself without an exposure time.
  std::vector<double> exposureInstants(double frameTime, double imageSpeed) const;

  // Writes into `image` (GRAY, UINT8) the mean `radiance` (grey levels, one per pixel, row-major)
  // scaled by the brightness at `frameTime` and by the camera's gain, raised by its black level,
  // with sensor noise drawn for this frame and camera alone, clipped and rounded to 8 bits. Pixels
  // of negative radiance (outside the lens's view) are 0.
  void develop(const std::vector<float>& radiance,
               double frameTime,
               std::size_t frameIndex,
               int cameraIndex,
               util::Bitmap& image) const;

 private:
  struct Step {
    double time;       // seconds, the middle of the change
    double logChange;  // natural log of the brightness ratio
  };

  // The cadence's frame times without the lost ones; `gapDraws` draws the gaps.
  void takeFrames(const SimulatorSettings& settings, support::Random& gapDraws);

  double exposureTime_;
  double exposureChange_;
  double imageNoise_;
  std::array<double, 2> gain_;
  std::array<double, 2> offset_;
  std::uint64_t seed_;
  double swingPhase_ = 0.0;
  std::vector<Step> steps_;
  std::vector<float> normals_;  // a table of standard normal draws the noise picks from
  std::vector<double> frameTimes_;
};

}  // namespace sim

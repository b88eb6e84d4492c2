#pragma once

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <random>

namespace support {

// Seeded draws from one 64-bit Mersenne Twister, the same on every platform: the conversions are
// written out rather than taken from <random>'s distributions, whose results differ between
// standard libraries.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
  double logUniform(double low, double high) {
    return std::exp(uniform(std::log(low), std::log(high)));
  }
  // Standard normal by Box-Muller.
  double normal() {
    constexpr double kTwoPi = 6.283185307179586;
    const double u = 1.0 - uniform();  // in (0, 1], so the logarithm is finite
    return std::sqrt(-2.0 * std::log(u)) * std::cos(kTwoPi * uniform());
  }
  // Three normal draws of standard deviation `sigma`, x first.
  Eigen::Vector3d normalVector(double sigma) {
    Eigen::Vector3d value;
    for (int axis = 0; axis < 3; ++axis) value(axis) = sigma * normal();
    return value;
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace support

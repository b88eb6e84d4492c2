#pragma once

#include "util/wgs_coordinates.hpp"

#include <Eigen/Core>

#include <memory>

namespace util {

// Converts GNSS fixes between WGS84 degrees and a local east-north-up frame in metres (x east,
// y north, z up) whose origin is the first accepted fix. The frame is a flat (equirectangular)
// approximation around the origin: metres per degree of longitude are fixed with the origin, so it
// suits the extent of one session, not continental distances.
// Thread-safe: a session's GNSS input, its outputs and its views share one converter.
class WgsToLocalConverter {
 public:
  virtual ~WgsToLocalConverter() = default;

  // Local point of `fix`. When `maxAccuracy` > 0 a fix whose `accuracy` exceeds it or is negative
  // is rejected: the previous result ((0, 0, 0) before any) comes back and nothing changes, so a
  // rejected fix never becomes the origin. `maxAccuracy` <= 0 accepts every fix.
  virtual Eigen::Vector3d toLocal(const quillmere::WgsCoordinates& fix,
                                  double accuracy,
                                  double maxAccuracy) = 0;

  // WGS84 position of a local point. Before the first accepted fix the origin is (0°, 0°, 0 m)
  // with the scale of the equator, so the result is finite and `toLocal` of a first fix at that
  // origin would invert it.
  virtual quillmere::WgsCoordinates toWgs(const Eigen::Vector3d& local) const = 0;

  // North metres per degree of latitude, the same everywhere.
  virtual double metresPerDegreeLatitude() const = 0;

  // East metres per degree of longitude at the origin's latitude.
  virtual double metresPerDegreeLongitude() const = 0;

  static std::unique_ptr<WgsToLocalConverter> create();
};

}  // namespace util

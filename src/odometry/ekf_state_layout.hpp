#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace odometry {

struct OdometryTrailParameters;

// The blocks of the filter state, in storage order. `CAM` starts the trail of camera poses
// (seven entries each: position, then orientation w, x, y, z); hybrid-map points follow the trail.
enum class EkfVariable : int {
  POS = 0,  // position, 3
  VEL = 1,  // velocity, 3
  ORI = 2,  // orientation quaternion w, x, y, z
  BGA = 3,  // gyroscope bias, 3
  BAA = 4,  // accelerometer bias, 3
  BAT = 5,  // accelerometer transform, 3 (optional)
  SFT = 6,  // IMU-camera time shift in seconds, 1 (optional)
  CAM = 7,  // start of the camera-pose trail
};

// Block names indexed by the value of `EkfVariable`, as the state printout labels them.
inline constexpr std::array<std::string_view, 8> ekfVariableNames = {
    "POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"};

// Start indices of the state blocks, fixed for the life of a filter. Index operations do not check
// pose or point numbers against the trail length or map size: callers pass valid ones.
struct EkfStateLayout {
  // Reads `noiseInitialBAT`, `estimateImuCameraTimeShift`, `cameraTrailLength`, `hybridMapSize`.
  explicit EkfStateLayout(const OdometryTrailParameters& parameters);

  // Start of block `v`; -1 for an absent `BAT` or `SFT`. A value outside the enumeration prints
  // "Quillmere ERROR: Invalid EkfVariable for index()" and returns -1.
  int index(EkfVariable v) const;

  // Trail pose i (i = -1: the current pose).
  int positionIndex(int i) const;
  int orientationIndex(int i) const;
  // The state entries of trail pose i (-1: the current pose): position, then orientation.
  std::array<int, 7> poseEntries(int i) const;

  int hybridMapPointIndex(int j) const;

  std::int64_t dimension() const;

  std::array<int, 8> startIndices;
  std::int64_t cameraTrailLength;
  std::int64_t hybridMapSize;
};

}  // namespace odometry

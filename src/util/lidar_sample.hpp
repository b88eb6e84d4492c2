#pragma once

#include <cstdint>
#include <vector>

namespace util {

// One point of a lidar scan, in the lidar's frame.
struct LidarPoint {
  float x = 0;  // metres
  float y = 0;
  float z = 0;
  double time = 0;  // capture time, seconds on the IMU clock
  float intensity = 0;
  float reflectivity = 0;
  uint8_t valid = 0;  // 0 for placeholder points of missing rings
};

// One lidar scan, handed around as std::shared_ptr from the session's pool "LidarSample".
struct LidarSample {
  int32_t kind = 0;    // lidar model code, as the `lidarKind` parameter numbers them
  double time = 0;     // seconds, IMU clock
  double endTime = 0;  // the latest point time of the scan
  std::vector<LidarPoint> points;
};

}  // namespace util

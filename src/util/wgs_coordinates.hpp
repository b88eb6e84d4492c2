#pragma once

namespace quillmere {

// A WGS84 position.
struct WgsCoordinates {
  double latitude = 0.0;   // degrees
  double longitude = 0.0;  // degrees
  double altitude = 0.0;   // metres
};

}  // namespace quillmere

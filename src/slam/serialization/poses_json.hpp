#pragma once

#include <Eigen/Core>

#include <string>

namespace slam {

class Map;

// Writes one compact JSON object per key frame of `map`, in ascending id, one per line, keys in
// alphabetical order: "id", "loopClosureIds" and "loopClosureLinkColors" (only for a key frame
// with links: the second key-frame id of each link under it, and "#rrgg00" with red (1 - w) 255
// and green 255 w for its weight w), "orientation" (w, x, y, z), "position" (x, y, z) and "time"
// (seconds). The pose is that of the output frame in the map: the key frame's `pose` (camera to
// map) composed with `imuToCamera` (maps IMU coordinates into the primary camera's) and the
// inverse of `imuToOutput` (maps IMU coordinates into the output frame's). A path that cannot be
// opened or written is reported as one "Quillmere WARN: " line naming it.
void writePosesJson(const Map& map,
                    const Eigen::Matrix4d& imuToOutput,
                    const Eigen::Matrix4d& imuToCamera,
                    const std::string& path);

}  // namespace slam

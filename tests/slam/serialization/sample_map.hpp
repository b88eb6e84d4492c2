#pragma once

#include "slam/map.hpp"

#include <memory>

namespace maptest {

// A small map holding every record kind the map file carries, with values that tell fields
// apart: two cameras (PINHOLE id 0, BAL id 1, the second turned and shifted), map points 10, 11,
// 12 with two, one and no 32-byte descriptors, and key frames 1, 2, 3 (turned poses, 2 follows 1
// with a VIO constraint, 3 follows 2 without one) observing them through both cameras, links
// 2 -> 1 (weight 0.25), 3 -> 1 and 3 -> 2, clouds with normals and RGB colours (1), points only
// (2) and grey colours (3), and absolute pose priors with (2) and without (3) orientation.
std::unique_ptr<slam::Map> makeSampleMap();

}  // namespace maptest

#pragma once

#include "support/simulator.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

// The long scenario for SLAM: a walker carries the real-world mode's sensors through a hall with
// pillars for minutes, along figure eights that pass the same places again and again, long enough
// for the odometry alone to drift.

namespace sim {

// Laps of the tour's figure eight: one takes about this long, seconds.
constexpr double kHallTourLapSeconds = 44.9;

// The real-world mode's sensors (realWorldSettings: MEMS IMU with walking biases drawn from the
// seed, wide distorted stereo lens, motion blur, auto exposure, noise, a third painted plain) on
// a HALL_TOUR walk of `duration` seconds from rest, without rotor vibration, as a handheld device
// has them: a consumer IMU (twice the noise, bias walks of five and two times, axes 0.5 % off)
// and a user's calibration (focal lengths 0.1 % and principal points 0.5 pixels off, the pair
// 0.17 degrees and 2 mm off the IMU, the second camera 0.006 degrees and 0.2 mm off the first,
// the IMU's clock 3 ms ahead), each drawn from the seed.
SimulatorSettings hallTourSettings(std::uint64_t seed, double duration);

// Session settings for SLAM on the tour: the local bundle adjustment refines the map points, which
// loop closures and a loaded map later hold as exact; and the stereo depths, which these sensors
// measure to about 1 % (a tenth of a pixel of disparity at 5 m), weigh ten times what a disparity
// with the optimiser's key-point noise (pixelNoiseNormalizedSigma, about 5.5 pixels here) would:
// at that weight points seen with little parallax slide along their rays, some to hundreds of
// metres, and a loop's pose slides along the rotation-translation ambiguity of distant points.
// The odometry links between key frames are stiff: with the library's weights (the filter's
// covariances widened four times in position and ten in heading, about 5 cm and 3 degrees per
// half-metre step) the chain between a loop's two ends turned freely, loops twisted key frames by
// 3-5 degrees and bent the chain by decimetres, while the odometry's heading between two key
// frames is good to hundredths of a degree. The map is adjusted as a whole before it is saved:
// loops correct only the chain back to their old key frame, and without that adjustment the saved
// map kept the drift of each stretch they did not reach.
std::string hallTourSlamSettings();

// Session settings for another walk through the hall with the map saved at `mapPath` loaded and
// fixed. The first key-frame candidates already relocalise: skipping them (as a new map does, to
// let the odometry settle before the map takes its first key frame) held the first localised
// output back 0.8 s, to 2.2 s after the start of motion.
std::string hallTourMapReuseSettings(const std::string& mapPath);

// Session settings that mesh the hall from stereo key frames, keep only the faces the
// reconstruction is sure of and save the textured mesh at `meshPath`. Texture atlases of 4096
// pixels: up to four of them live at once, and at the default 8192 they alone take over 400 MB;
// the mesh's geometry does not depend on them.
std::string hallTourMeshSettings(const std::string& meshPath);

struct TimedPosition {
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// The key-frame positions a session wrote at `mapPosesPath`: the saved map's key frames, in the
// map's frame, in the file's order. A missing file gives none; a malformed line throws.
std::vector<TimedPosition> readKeyFramePositions(const std::string& mapPosesPath);

}  // namespace sim

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct SlamIcpParameters;
struct SlamLandmarkParameters;
struct SlamLoopClosureParameters;
struct SlamMapParameters;
struct SlamOptimizerParameters;
}  // namespace odometry

namespace slam {

class ICP;
class Map;
class MapSearch;
struct KeyFrame;
struct NoiseParameters;

// Corrects the whole map with its point clouds: cuts the key frames into groups of consecutive
// key frames, merges each group's clouds, registers every pair of non-neighbouring groups whose
// clouds lie close with ICP, and solves all key-frame poses with those registrations as links on
// a working copy of the map before writing them back. Runs on the SLAM thread (after a closed
// loop) or on the thread that ends the SLAM session; not thread-safe.
class MultiwayRegistration {
 public:
  // Makes the ICP of one run (group clouds are prepared afresh on each run), over `search`.
  using IcpFactory = std::function<std::unique_ptr<ICP>(MapSearch* search)>;

  virtual ~MultiwayRegistration() = default;

  // True when a solution was written into `map`; false, `map` unchanged, with fewer than two
  // groups, without a successful registration or when the solve fails. A pair whose groups have
  // no VIO constraint to take an uncertainty from is skipped with a warning.
  virtual bool run(Map& map) = 0;

  // The parameter parts must outlive the object (`optimization` and `landmarks` are its
  // optimizer's).
  static std::unique_ptr<MultiwayRegistration> create(
      const odometry::SlamMapParameters& parameters,
      const odometry::SlamIcpParameters& icp,
      const odometry::SlamLoopClosureParameters& loopClosure,
      const odometry::SlamOptimizerParameters& optimization,
      const odometry::SlamLandmarkParameters& landmarks,
      const NoiseParameters& noise);
  static std::unique_ptr<MultiwayRegistration> create(
      const odometry::SlamMapParameters& parameters,
      const odometry::SlamIcpParameters& icp,
      const odometry::SlamLoopClosureParameters& loopClosure,
      const odometry::SlamOptimizerParameters& optimization,
      const odometry::SlamLandmarkParameters& landmarks,
      const NoiseParameters& noise,
      IcpFactory makeIcp);
};

// The committed key frames in ascending id, cut into groups of `groupSize` (at least 1); the
// last group takes the remainder, so it holds up to 2 `groupSize` - 1 key frames.
std::vector<std::vector<const KeyFrame*>> groupKeyFrames(const Map& map, std::size_t groupSize);

}  // namespace slam

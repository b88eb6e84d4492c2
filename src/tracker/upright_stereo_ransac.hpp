#pragma once

#include "tracker/outlier_records.hpp"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace odometry {
struct TrackerRansacParameters;
}

namespace tracker {

struct Frame;

// Verifies stereo tracks when the orientation of the camera at both moments is known up to a
// rotation about one axis: each track's point, triangulated from the previous stereo pair, and its
// current ray in the first camera are turned into a common frame whose third axis is that axis, and
// RANSAC over a two-point solver finds the remaining rotation about it and the translation.
// Cheaper than the three-point absolute pose because two tracks fix the model. One thread at a
// time; its draws come from the solver kit's engine of the calling thread, reseeded by `create`.
class UprightStereoRansac {
 public:
  virtual ~UprightStereoRansac() = default;

  // `previousFrames` and `currentFrames` hold the pair's first and second camera at the two
  // moments (only the first current frame is read); `pixels[0]` and `pixels[1]` are the candidates'
  // pixels in the first and second camera. `posePrior` holds, for the previous and the current
  // moment, the rotation (upper-left block; the rest is not read) from the first camera into the
  // common frame. `inlierMask` has one clear entry per candidate on entry.
  //
  // A candidate that cannot be normalised, triangulated in front of the previous first camera or
  // unprojected in the current one gives no datum and stays clear. Returns false with `result`
  // untouched when fewer than two data remain or no sample gave a model; otherwise sets the mask
  // entry of every inlier, writes the inlier count and the kind STEREO_UPRIGHT_2P (the statuses are
  // not touched) and returns true.
  virtual bool estimate(const std::array<const Frame*, 2>& previousFrames,
                        const std::array<const Frame*, 2>& currentFrames,
                        const std::array<CandidatePixels, 2>& pixels,
                        const std::array<Eigen::Matrix4d, 2>& posePrior,
                        RansacResult& result,
                        std::vector<bool>& inlierMask) = 0;

  // Reads the `ransacStereoUpright2p…` keys, `ransacMinInlierFraction` and `ransacRngSeed` now.
  static std::unique_ptr<UprightStereoRansac> create(
      const odometry::TrackerRansacParameters& parameters);
};

}  // namespace tracker

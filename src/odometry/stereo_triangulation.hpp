#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <utility>
#include <vector>

namespace odometry {

class DebugVisualizer;
struct TriangulatedPoint;
struct TriangulationInput;

struct StereoPairContribution;

// Scratch storage of the stereo fusion, reused from call to call; it carries nothing between calls.
struct StereoTriangulationWork {
  StereoTriangulationWork();
  ~StereoTriangulationWork();

  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (first, second) observation
  std::vector<int> pairedPoses;                            // pose indices that have a pair
  std::vector<StereoPairContribution> contributions;       // the usable pairs, in pair order
  Eigen::MatrixXd fusedDerivatives;                        // 3 × (at least 7P + 1), P pairs
};

// Fuses the stereo points stored with a track's observations into one point: the
// information-weighted mean in the inverse-depth coordinates of the first pair's first camera
// (the anchor), each point's covariance carried into those coordinates. Every pose seen by two
// observations forms a pair; the first observation's record carries the pair's stereo point, the
// pair's two velocities move it with the time shift. Reads `observationIndices`, `velocities` and
// `cameraPoses` of the input; an orientation turns its camera about the IMU, moving the centre
// with the rotation.
//
// Returns 0 with the world point and its derivatives (entries of the first observation of each
// pair; every other entry is zero; the time-shift derivative only `withTimeShift`, when the filter
// estimates the camera's time shift), 2 when the fused point is behind a camera of the input (the
// point is written, the derivatives are not), or 3 without usable stereo information: no pair, no
// pair whose stereo point is stored, farther than √1e-5 m from its camera and has a
// non-negligible, invertible covariance, or a fused result that is not finite (then `out` is left
// as it was). `visualizer` may be null.
int triangulateStereo(const TriangulationInput& input,
                      TriangulatedPoint& out,
                      StereoTriangulationWork& work,
                      bool withTimeShift,
                      DebugVisualizer* visualizer);

}  // namespace odometry

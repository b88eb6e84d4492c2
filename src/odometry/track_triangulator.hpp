#pragma once

#include "odometry/triangulation_input.hpp"

#include <memory>

namespace odometry {

class DebugVisualizer;
struct EkfStateLayout;
struct OdometryTriangulationParameters;
struct TriangulatedPoint;

// Places a track's point from its selected observations, choosing the method by the parameters:
// the fusion of the track's stereo points when the input carries them and
// `useIndependentStereoTriangulation` is on, else Gauss-Newton in inverse depth, or the closed-form
// linear method with `useLinearTriangulation`.
//
// Holds work storage sized for the longest possible track, so one triangulator serves one
// triangulation at a time: the visual update's thread only.
class TrackTriangulator {
 public:
  virtual ~TrackTriangulator() = default;

  // Writes the point (world coordinates) and, when asked for, its derivatives into `out`; returns
  // one of the codes above. Only code 0 makes `out` usable for an update. `visualizer` may be
  // null.
  virtual int triangulate(const TriangulationInput& input,
                          TriangulatedPoint& out,
                          DebugVisualizer* visualizer) = 0;
};

// Reads the switches at every call, so `parameters` must outlive the triangulator; the work storage
// is sized from the trail of the filter's `layout`, and stereo points carry the time shift when its
// state holds one.
std::unique_ptr<TrackTriangulator> createTrackTriangulator(
    const OdometryTriangulationParameters& parameters, const EkfStateLayout& layout);

}  // namespace odometry

#pragma once

#include "odometry/ekf_state_index.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {

class DebugVisualizer;
struct CameraPoseRecord;
struct OdometryParameters;
struct TriangulatedPoint;

// One track's observations as the visual update hands them to a triangulation. The pointed-to
// lists are the caller's, only read, and have the length and order of `observationIndices`.
struct TriangulationInput {
  std::vector<PoseCamera> observationIndices;
  // Normalized image coordinates (x, y); the viewing ray in camera coordinates is (x, y, 1).
  const std::vector<Eigen::Vector2d>* observations = nullptr;
  // Image velocity per observation (normalized coordinates per second): the change of the
  // observation per unit of the camera time shift.
  const std::vector<Eigen::Vector2d>* velocities = nullptr;
  const std::vector<CameraPoseRecord>* cameraPoses = nullptr;
  // EkfStateIndex::selectTrackObservations' layout: 0 mixed, 1 stereo (every pose's first-camera
  // observations, then its second-camera ones), 2 mono.
  std::uint32_t layout = 2;
  bool useStereoPoints = false;  // the records carry stereo points the stereo fusion may use
  bool computeJacobian = false;  // fill the derivative fields of the result
  bool withTimeShift = false;    // also fill the time-shift derivative
};

// Results of a triangulation; 5 is the visual update's distance rejection.
constexpr int kTriangulationOk = 0;
constexpr int kTriangulationBehindCamera = 2;
constexpr int kTriangulationIllConditioned = 3;
constexpr int kTriangulationNoConvergence = 4;
constexpr int kTriangulationDistanceOutOfRange = 5;
constexpr int kTriangulationAtAnchorCentre = 6;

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

// Reads the switches at every call, so `parameters` must outlive the triangulator; the work
// storage is sized from `cameraTrailLength`.
std::unique_ptr<TrackTriangulator> createTrackTriangulator(const OdometryParameters& parameters);

}  // namespace odometry

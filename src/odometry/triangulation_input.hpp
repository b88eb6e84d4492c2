#pragma once

#include "odometry/ekf_state_index.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace odometry {

struct CameraPoseRecord;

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

}  // namespace odometry

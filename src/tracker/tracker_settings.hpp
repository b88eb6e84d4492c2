#pragma once

#include <cstdint>

namespace odometry {
struct Parameters;
struct OdometryParameters;
struct TrackerParameters;
struct TrackerCameraParameters;
struct TrackerDepthParameters;
struct TrackerDetectorParameters;
struct TrackerFrontEndParameters;
struct TrackerRansacParameters;
struct TrackerOpticalFlowParameters;
struct TrackerRectificationParameters;
struct TrackerStereoParameters;
struct TrackerVideoParameters;
}  // namespace odometry

namespace tracker {

// The odometry block's keys that the tracker reads, copied out so that the tracker's units include
// the tracker's parts alone.
struct OdometryKeys {
  double triangulationMinDist = 0.0;
  double triangulationMaxDist = 0.0;
  std::int32_t cameraTrailLength = 0;
  std::int32_t rngSeed = 0;
  bool findPoseUsePnp = false;
  bool findPoseUseWahba = false;
};

// What the tracker's components read of the parameter record: the tracker block, its parts and,
// beside them, the odometry keys they use. Keys are read through the parts, so that a unit
// includes only the parts it reads; the block is for handing on to what takes it whole. Made from
// the whole record where one is given (the conversion is implicit so that callers holding the
// record pass it unchanged); components keep a copy, which refers to the record's tracker block,
// so the record must outlive them.
struct TrackerSettings {
  TrackerSettings(const odometry::Parameters& parameters);
  // `tracker` must outlive the settings and their copies.
  TrackerSettings(const odometry::TrackerParameters& tracker,
                  const odometry::OdometryParameters& odometry);
  TrackerSettings(const odometry::TrackerParameters& tracker, const OdometryKeys& odometry);

  const odometry::TrackerParameters& tracker;
  const odometry::TrackerFrontEndParameters& frontEnd;
  const odometry::TrackerDetectorParameters& detector;
  const odometry::TrackerDepthParameters& depth;
  const odometry::TrackerVideoParameters& video;
  const odometry::TrackerCameraParameters& camera;
  const odometry::TrackerRansacParameters& ransac;
  const odometry::TrackerOpticalFlowParameters& opticalFlow;
  const odometry::TrackerRectificationParameters& rectification;
  const odometry::TrackerStereoParameters& stereo;
  OdometryKeys odometry;
};

}  // namespace tracker

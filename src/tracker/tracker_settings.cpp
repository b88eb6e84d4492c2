/*
 * Narrows the parameter record to what the tracker reads; each constructor delegates to the next,
 * and the last one binds the references.
 */
#include "tracker/tracker_settings.hpp"

#include "codegen/parameters.hpp"

namespace tracker {

TrackerSettings::TrackerSettings(const odometry::Parameters& parameters)
    : TrackerSettings(parameters.tracker, parameters.odometry) {}

// The values are matched by position, so their order must follow the fields of OdometryKeys;
// swapping two of the same type would still compile.
TrackerSettings::TrackerSettings(const odometry::TrackerParameters& tracker,
                                 const odometry::OdometryParameters& odometry)
    : TrackerSettings(tracker,
                      OdometryKeys{odometry.triangulationMinDist,
                                   odometry.triangulationMaxDist,
                                   odometry.cameraTrailLength,
                                   odometry.rngSeed,
                                   odometry.findPoseUsePnp,
                                   odometry.findPoseUseWahba}) {}

// The parts are views of the one `tracker` block, so changes to it show through them, whereas the
// odometry keys are copied values.
TrackerSettings::TrackerSettings(const odometry::TrackerParameters& tracker,
                                 const OdometryKeys& odometry)
    : tracker(tracker),
      frontEnd(tracker),
      detector(tracker),
      depth(tracker),
      video(tracker),
      camera(tracker),
      ransac(tracker),
      opticalFlow(tracker),
      rectification(tracker),
      stereo(tracker),
      odometry(odometry) {}

}  // namespace tracker

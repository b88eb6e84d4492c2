#include "tracker/tracker_settings.hpp"

#include "codegen/parameters.hpp"

namespace tracker {

TrackerSettings::TrackerSettings(const odometry::Parameters& parameters)
    : tracker(parameters.tracker),
      odometry{parameters.odometry.triangulationMinDist,
               parameters.odometry.triangulationMaxDist,
               parameters.odometry.cameraTrailLength,
               parameters.odometry.rngSeed,
               parameters.odometry.findPoseUsePnp,
               parameters.odometry.findPoseUseWahba} {}

TrackerSettings::TrackerSettings(const odometry::TrackerParameters& tracker,
                                 const OdometryKeys& odometry)
    : tracker(tracker), odometry(odometry) {}

}  // namespace tracker

#include "support/default_parameters.hpp"

#include "codegen/parameters.hpp"

namespace support {

const odometry::Parameters& defaultParameters() {
  static const odometry::Parameters parameters;
  return parameters;
}

const odometry::OdometryParameters& defaultOdometryParameters() {
  return defaultParameters().odometry;
}

const odometry::TrackerParameters& defaultTrackerParameters() {
  return defaultParameters().tracker;
}

const odometry::SlamParameters& defaultSlamParameters() {
  return defaultParameters().slam;
}

tracker::TrackerSettings trackerSettings(const odometry::TrackerParameters& tracker) {
  return {tracker, tracker::TrackerSettings(defaultParameters()).odometry};
}

}  // namespace support

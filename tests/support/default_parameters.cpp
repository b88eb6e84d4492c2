#include "support/default_parameters.hpp"

#include "codegen/parameters.hpp"

namespace support {

const odometry::Parameters& defaultParameters() {
  return *sharedDefaultParameters();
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

std::shared_ptr<const odometry::Parameters> sharedDefaultParameters() {
  static const auto parameters = std::make_shared<const odometry::Parameters>();
  return parameters;
}

ParameterRecord::ParameterRecord()
    : record_(std::make_unique<odometry::Parameters>()),
      whole(*record_),
      odometry(record_->odometry),
      tracker(record_->tracker),
      slam(record_->slam) {}

ParameterRecord::~ParameterRecord() = default;

tracker::TrackerSettings trackerSettings(const odometry::TrackerParameters& tracker) {
  return {tracker, tracker::TrackerSettings(defaultParameters()).odometry};
}

}  // namespace support

#include "support/default_parameters.hpp"

#include "codegen/parameters.hpp"

#include <type_traits>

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

template <class Part>
Part& ParameterRecord::part() const {
  if constexpr (std::is_base_of_v<Part, odometry::OdometryParameters>) {
    return odometry;
  } else if constexpr (std::is_base_of_v<Part, odometry::TrackerParameters>) {
    return tracker;
  } else {
    static_assert(std::is_base_of_v<Part, odometry::SlamParameters>);
    return slam;
  }
}

template odometry::OdometryAutoExposureParameters& ParameterRecord::part() const;
template odometry::OdometryFilterParameters& ParameterRecord::part() const;
template odometry::OdometryFusionParameters& ParameterRecord::part() const;
template odometry::OdometryInputParameters& ParameterRecord::part() const;
template odometry::OdometryJumpFilterParameters& ParameterRecord::part() const;
template odometry::OdometryRunParameters& ParameterRecord::part() const;
template odometry::OdometryStatusParameters& ParameterRecord::part() const;
template odometry::OdometryTriangulationParameters& ParameterRecord::part() const;
template odometry::OdometryVisualParameters& ParameterRecord::part() const;
template odometry::TrackerFrontEndParameters& ParameterRecord::part() const;
template odometry::TrackerOpticalFlowParameters& ParameterRecord::part() const;
template odometry::TrackerRansacParameters& ParameterRecord::part() const;
template odometry::TrackerRectificationParameters& ParameterRecord::part() const;
template odometry::SlamMapParameters& ParameterRecord::part() const;
template odometry::SlamReconstructionParameters& ParameterRecord::part() const;

tracker::TrackerSettings trackerSettings(const odometry::TrackerParameters& tracker) {
  return {tracker, tracker::TrackerSettings(defaultParameters()).odometry};
}

}  // namespace support

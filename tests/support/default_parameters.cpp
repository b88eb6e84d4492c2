/*
 * Hands tests their parameters, either one shared, read-only default set or a `ParameterRecord` of
 * their own to change. The default accessors all lead to the single object in
 * `sharedDefaultParameters`. `part` and `defaultPart` find the block that holds a given part type
 * through `blockOf`, at compile time. The `ekfParameters` overloads and `trackerSettings` combine
 * what the caller passes with defaults for the rest.
 */
#include "support/default_parameters.hpp"

#include "codegen/parameters.hpp"

#include <type_traits>

namespace support {

const odometry::Parameters& defaultParameters() {
  // The returned pointer is a temporary, but the static one behind it remains an owner, so the
  // reference stays valid.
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
  // Created on the first call, and the language guarantees that this happens once even when
  // threads race. Every caller shares this object, hence the const.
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

namespace {

// The block of `record` that `Part` is a part of; it binds to the part's reference.
template <class Part, class Record>
auto& blockOf(Record& record) {
  // Each block derives from its parts, so the block returned here converts to `Part&` without a
  // cast. Only the chosen branch is compiled, which lets the branches return different types.
  if constexpr (std::is_base_of_v<Part, odometry::OdometryParameters>) {
    return record.odometry;
  } else if constexpr (std::is_base_of_v<Part, odometry::TrackerParameters>) {
    return record.tracker;
  } else {
    // Depends on `Part`, so it stops the build only for a type that belongs to none of the three
    // blocks.
    static_assert(std::is_base_of_v<Part, odometry::SlamParameters>);
    return record.slam;
  }
}

}  // namespace

template <class Part>
Part& ParameterRecord::part() const {
  // Gives write access although the method is const, because a const `unique_ptr` does not make
  // its target const.
  return blockOf<Part>(*record_);
}

template <class Part>
const Part& defaultPart() {
  // The defaults are const, so `blockOf` deduces a const record and the part cannot be changed.
  return blockOf<Part>(defaultParameters());
}

// The templates are defined in this source file, so other files can link only against the
// instantiations listed here. A new part type needs its own line, or its users fail to link.
#define QUILLMERE_INSTANTIATE_PART(Part)                  \
  template odometry::Part& ParameterRecord::part() const; \
  template const odometry::Part& defaultPart();
QUILLMERE_INSTANTIATE_PART(OdometryAutoExposureParameters)
QUILLMERE_INSTANTIATE_PART(OdometryFilterParameters)
QUILLMERE_INSTANTIATE_PART(OdometryFusionParameters)
QUILLMERE_INSTANTIATE_PART(OdometryInputParameters)
QUILLMERE_INSTANTIATE_PART(OdometryJumpFilterParameters)
QUILLMERE_INSTANTIATE_PART(OdometryPropagationParameters)
QUILLMERE_INSTANTIATE_PART(OdometryRestParameters)
QUILLMERE_INSTANTIATE_PART(OdometryRunParameters)
QUILLMERE_INSTANTIATE_PART(OdometryStatusParameters)
QUILLMERE_INSTANTIATE_PART(OdometryTrailParameters)
QUILLMERE_INSTANTIATE_PART(OdometryTriangulationParameters)
QUILLMERE_INSTANTIATE_PART(OdometryVisualParameters)
QUILLMERE_INSTANTIATE_PART(TrackerCameraParameters)
QUILLMERE_INSTANTIATE_PART(TrackerDepthParameters)
QUILLMERE_INSTANTIATE_PART(TrackerDetectorParameters)
QUILLMERE_INSTANTIATE_PART(TrackerFrontEndParameters)
QUILLMERE_INSTANTIATE_PART(TrackerOpticalFlowParameters)
QUILLMERE_INSTANTIATE_PART(TrackerRansacParameters)
QUILLMERE_INSTANTIATE_PART(TrackerRectificationParameters)
QUILLMERE_INSTANTIATE_PART(TrackerStereoParameters)
QUILLMERE_INSTANTIATE_PART(TrackerVideoParameters)
QUILLMERE_INSTANTIATE_PART(SlamFeatureParameters)
QUILLMERE_INSTANTIATE_PART(SlamFilterUpdateParameters)
QUILLMERE_INSTANTIATE_PART(SlamIcpParameters)
QUILLMERE_INSTANTIATE_PART(SlamLandmarkParameters)
QUILLMERE_INSTANTIATE_PART(SlamLoopClosureParameters)
QUILLMERE_INSTANTIATE_PART(SlamLoopDetectionParameters)
QUILLMERE_INSTANTIATE_PART(SlamMapParameters)
QUILLMERE_INSTANTIATE_PART(SlamOptimizerParameters)
QUILLMERE_INSTANTIATE_PART(SlamReconstructionParameters)
#undef QUILLMERE_INSTANTIATE_PART

odometry::EkfParameters ekfParameters() {
  const auto& odometry = defaultOdometryParameters();
  // The same block is passed three times; it serves in turn as the filter, trail and propagation
  // part.
  return {odometry, odometry, odometry};
}

odometry::EkfParameters ekfParameters(const odometry::OdometryFilterParameters& filter) {
  const auto& odometry = defaultOdometryParameters();
  return {filter, odometry, odometry};
}

odometry::EkfParameters ekfParameters(const odometry::OdometryTrailParameters& trail) {
  const auto& odometry = defaultOdometryParameters();
  return {odometry, trail, odometry};
}

odometry::EkfParameters ekfParameters(const odometry::OdometryPropagationParameters& propagation) {
  const auto& odometry = defaultOdometryParameters();
  return {odometry, odometry, propagation};
}

odometry::EkfParameters ekfParameters(const ParameterRecord& record) {
  return {record.odometry, record.odometry, record.odometry};
}

tracker::TrackerSettings trackerSettings(const odometry::TrackerParameters& tracker) {
  // The caller's tracker block is paired with the odometry side of settings built from the
  // defaults.
  return {tracker, tracker::TrackerSettings(defaultParameters()).odometry};
}

}  // namespace support

#pragma once

#include "odometry/ekf_parameters.hpp"
#include "tracker/tracker_settings.hpp"

#include <memory>

namespace odometry {
struct Parameters;
struct OdometryParameters;
struct TrackerParameters;
struct SlamParameters;
}  // namespace odometry

namespace support {

// The parameter record and its blocks at their defaults, alive for the whole run. A test that
// changes no key of a block takes it from here instead of declaring a record, so that it includes
// no definition it does not read and a key added to another block does not rebuild it.
const odometry::Parameters& defaultParameters();
const odometry::OdometryParameters& defaultOdometryParameters();
const odometry::TrackerParameters& defaultTrackerParameters();
const odometry::SlamParameters& defaultSlamParameters();
// The same record, for a component that holds its record by shared pointer.
std::shared_ptr<const odometry::Parameters> sharedDefaultParameters();

// One part of a block at its defaults (the default record's), alive for the whole run: a test that
// only passes it on includes no definition, one that reads its keys includes only that part's.
template <class Part>
const Part& defaultPart();

// The filter's parts at their defaults but the one given, which must outlive the filter.
odometry::EkfParameters ekfParameters();
odometry::EkfParameters ekfParameters(const odometry::OdometryFilterParameters& filter);
odometry::EkfParameters ekfParameters(const odometry::OdometryTrailParameters& trail);
odometry::EkfParameters ekfParameters(const odometry::OdometryPropagationParameters& propagation);

// A record at its defaults that a test changes through its blocks or their parts, for components
// that take the whole record: the blocks are the record's own, so a change reaches every component
// that holds it, and the test includes only the definitions of the blocks or parts it changes. The
// record outlives the components while this object does.
class ParameterRecord {
 public:
  ParameterRecord();
  ~ParameterRecord();
  ParameterRecord(const ParameterRecord&) = delete;
  ParameterRecord& operator=(const ParameterRecord&) = delete;

 private:
  const std::unique_ptr<odometry::Parameters> record_;

 public:
  odometry::Parameters& whole;
  odometry::OdometryParameters& odometry;
  odometry::TrackerParameters& tracker;
  odometry::SlamParameters& slam;

  // One part of a block (e.g. `part<odometry::OdometryRunParameters>()`), for a test that changes
  // only that part's keys and so includes only its definition.
  template <class Part>
  Part& part() const;
};

// The filter's parts of `record`.
odometry::EkfParameters ekfParameters(const ParameterRecord& record);

// The tracker's settings over `tracker` (which must outlive them), the odometry keys beside it at
// their defaults.
tracker::TrackerSettings trackerSettings(
    const odometry::TrackerParameters& tracker = defaultTrackerParameters());

}  // namespace support

#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace odometry {

// Holds back isolated readings of one IMU sensor that jump away from the last accepted reading, and
// passes the rest on in arrival order. A jump that lasts longer than the suspect buffer is taken as
// real motion: the held readings are all passed on and the newest becomes the reference.
//
// Threads: not locked; one thread at a time feeds and polls a filter.
class ImuAnomalyFilter {
 public:
  virtual ~ImuAnomalyFilter() = default;

  // Classifies one reading (time in seconds); only the value takes part in the decision.
  virtual void add(const Eigen::Vector3d& value, double time) = 0;

  // The oldest reading ready to leave. False, arguments untouched, when none is ready; nothing
  // leaves while a reading is held as suspect, so readings leave in their arrival order.
  virtual bool poll(double& time, Eigen::Vector3d& value) = 0;
};

// `bufferSize`: the most suspect readings held at once (0 passes every reading). `level`: the
// largest distance from the reference value (same unit as the readings) of a normal reading.
std::unique_ptr<ImuAnomalyFilter> buildImuAnomalyFilter(uint64_t bufferSize, double level);

}  // namespace odometry

#pragma once

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct ImuSample;
struct OdometryInputParameters;

// Pairs the gyroscope stream (the leader) with the accelerometer stream (the follower) into
// ImuSample records. Every pair carries a gyroscope reading with its time and the accelerometer
// reading nearest to it, not interpolated; a gyroscope reading is paired only once
// `sampleSyncLag` of them are queued and the accelerometer stream has reached its time, so that
// both streams may arrive somewhat out of order.
//
// Threads: any; one internal mutex guards the queues.
class ImuLeaderFollowerSync {
 public:
  virtual ~ImuLeaderFollowerSync() = default;

  // An accelerometer reading (m/s²) at `time` seconds.
  virtual void addFollower(const Eigen::Vector3d& acc, double time) = 0;

  // A gyroscope reading (rad/s) at `time` seconds.
  virtual void addLeader(const Eigen::Vector3d& gyro, double time) = 0;

  // At most one pair per call, earliest gyroscope time first; false when none is ready.
  virtual bool pollSynced(ImuSample& out) = 0;

  // At the end of the input: as pollSynced, without waiting for more readings. Pairs the earliest
  // queued gyroscope reading with the nearest queued accelerometer reading; false when either
  // stream has nothing queued.
  virtual bool pollRemaining(ImuSample& out) = 0;
};

// `parameters` must outlive the pairing.
std::unique_ptr<ImuLeaderFollowerSync> buildImuLeaderFollowerSync(
    const OdometryInputParameters& parameters);

}  // namespace odometry

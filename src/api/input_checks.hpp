#pragma once

#include "api/types.hpp"
#include "util/counted_warning.hpp"

namespace api {

struct FrameInput;

// Refuses sensor data whose numbers no sensor gives, where it enters the session: non-finite
// values or times, a time before the stream's previous one, rates and accelerations far beyond
// any IMU, GNSS coordinates off the globe, an external pose without a rotation or with a
// covariance that is not positive definite. A refusal is warned about with a count per kind
// (util::CountedWarning), never one line per sample.
//
// Threads: each stream's accept call comes from one thread at a time, as the inputs are called.
class InputChecks {
 public:
  // False: the reading goes no further.
  bool acceptGyroscope(double time, const quillmere::Vector3d& angularRate);
  bool acceptAccelerometer(double time, const quillmere::Vector3d& acceleration);
  // A frame input: its time, feature coordinates, per-frame intrinsics and depth scale.
  bool acceptFrame(const FrameInput& frame);
  // The time of a frame set.
  bool acceptFrameTime(double time);
  bool acceptGnss(double time,
                  const quillmere::WgsCoordinates& coordinates,
                  const quillmere::Matrix3& covariance);
  bool acceptExternalPose(const quillmere::Pose& pose,
                          const quillmere::Matrix3& positionCovariance,
                          double orientationVariance);
  // Triggers and lidar scans: only a finite time.
  bool acceptTime(double time, const char* input);

 private:
  // The time of a stream's last accepted sample; only its own input thread touches it.
  struct Clock {
    double last = -1e300;
  };

  bool acceptImu(Clock& clock,
                 util::CountedWarning& warning,
                 const char* sensor,
                 double time,
                 const quillmere::Vector3d& value,
                 double limit,
                 const char* unit);
  bool acceptMonotonic(Clock& clock, util::CountedWarning& warning, const char* input, double time);

  Clock gyroscopeClock_;
  Clock accelerometerClock_;
  Clock frameClock_;
  Clock gnssClock_;
  Clock poseClock_;
  util::CountedWarning gyroscopeWarning_{"Quillmere SDK: WARN: "};
  util::CountedWarning accelerometerWarning_{"Quillmere SDK: WARN: "};
  util::CountedWarning frameWarning_{"Quillmere SDK: WARN: "};
  util::CountedWarning gnssWarning_{"Quillmere SDK: WARN: "};
  util::CountedWarning poseWarning_{"Quillmere SDK: WARN: "};
  util::CountedWarning timeWarning_{"Quillmere SDK: WARN: "};
};

}  // namespace api

#pragma once

#include "support/random.hpp"
#include "support/simulator.hpp"
#include <Eigen/Geometry>

#include <memory>
#include <vector>

// The device's true motion in the synthetic world, one of the simulator's parts.

namespace sim {

class Motion {
 public:
  virtual ~Motion() = default;

  // The analytic state at `time` seconds of the recording; smooth in time, with a continuous
  // acceleration.
  virtual TrajectoryState stateAt(double time) const = 0;

  // When the device starts to move, seconds of the recording: 0 when it moves from the start.
  virtual double motionStart() const = 0;

  // The space the motion keeps clear of its surfaces, world coordinates in metres.
  virtual Eigen::AlignedBox3d room() const = 0;

  // Pillars inside the room that the motion walks around; none by default.
  virtual std::vector<Eigen::AlignedBox3d> pillars() const { return {}; }
};

// The walk through the hall with pillars (simulator_hall_tour.cpp), its phases drawn from `random`.
std::unique_ptr<Motion> buildHallTour(support::Random& random, double startOffset);

// The lift-off and the handheld walk in a wide hall (simulator_wide_hall.cpp), the hall, the rest
// and the phases drawn from `random`.
std::unique_ptr<Motion> buildLiftOff(support::Random& random, double startOffset);
std::unique_ptr<Motion> buildHandheldWalk(support::Random& random, double startOffset);

// The motion `settings.motion` names, its phases drawn from `random` (the walk takes seven draws,
// the flight ten, before anything else the seed drives).
std::unique_ptr<Motion> buildMotion(const SimulatorSettings& settings, support::Random& random);

}  // namespace sim

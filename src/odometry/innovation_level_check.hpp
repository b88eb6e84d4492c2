#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace odometry {

// Tells a filter that vision suddenly contradicts by the size of its visual updates' velocity
// corrections, normalised with the covariance each update took from the velocity (the noise the
// update used): against their expected scatter, against the level they kept in the seconds
// before. The normalised squares of a consistent filter average one per degree of freedom; this
// filter's are far above that (the visual noise under-states the real scatter) and vary with the
// scene, but stay within a few times their own recent level. A velocity the tracks contradict (an
// accelerometer's jolt taken for motion, a monocular scale thrown off) raises them tenfold within
// half a second.
//
// Threads: the back end's processing thread only; no lock.
class InnovationLevelCheck {
 public:
  virtual ~InnovationLevelCheck() = default;

  // One frame's visual update, frames in time order: the change it made to the velocity (m/s)
  // and the velocity's covariance before and after it (m²/s²). A frame without an update may be
  // left out.
  virtual void addFrame(double time,
                        const Eigen::Vector3d& correction,
                        const Eigen::Matrix3d& covarianceBefore,
                        const Eigen::Matrix3d& covarianceAfter) = 0;

  // Forgets every frame: a rest's zero-velocity updates left the velocity known far better than
  // any visual update knows it, and the corrections of the motion after it climb against that
  // as those of a start do.
  virtual void restart() = 0;

  // The latest window's level over the level before it, when it is beyond what a consistent
  // filter's scatter and the scene's changes give.
  virtual std::optional<double> rise() const = 0;

  // How far back the evidence of a rise reaches, seconds.
  virtual double evidenceSeconds() const = 0;
};

std::unique_ptr<InnovationLevelCheck> buildInnovationLevelCheck();

}  // namespace odometry

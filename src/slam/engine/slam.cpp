#include "slam/slam.hpp"

#include <stdexcept>

namespace slam {

std::unique_ptr<Slam> Slam::create(const odometry::Parameters&, api::OutputProcessor*) {
  throw std::runtime_error("useSlam: the SLAM engine is not part of this build yet");
}

std::unique_ptr<Slam> builtWithoutSupport(const odometry::Parameters&, api::OutputProcessor*) {
  throw std::runtime_error("built without support");
}

}  // namespace slam

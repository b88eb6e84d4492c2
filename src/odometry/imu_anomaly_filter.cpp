/*
 * Splits readings into an accepted queue and a suspect queue by their distance from the last
 * accepted value. The next add() decides the suspects' fate: a normal reading discards them, an
 * overflow promotes them. Since poll() is blocked meanwhile, one add() can free several readings
 * at once.
 */
#include "odometry/imu_anomaly_filter.hpp"

#include <deque>

namespace odometry {

namespace {

struct Reading {
  double time = 0;
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

class ImuAnomalyFilterImpl final : public ImuAnomalyFilter {
 public:
  ImuAnomalyFilterImpl(uint64_t bufferSize, double level)
      : levelSquared_(level * level), bufferSize_(bufferSize) {}

  void add(const Eigen::Vector3d& value, double time) override {
    const Reading reading{time, value};
    // The first reading has nothing to be compared with and is accepted. The limit is inclusive:
    // at level 3, a distance of exactly 3 passes.
    if (!hasReference_ || (value - reference_.value).squaredNorm() <= levelSquared_) {
      // The suspects were isolated outliers.
      suspects_.clear();
      accepted_.push_back(reading);
    } else if (suspects_.size() < bufferSize_) {
      // The reference stays put here, so suspects are never compared with each other.
      suspects_.push_back(reading);
      return;
    } else {
      // One outlier more than the buffer holds: the jump is real.
      accepted_.insert(accepted_.end(), suspects_.begin(), suspects_.end());
      suspects_.clear();
      accepted_.push_back(reading);
    }
    reference_ = reading;
    hasReference_ = true;
  }

  bool poll(double& time, Eigen::Vector3d& value) override {
    if (!suspects_.empty() || accepted_.empty()) {
      return false;
    }
    time = accepted_.front().time;
    value = accepted_.front().value;
    accepted_.pop_front();
    return true;
  }

 private:
  const double levelSquared_;
  const uint64_t bufferSize_;
  Reading reference_;  // the last accepted reading; only its value is used
  std::deque<Reading> accepted_;
  std::deque<Reading> suspects_;
  bool hasReference_ = false;
};

}  // namespace

std::unique_ptr<ImuAnomalyFilter> buildImuAnomalyFilter(uint64_t bufferSize, double level) {
  return std::make_unique<ImuAnomalyFilterImpl>(bufferSize, level);
}

}  // namespace odometry

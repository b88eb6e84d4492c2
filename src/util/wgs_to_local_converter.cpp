/*
 * Converts positions in degrees to metre offsets from an origin and back, with one linear scale
 * per axis. The first accepted fix sets the origin and the longitude scale together under the
 * mutex, and they stay fixed afterwards, so both directions agree. Later accepted fixes change
 * only the remembered result. Points converted back before that first fix use the default origin,
 * and so belong to a different frame.
 */
#include "util/wgs_to_local_converter.hpp"

#include <cmath>
#include <mutex>

namespace util {

namespace {

constexpr double kMetresPerDegreeLatitude = 111132.95277777778;
// Equator circumference in metres over 360 degrees, scaled by cos(latitude) at the origin.
constexpr double kEquatorMetresPerDegree = 40075017.0 / 360.0;
constexpr double kPi = 3.14159265358979323846;

class WgsToLocalConverterImpl final : public WgsToLocalConverter {
 public:
  Eigen::Vector3d toLocal(const quillmere::WgsCoordinates& fix,
                          double accuracy,
                          double maxAccuracy) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before the origin is set, so a poor first fix cannot anchor the frame.
    if (maxAccuracy > 0.0 && (accuracy > maxAccuracy || accuracy < 0.0)) return lastLocal_;
    if (!originSet_) {
      originLatitude_ = fix.latitude;
      originLongitude_ = fix.longitude;
      originAltitude_ = fix.altitude;
      // Meridians converge toward the poles: at 60° the cosine is 0.5, giving about 55660 m per
      // degree.
      metresPerDegreeLongitude_ = std::cos(originLatitude_ * kPi / 180.0) * kEquatorMetresPerDegree;
      originSet_ = true;
    }
    // The fix that sets the origin yields (0, 0, 0); one 0.001° further north has y of about
    // 111.13 m.
    lastLocal_ = Eigen::Vector3d((fix.longitude - originLongitude_) * metresPerDegreeLongitude_,
                                 (fix.latitude - originLatitude_) * kMetresPerDegreeLatitude,
                                 fix.altitude - originAltitude_);
    return lastLocal_;
  }

  quillmere::WgsCoordinates toWgs(const Eigen::Vector3d& local) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    quillmere::WgsCoordinates wgs;
    wgs.latitude = local.y() / kMetresPerDegreeLatitude + originLatitude_;
    wgs.longitude = local.x() / metresPerDegreeLongitude_ + originLongitude_;
    wgs.altitude = local.z() + originAltitude_;
    return wgs;
  }

  double metresPerDegreeLatitude() const override { return kMetresPerDegreeLatitude; }

  double metresPerDegreeLongitude() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Locked because the first accepted fix replaces this scale, unlike the constant latitude
    // scale.
    return metresPerDegreeLongitude_;
  }

 private:
  mutable std::mutex mutex_;
  // Under mutex_. Until the first accepted fix the origin is (0°, 0°, 0 m) with the equator's
  // scale, so that toWgs and metresPerDegreeLongitude never read unset values.
  bool originSet_ = false;
  double originLatitude_ = 0.0;
  double originLongitude_ = 0.0;
  double originAltitude_ = 0.0;
  double metresPerDegreeLongitude_ = kEquatorMetresPerDegree;
  Eigen::Vector3d lastLocal_ = Eigen::Vector3d::Zero();
};

}  // namespace

std::unique_ptr<WgsToLocalConverter> WgsToLocalConverter::create() {
  return std::make_unique<WgsToLocalConverterImpl>();
}

}  // namespace util

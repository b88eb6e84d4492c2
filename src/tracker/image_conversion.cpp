#include "tracker/image_conversion.hpp"

#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <optional>

namespace tracker {

namespace {

// The two views of a stereo pair with equal sensors differ in mean and standard deviation by
// what each sees alone: over the simulator's walk through its room, mapping one onto the other
// moved some grey level by up to 3.6. Below this the two are taken as equally bright.
constexpr double kMaxContentShift = 4.0;

// Grey level v becomes v * scale + offset - scaledMean, rounded.
struct IntensityMap {
  double scale;
  double offset;
  double scaledMean;
};

// The map matchImageIntensities applies; none for a uniform target, which has no deviation to
// scale.
std::optional<IntensityMap> intensityMap(const cv::Mat& reference,
                                         const cv::Mat& target,
                                         double strength) {
  cv::Scalar referenceMean;
  cv::Scalar referenceDeviation;
  cv::meanStdDev(reference, referenceMean, referenceDeviation);
  cv::Scalar targetMean;
  cv::Scalar targetDeviation;
  cv::meanStdDev(target, targetMean, targetDeviation);
  const double sigmaTarget = targetDeviation[0];
  if (sigmaTarget == 0.0) {
    return std::nullopt;
  }
  const double scale =
      ((referenceDeviation[0] - sigmaTarget) * strength + sigmaTarget) / sigmaTarget;
  // An exact integer sum: a double holds it for any image that fits in memory.
  const auto sum = static_cast<std::uint64_t>(cv::sum(target)[0]);
  const double scaledMean =
      static_cast<double>(sum) * scale / (static_cast<double>(target.rows) * target.cols);
  const double offset = (referenceMean[0] - scaledMean) * strength + scaledMean;
  return IntensityMap{scale, offset, scaledMean};
}

void applyIntensityMap(const cv::Mat& source, const IntensityMap& map, cv::Mat& destination) {
  cv::Mat table(1, 256, CV_8UC1);
  for (int v = 0; v < 256; ++v) {
    table.at<std::uint8_t>(v) =
        cv::saturate_cast<std::uint8_t>(std::round(v * map.scale + map.offset - map.scaledMean));
  }
  cv::LUT(source, table, destination);
}

}  // namespace

void rotateImage(const cv::Mat& source, cv::Mat& destination, int quarterTurns) {
  switch (util::positiveModulo(quarterTurns, 4)) {
    case 1:
      cv::rotate(source, destination, cv::ROTATE_90_CLOCKWISE);
      break;
    case 2:
      cv::rotate(source, destination, cv::ROTATE_180);
      break;
    case 3:
      cv::rotate(source, destination, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      if (&source != &destination) {
        source.copyTo(destination);
      }
      break;
  }
}

void matchImageIntensities(const cv::Mat& reference, cv::Mat& target, double strength) {
  if (target.rows == 0) {
    return;
  }
  QUILLMERE_CHECK(reference.type() == CV_8UC1 && target.type() == CV_8UC1);
  if (const std::optional<IntensityMap> map = intensityMap(reference, target, strength)) {
    applyIntensityMap(target, *map, target);
  }
}

bool matchDifferingIntensities(const cv::Mat& reference, const cv::Mat& target, cv::Mat& matched) {
  QUILLMERE_CHECK(reference.type() == CV_8UC1 && target.type() == CV_8UC1);
  if (target.rows == 0) {
    return false;
  }
  const std::optional<IntensityMap> map = intensityMap(reference, target, 1.0);
  if (!map) {
    return false;
  }
  // The map is linear: the ends of the grey scale move the most.
  const double shiftAtBlack = map->offset - map->scaledMean;
  const double shiftAtWhite = 255.0 * (map->scale - 1.0) + shiftAtBlack;
  if (std::abs(shiftAtBlack) <= kMaxContentShift && std::abs(shiftAtWhite) <= kMaxContentShift) {
    return false;
  }
  applyIntensityMap(target, *map, matched);
  return true;
}

}  // namespace tracker

#include "tracker/image_conversion.hpp"

#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>

namespace tracker {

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
  cv::Scalar referenceMean;
  cv::Scalar referenceDeviation;
  cv::meanStdDev(reference, referenceMean, referenceDeviation);
  cv::Scalar targetMean;
  cv::Scalar targetDeviation;
  cv::meanStdDev(target, targetMean, targetDeviation);
  const double sigmaTarget = targetDeviation[0];
  if (sigmaTarget == 0.0) {
    return;
  }
  const double scale =
      ((referenceDeviation[0] - sigmaTarget) * strength + sigmaTarget) / sigmaTarget;
  // An exact integer sum: a double holds it for any image that fits in memory.
  const auto sum = static_cast<std::uint64_t>(cv::sum(target)[0]);
  const double scaledMean =
      static_cast<double>(sum) * scale / (static_cast<double>(target.rows) * target.cols);
  const double offset = (referenceMean[0] - scaledMean) * strength + scaledMean;
  cv::Mat table(1, 256, CV_8UC1);
  for (int v = 0; v < 256; ++v) {
    table.at<std::uint8_t>(v) =
        cv::saturate_cast<std::uint8_t>(std::round(v * scale + offset - scaledMean));
  }
  cv::LUT(target, table, target);
}

}  // namespace tracker

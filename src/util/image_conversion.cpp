/*
 * Picks an OpenCV conversion by the source's channel count. Both converters test type and channels
 * before they write, which is why a false result leaves the output alone.
 */
#include "util/image_conversion.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace util {

using quillmere::ColorFormat;

int eightBitChannels(ColorFormat format) {
  switch (format) {
    case ColorFormat::GRAY:
      return 1;
    case ColorFormat::RGB:
    case ColorFormat::BGR:
      return 3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
      return 4;
    default:
      return 0;
  }
}

bool convertToGray(const cv::Mat& source, cv::Mat& grey, bool blueFirst) {
  const int depth = source.depth();
  // cvtColor throws on other depths, so they are refused first.
  if (depth != CV_8U && depth != CV_16U && depth != CV_32F) return false;
  switch (source.channels()) {
    case 1:
      source.copyTo(grey);
      return true;
    case 3:
      // Channel order matters because the weights differ: 8-bit pure red gives 76, but 29 if taken
      // for blue.
      cv::cvtColor(source, grey, blueFirst ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY);
      return true;
    case 4:
      cv::cvtColor(source, grey, blueFirst ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY);
      return true;
    default:
      return false;
  }
}

bool convertToRgb(const cv::Mat& source, cv::Mat& rgb, bool blueFirst) {
  if (source.depth() != CV_8U) return false;
  switch (source.channels()) {
    case 1:
      cv::cvtColor(source, rgb, cv::COLOR_GRAY2RGB);
      return true;
    case 3:
    case 4:
      if (blueFirst) {
        cv::cvtColor(source, rgb, source.channels() == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGB);
      } else {
        // A four-channel source stays four channels here, so callers must take the pixel size from
        // the result.
        source.copyTo(rgb);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace util

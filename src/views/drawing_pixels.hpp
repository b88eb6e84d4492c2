#pragma once

#include <opencv2/core/types.hpp>

#include <algorithm>
#include <cmath>

namespace api {

// Pixel coordinates of the drawings stay within this range: points far off-screen clip the same,
// and no conversion overflows.
inline constexpr float kFarPixel = 1 << 20;

// The nearest pixel, halves to even; a NaN goes far off-screen.
inline int toPixel(double value) {
  if (std::isnan(value)) return static_cast<int>(-kFarPixel);
  return static_cast<int>(std::nearbyint(std::clamp<double>(value, -kFarPixel, kFarPixel)));
}

// The pixel toward zero; a NaN goes far off-screen.
inline int truncatedPixel(double value) {
  if (std::isnan(value)) return static_cast<int>(-kFarPixel);
  return static_cast<int>(std::clamp<double>(value, -kFarPixel, kFarPixel));
}

inline cv::Point toPoint(double x, double y) {
  return {toPixel(x), toPixel(y)};
}

template <typename T>
cv::Point toPoint(const cv::Point_<T>& p) {
  return toPoint(p.x, p.y);
}

}  // namespace api

#include "slam/orb_descriptor.hpp"

#include "slam/orb_sample_pattern.hpp"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstddef>

namespace slam {

namespace {

constexpr int kPatchRadius = 15;
// π/180 as the single-precision constant the stored descriptors were made with.
constexpr float kRadiansPerDegree = 0.017453292f;

struct SamplePoint {
  float x;
  float y;
};

// The pattern's points in comparison order, first and second point of each pair.
constexpr std::array<SamplePoint, 2 * kOrbSamplePairs.size()> samplePoints() {
  std::array<SamplePoint, 2 * kOrbSamplePairs.size()> points = {};
  for (std::size_t k = 0; k < kOrbSamplePairs.size(); ++k) {
    const OrbSamplePair& pair = kOrbSamplePairs[k];
    points[2 * k] = {static_cast<float>(pair.x1), static_cast<float>(pair.y1)};
    points[2 * k + 1] = {static_cast<float>(pair.x2), static_cast<float>(pair.y2)};
  }
  return points;
}
constexpr std::array<SamplePoint, 2 * kOrbSamplePairs.size()> kSamplePoints = samplePoints();

// Kept in this file, which is built without fused multiply-adds: the products and the sum are
// each rounded to single precision, as they were for the stored descriptors.
inline OrbSampleOffset sampleOffset(float x, float y, float cosine, float sine) {
  return {orbRound(static_cast<double>(x * cosine - y * sine)),
          orbRound(static_cast<double>(y * cosine + x * sine))};
}

}  // namespace

OrbPatchRowHalfWidths orbPatchRowHalfWidths() {
  OrbPatchRowHalfWidths halfWidths = {};
  constexpr int kRoundedRows = 11;  // up to about radius / √2, where the circle turns steep
  for (int v = 0; v <= kRoundedRows; ++v) {
    halfWidths[v] = static_cast<std::int32_t>(
        std::lround(std::sqrt(static_cast<double>(kPatchRadius * kPatchRadius - v * v))));
  }
  // The steep rows mirror the flat ones: row v is as wide as the run of equal widths there says.
  int v0 = 0;
  for (int v = kPatchRadius; v >= kRoundedRows; --v) {
    while (halfWidths[v0] == halfWidths[v0 + 1]) ++v0;
    halfWidths[v] = v0;
    ++v0;
  }
  return halfWidths;
}

bool orbPatchFits(int cx, int cy, int cols, int rows) {
  return cx >= kOrbBorder && cx <= cols - kOrbBorder - 1 && cy >= kOrbBorder &&
         cy <= rows - kOrbBorder - 1;
}

float orbOrientation(const cv::Mat& level,
                     int cx,
                     int cy,
                     const OrbPatchRowHalfWidths& halfWidths) {
  const std::uint8_t* center = level.ptr<std::uint8_t>(cy) + cx;
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(level.step1());
  std::int32_t m10 = 0;
  std::int32_t m01 = 0;
  for (int u = -kPatchRadius; u <= kPatchRadius; ++u) m10 += u * center[u];
  for (int v = 1; v <= kPatchRadius; ++v) {
    const std::uint8_t* below = center + v * step;
    const std::uint8_t* above = center - v * step;
    const int h = halfWidths[v];
    std::int32_t difference = 0;
    for (int u = -h; u <= h; ++u) {
      difference += below[u] - above[u];
      m10 += u * (below[u] + above[u]);
    }
    m01 += v * difference;
  }
  return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

OrbSampleOffset orbSampleOffset(int px, int py, float cosine, float sine) {
  return sampleOffset(static_cast<float>(px), static_cast<float>(py), cosine, sine);
}

void computeOrbDescriptor(const cv::Mat& blurred,
                          int cx,
                          int cy,
                          float angleDegrees,
                          std::array<std::uint8_t, 32>& bytes) {
  const float theta = angleDegrees * kRadiansPerDegree;
  const float cosine = std::cos(theta);
  const float sine = std::sin(theta);
  // All sample offsets first, in a loop without branches or loads that compilers vectorise.
  const int step = static_cast<int>(blurred.step1());
  std::array<int, kSamplePoints.size()> offsets;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const OrbSampleOffset offset =
        sampleOffset(kSamplePoints[i].x, kSamplePoints[i].y, cosine, sine);
    offsets[i] = offset.row * step + offset.column;
  }
  const std::uint8_t* center = blurred.ptr<std::uint8_t>(cy) + cx;
  for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
    const int* pair = offsets.data() + 16 * byte;
    unsigned value = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      value |= static_cast<unsigned>(center[pair[2 * bit]] < center[pair[2 * bit + 1]]) << bit;
    }
    bytes[byte] = static_cast<std::uint8_t>(value);
  }
}

}  // namespace slam

#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

// ORB features of a key frame's image: oriented FAST corners with 256-bit rotated BRIEF
// descriptors. Descriptors are stored in map files and compared with those of earlier sessions,
// so every rounding rule here is part of the format: change none of them.
namespace slam {

// One descriptor of an ORB point, as extracted on one pyramid level.
struct OrbDescriptor {
  // Bit j (0 = least significant) of byte k is comparison 8k + j of the sampling pattern. First
  // in the record and 8-byte aligned, so that it can be read as four 64-bit words.
  alignas(8) std::array<std::uint8_t, 32> bytes = {};
  std::int32_t level = 0;  // pyramid level of the detection, 0 = full resolution
  float angle = 0.0f;      // orientation of the corner, degrees in [0, 360)
};

// One ORB feature of an image.
struct OrbPoint {
  // Pixels of the full-resolution image: the level coordinates times the level's scale.
  float x = 0.0f;
  float y = 0.0f;
  // At least one; more only when multi-level merging added later detections close to this one.
  std::vector<OrbDescriptor> descriptors;
};

// Patches and samples reach this far from a feature's centre pixel; features whose centre lies
// closer to a level's border are dropped.
constexpr int kOrbBorder = 19;

// Half-widths of the rows of the circular orientation patch of radius 15: entry v for rows +v and
// -v, entry 16 is 0. Made symmetric under transposition, so that the patch is the same circle
// whichever axis it is walked along.
using OrbPatchRowHalfWidths = std::array<std::int32_t, 17>;
OrbPatchRowHalfWidths orbPatchRowHalfWidths();

// ORB's rounding of a level coordinate or a rotated sample offset: add 0.5 and truncate toward
// zero. Not symmetric: 2.5 gives 3, but -2.6 gives -2 and -3.0 gives -2.
inline int orbRound(double value) {
  return static_cast<int>(value + 0.5);
}

// Whether a feature centred on pixel (cx, cy) of a `cols` x `rows` level keeps its orientation
// patch and all its descriptor samples inside the level.
bool orbPatchFits(int cx, int cy, int cols, int rows);

// The orientation in degrees, [0, 360), of the intensity centroid of the circular patch around
// pixel (cx, cy) of the 8-bit `level`, which must fit (orbPatchFits). 0 for a uniform patch; the
// angle grows from the +x axis toward +y (rows downwards).
float orbOrientation(const cv::Mat& level, int cx, int cy, const OrbPatchRowHalfWidths& halfWidths);

// Offset from the centre, as (column, row), at which pattern point (px, py) is sampled for a
// feature whose orientation has this cosine and sine (single precision).
struct OrbSampleOffset {
  int column;
  int row;
};
OrbSampleOffset orbSampleOffset(int px, int py, float cosine, float sine);

// The 32 descriptor bytes of a feature centred on pixel (cx, cy) of the blurred 8-bit level
// image, oriented by `angleDegrees`; the feature must fit (orbPatchFits).
void computeOrbDescriptor(const cv::Mat& blurred,
                          int cx,
                          int cy,
                          float angleDegrees,
                          std::array<std::uint8_t, 32>& bytes);

}  // namespace slam

#pragma once

#include <cstddef>
#include <memory>

namespace cv {
class Mat;
}

namespace odometry {
struct SlamFeatureParameters;
}

namespace slam {

// The scale pyramid of ORB extraction: `orbScaleLevels` 8-bit grey images, level 0 at full
// resolution and each further level `orbScaleFactor` times smaller than the one before. The level
// images are allocated once, at creation; building only writes their pixels. Used by one thread
// at a time.
class OrbPyramid {
 public:
  virtual ~OrbPyramid() = default;

  // Copies `image` into level 0, which takes the image's own size and type, and resizes each
  // further level (bilinear) from the one before to its size fixed at creation.
  virtual void build(const cv::Mat& image) = 0;

  virtual std::size_t levelCount() const = 0;

  // Level `n` (0 = full resolution); std::out_of_range at or beyond levelCount().
  virtual cv::Mat& level(std::size_t n) = 0;

  // A new image for display: a copy of level 0 with every further level, in order, copied into
  // its top-left corner at its own size (cut where level 0 is smaller).
  virtual cv::Mat mosaicImage() const = 0;

  // Levels for `width` x `height` images: level i has trunc(width · s + 0.5) columns and
  // trunc(height · s + 0.5) rows with s = orbScaleFactor^-i. Throws std::invalid_argument naming
  // the key when `orbScaleLevels` is 0 or `orbScaleFactor` is not positive, and when a level would
  // be empty. The parameters are read now only.
  static std::unique_ptr<OrbPyramid> create(int width,
                                            int height,
                                            const odometry::SlamFeatureParameters& parameters);
};

}  // namespace slam

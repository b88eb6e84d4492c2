#pragma once

#include <Eigen/Core>

#include <memory>

namespace util {
class Bitmap;
}

namespace tracker {

// Dense disparity of a rectified stereo pair with OpenCV's block matcher, and its conversion to
// points, distances and display colours. Disparity images hold signed 16-bit values of 16 times
// the disparity in pixels, negative where the matcher found none. One thread at a time: the
// matcher is created on first use and the output images come from an unsynchronised pool.
class DisparityEstimator {
 public:
  virtual ~DisparityEstimator() = default;

  // A new, uninitialised bitmap of the image size with four 8-bit channels: the target of the
  // visualizations.
  virtual std::unique_ptr<util::Bitmap> createVisualizationImage() const = 0;

  // Matches the rectified left and right images, single-channel 8-bit of the estimator's size
  // (anything else is fatal). The result comes from the pool "disparity image" (at most 100
  // alive) and returns to it when released.
  virtual std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap& left,
                                                         const util::Bitmap& right) = 0;

  // The distance in metres from the left camera of the point seen at pixel (x, y) of
  // `disparity`, or -1 where there is no point (outside the image, disparity below one pixel).
  virtual float getDistanceAt(const util::Bitmap& disparity, int x, int y) const = 0;

  // Writes that point, in the left rectified camera's frame, and returns its squared distance;
  // -1 (and `point` untouched) where there is none.
  virtual float getPointAt(const util::Bitmap& disparity,
                           int x,
                           int y,
                           Eigen::Vector3f& point) const = 0;

  // Paint every pixel of `output` (from createVisualizationImage): grey where the disparity is
  // missing, channel 2 (disparity) or channel 0 (depth) highlighted below one pixel or one metre,
  // brighter for larger disparities or depths.
  virtual void visualizeDisparity(const util::Bitmap& disparity, util::Bitmap& output) const = 0;
  virtual void visualizeDepth(const util::Bitmap& disparity, util::Bitmap& output) const = 0;

  // For rectified images of `width` x `height` pixels; `disparityToDepth` is the stereo
  // rectifier's 4x4 matrix Q mapping (x, y, disparity, 1) to homogeneous 3-D points.
  static std::unique_ptr<DisparityEstimator> create(int width,
                                                    int height,
                                                    const Eigen::Matrix4d& disparityToDepth);
};

}  // namespace tracker

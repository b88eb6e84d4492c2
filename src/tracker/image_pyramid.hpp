#pragma once

#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace odometry {
struct TrackerOpticalFlowParameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

// Which levels of a pyramid carry their Scharr derivatives. Lucas-Kanade reads them at every level
// of the pyramid it starts from and none of a pyramid it only searches in; the duplicate-frame
// check reads the coarsest.
enum class PyramidDerivatives { NONE, COARSEST, ALL };

// One image prepared for pyramidal Lucas-Kanade tracking. Read-only once built, so that any number
// of threads may read it, except through addDerivatives.
class ImagePyramid {
 public:
  virtual ~ImagePyramid() = default;

  // As cv::buildOpticalFlowPyramid makes them with derivatives: per level from full resolution
  // to the coarsest, the 8-bit level image and then its CV_16SC2 Scharr derivatives, each a
  // region padded by the window size inside its buffer. Derivatives not computed are empty
  // CV_16SC2 matrices. The full-resolution level may share the pixels of the image the pyramid
  // was built from.
  virtual const std::vector<cv::Mat>& getLevels() const = 0;

  // Computes the derivatives that `derivatives` asks for and the pyramid lacks; nothing when it
  // has them all. It writes into the level list: call it only while no other thread can read the
  // pyramid (on the thread that built it, before handing it on).
  virtual void addDerivatives(PyramidDerivatives derivatives) = 0;
};

// Builds pyramids into pooled objects whose buffers are reused, so that building pyramids of an
// unchanged image size allocates nothing. Used by one thread at a time (the pool has no lock);
// the pyramids it hands out may be released on any thread.
class ImagePyramidBuilder {
 public:
  virtual ~ImagePyramidBuilder() = default;

  // A pyramid of `image` (8-bit) with `pyrLKWindowSize` padding and at most `pyrLKMaxLevel` + 1
  // levels, both read now; fewer levels when a halved level would be no larger than the window.
  // Only the levels `derivatives` names get derivatives, the same as a full build's. The pyramid
  // comes from the pool "CPU image pyramid": holding more than 100 at once is fatal. The image
  // must stay unchanged while the pyramid is held, since level 0 may share its pixels. OpenCV
  // rejects other element types and windows below 3 with cv::Exception.
  virtual std::shared_ptr<ImagePyramid> build(const cv::Mat& image,
                                              PyramidDerivatives derivatives) = 0;
  virtual std::shared_ptr<ImagePyramid> build(const util::Bitmap& image,
                                              PyramidDerivatives derivatives) = 0;

  // With the derivatives of every level.
  std::shared_ptr<ImagePyramid> build(const cv::Mat& image) {
    return build(image, PyramidDerivatives::ALL);
  }
  std::shared_ptr<ImagePyramid> build(const util::Bitmap& image) {
    return build(image, PyramidDerivatives::ALL);
  }

  // Draws the levels of `pyramid` into `output` for display (see convertPyramidLevelsToColor).
  virtual void visualize(const ImagePyramid& pyramid, cv::Mat& output) const = 0;

  // `parameters` must outlive the builder.
  static std::unique_ptr<ImagePyramidBuilder> create(
      const odometry::TrackerOpticalFlowParameters& parameters);
};

// Whether pyramids `a` and `b` (level vectors as getLevels gives them) show different images.
// The last elements (the coarsest derivatives) differ when their sizes differ or their mean
// absolute difference reaches 2 (pyramids that both lack them pass this test); then the
// full-resolution images differ when their sizes differ, or, unless they share their pixels, when
// their mean absolute difference reaches `maxErrorPerPixel` (when it is positive) or any pixel
// differs (otherwise). Empty vectors throw std::out_of_range.
bool imagePyramidsDiffer(const std::vector<cv::Mat>& a,
                         const std::vector<cv::Mat>& b,
                         double maxErrorPerPixel);

}  // namespace tracker

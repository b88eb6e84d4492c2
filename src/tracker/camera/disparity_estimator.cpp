/*
 * Runs OpenCV's block matcher on a rectified image pair and turns the resulting 16-bit disparity
 * image into 3-D points, distances or colours. The caller computes a disparity image first, then
 * hands it back to the lookup and painting methods, which read only that image and values fixed at
 * construction. Each method that takes images checks their size and type before touching pixels,
 * since the code below indexes rows without further bounds tests. Matching is the step that
 * changes the object: it creates the matcher on first use and draws an output buffer from the
 * pool.
 */
#include "tracker/camera/disparity_estimator.hpp"

#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/mat.hpp>

#include <cmath>
#include <cstdint>

namespace tracker {

namespace {

// The block matcher's window; large enough for the low texture of indoor scenes.
constexpr int kBlockSize = 21;
// Remove disparity speckles of up to 500 pixels whose values vary by 10 (in 1/16 pixel) or less.
constexpr int kSpeckleWindowSize = 500;
constexpr int kSpeckleRange = 10;
// The matcher's fixed-point scale: 16 per pixel.
constexpr float kDisparityScale = 0.0625f;
const cv::Vec4b kMissingColor(170, 170, 170, 255);
const cv::Vec4b kBelowOneColor(0, 0, 255, 255);

// One tenth of the width rounded up to the matcher's granularity of 32, in single precision.
int disparityCount(int width) {
  // Multiplying by 0.03125 divides by 32, so a width of 752 gives 75.2, then 2.35, rounded up to 3
  // and returned as 96. OpenCV requires a multiple of 16, which every multiple of 32 satisfies.
  return static_cast<int>(std::ceil(static_cast<float>(width) * 0.1f * 0.03125f) * 32.0f);
}

// A colour channel from a non-negative float, truncated; NaN gives 0.
uint8_t colorChannel(float value) {
  // Written as a negated comparison so that NaN, for which every comparison is false, lands here
  // too.
  if (!(value > 0.0f)) {
    return 0;
  }
  // Converting a float beyond the range of uint8_t is undefined behaviour, so large values and
  // infinity must be caught before the cast.
  if (value >= 255.0f) {
    return 255;
  }
  return static_cast<uint8_t>(value);
}

class DisparityEstimatorImpl final : public DisparityEstimator {
 public:
  DisparityEstimatorImpl(int width, int height, const Eigen::Matrix4d& disparityToDepth)
      : width_(width),
        height_(height),
        disparityToDepth_(disparityToDepth),
        disparityToDepthFloat_(disparityToDepth.cast<float>()),
        disparityCount_(disparityCount(width)),
        pool_(
            [width, height] {
              // The size is captured by value, so the pool can call this after the constructor's
              // arguments are gone.
              return util::Bitmap::createOfType(width, height, 1, util::Bitmap::DataType::INT16);
            },
            "disparity image") {
    // A positive width also guarantees a disparity count of at least 32.
    QUILLMERE_CHECK(width > 0 && height > 0);
  }

  std::unique_ptr<util::Bitmap> createVisualizationImage() const override {
    return util::Bitmap::createOfType(width_, height_, 4, util::Bitmap::DataType::UINT8);
  }

  std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap& left,
                                                 const util::Bitmap& right) override {
    checkImage(left, 1, util::Bitmap::DataType::UINT8, "left image");
    checkImage(right, 1, util::Bitmap::DataType::UINT8, "right image");
    if (!matcher_) {
      matcher_ = cv::StereoBM::create(disparityCount_, kBlockSize);
      matcher_->setSpeckleWindowSize(kSpeckleWindowSize);
      matcher_->setSpeckleRange(kSpeckleRange);
    }
    std::shared_ptr<util::Bitmap> disparity = pool_.next();
    cv::Mat& output = disparity->asMat();
    // OpenCV reallocates an output matrix whose size or type does not fit. Keeping the address
    // from before the call reveals whether the result really landed in the pooled bitmap's memory.
    const uchar* const pixels = output.data;
    matcher_->compute(left.asMat(), right.asMat(), output);
    // The matcher writes into the pooled buffer, which has the size and type it produces.
    QUILLMERE_CHECK(output.data == pixels);
    return disparity;
  }

  float getDistanceAt(const util::Bitmap& disparity, int x, int y) const override {
    Eigen::Vector3f point;
    const float squaredDistance = getPointAt(disparity, x, y, point);
    // The -1 that means "no point" is passed through, because its square root would be NaN.
    return squaredDistance >= 0.0f ? std::sqrt(squaredDistance) : squaredDistance;
  }

  float getPointAt(const util::Bitmap& disparity,
                   int x,
                   int y,
                   Eigen::Vector3f& point) const override {
    checkImage(disparity, 1, util::Bitmap::DataType::INT16, "disparity image");
    if (x < 0 || x >= width_ || y < 0 || y >= height_) {
      return -1.0f;
    }
    // The raw value counts sixteenths of a pixel: 40 becomes 2.5, 16 becomes 1.0 and is just
    // accepted, and 15 becomes 0.9375 and is rejected below.
    const float d = disparity.asMat().at<int16_t>(y, x) * kDisparityScale;
    // Below one pixel the depth is too uncertain to use (and zero or negative means none).
    if (d < 1.0f) {
      return -1.0f;
    }
    const Eigen::Vector4f homogeneous =
        disparityToDepthFloat_ *
        Eigen::Vector4f(static_cast<float>(x), static_cast<float>(y), d, 1.0f);
    // The matrix yields homogeneous coordinates, so x, y and z become lengths only after division
    // by w.
    point = homogeneous.head<3>() / homogeneous.w();
    return point.squaredNorm();
  }

  void visualizeDisparity(const util::Bitmap& disparity, util::Bitmap& output) const override {
    checkImage(disparity, 1, util::Bitmap::DataType::INT16, "disparity image");
    checkImage(output, 4, util::Bitmap::DataType::UINT8, "visualization image");
    // One third of the search range, so channels 2, 1 and 0 saturate at one, two and three thirds
    // of it. With 96 disparities the scale is 32, and a disparity of 16 gives channels 0 to 2 the
    // values 42, 63 and 127.
    const float scale = static_cast<float>(disparityCount_) / 3.0f;
    const cv::Mat& disparities = disparity.asMat();
    cv::Mat& colors = output.asMat();
    for (int y = 0; y < height_; ++y) {
      const int16_t* row = disparities.ptr<int16_t>(y);
      cv::Vec4b* colorRow = colors.ptr<cv::Vec4b>(y);
      for (int x = 0; x < width_; ++x) {
        const float d = row[x] * kDisparityScale;
        if (d <= 0.0f) {
          colorRow[x] = kMissingColor;
        } else if (d < 1.0f) {
          colorRow[x] = kBelowOneColor;
        } else {
          const float value = 255.0f * d;
          colorRow[x] = cv::Vec4b(colorChannel(value / (3.0f * scale)),
                                  colorChannel(value / (2.0f * scale)),
                                  colorChannel(value / scale),
                                  255);
        }
      }
    }
  }

  void visualizeDepth(const util::Bitmap& disparity, util::Bitmap& output) const override {
    checkImage(disparity, 1, util::Bitmap::DataType::INT16, "disparity image");
    checkImage(output, 4, util::Bitmap::DataType::UINT8, "visualization image");
    const cv::Mat& disparities = disparity.asMat();
    cv::Mat& colors = output.asMat();
    for (int y = 0; y < height_; ++y) {
      const int16_t* row = disparities.ptr<int16_t>(y);
      cv::Vec4b* colorRow = colors.ptr<cv::Vec4b>(y);
      for (int x = 0; x < width_; ++x) {
        const Eigen::Vector4d homogeneous =
            disparityToDepth_ * Eigen::Vector4d(x, y, row[x] * kDisparityScale, 1.0);
        // This is z along the optical axis, not the length of the ray that getDistanceAt returns.
        // The disparity itself is not tested here; the colour depends on the resulting depth
        // alone.
        const float depth = static_cast<float>(homogeneous.z() / homogeneous.w());
        if (depth <= 0.0f) {
          colorRow[x] = kMissingColor;
        } else if (depth < 1.0f) {
          // The highlight marks very near points here, whereas in visualizeDisparity the same
          // colour marks very small disparities, which belong to far ones.
          colorRow[x] = kBelowOneColor;
        } else {
          // Full brightness at 40 m (channel 0), 26.7 m (channel 1) and 13.3 m (channel 2).
          const float value = 255.0f * depth;
          // At a depth of 10 the value is 2550, giving 63, 95 and 191 for channels 0 to 2.
          colorRow[x] = cv::Vec4b(colorChannel(value / 40.0f),
                                  colorChannel(value / (80.0f / 3.0f)),
                                  colorChannel(value / (40.0f / 3.0f)),
                                  255);
        }
      }
    }
  }

 private:
  // Images of another size or kind would be read or written past their end.
  void checkImage(const util::Bitmap& image,
                  int channels,
                  util::Bitmap::DataType dataType,
                  const char* role) const {
    if (image.getWidth() != width_ || image.getHeight() != height_ ||
        image.getChannels() != channels || image.getDataType() != dataType) {
      util::fatal(
          "disparity estimator for %dx%d images got a %s of %dx%d with %d channel(s) of data type "
          "%d, needs %d channel(s) of data type %d",
          width_,
          height_,
          role,
          image.getWidth(),
          image.getHeight(),
          image.getChannels(),
          static_cast<int>(image.getDataType()),
          channels,
          static_cast<int>(dataType));
    }
  }

  const int width_;
  const int height_;
  const Eigen::Matrix4d disparityToDepth_;
  // Single-precision copy for the point lookups; visualizeDepth uses the double matrix.
  const Eigen::Matrix4f disparityToDepthFloat_;
  // Both the matcher's search range and the colour scale of visualizeDisparity come from this, so
  // they stay in step.
  const int disparityCount_;
  util::Allocator<util::Bitmap> pool_;
  // Empty until the first computeDisparity call, then reused with its settings. The const methods
  // do not need it.
  cv::Ptr<cv::StereoBM> matcher_;
};

}  // namespace

// The matrix is copied into the estimator, so the caller need not keep it alive.
std::unique_ptr<DisparityEstimator> DisparityEstimator::create(
    int width, int height, const Eigen::Matrix4d& disparityToDepth) {
  return std::make_unique<DisparityEstimatorImpl>(width, height, disparityToDepth);
}

}  // namespace tracker

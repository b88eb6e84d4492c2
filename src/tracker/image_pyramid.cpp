#include "tracker/image_pyramid.hpp"

#include "codegen/tracker_optical_flow_parameters.hpp"
#include "tracker/camera/pyramid_visualization.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

namespace tracker {

namespace {

// A mean absolute difference of the coarsest derivatives at or above this tells two pictures
// apart without looking at the full resolution.
constexpr double kCoarseMaxErrorPerPixel = 2.0;

class CpuImagePyramid final : public ImagePyramid {
 public:
  const std::vector<cv::Mat>& getLevels() const override { return levels_; }

  void addDerivatives(PyramidDerivatives derivatives) override {
    const std::size_t count = images_.size();
    std::size_t first = count;
    if (derivatives == PyramidDerivatives::ALL) {
      first = 0;
    } else if (derivatives == PyramidDerivatives::COARSEST) {
      first = count - 1;
    }
    for (std::size_t level = first; level < count; ++level) {
      cv::Mat& slot = levels_[2 * level + 1];
      if (!slot.empty()) continue;
      // A one-level build on a level image computes the derivatives and their padding as the full
      // build would. OpenCV takes the image as it is only from a header it knows as a region.
      const cv::Mat& image = images_[level];
      cv::Size whole;
      cv::Point offset;
      image.locateROI(whole, offset);
      cv::Mat buffer = image;
      buffer.adjustROI(offset.y,
                       whole.height - offset.y - image.rows,
                       offset.x,
                       whole.width - offset.x - image.cols);
      std::vector<cv::Mat>& scratch = derivativeBuffers_[level];
      if (!scratch.empty()) scratch[0] = cv::Mat();
      cv::buildOpticalFlowPyramid(cv::Mat(buffer, cv::Rect(offset, image.size())),
                                  scratch,
                                  cv::Size(windowSize_, windowSize_),
                                  0,
                                  true,
                                  kPyramidBorder,
                                  kDerivativeBorder,
                                  true);
      slot = scratch.at(1);
    }
  }

  void build(const cv::Mat& image,
             int windowSize,
             int maxLevel,
             PyramidDerivatives derivatives) {
    // A level 0 that shared an earlier input must not become the target of this build, which
    // would write into that input's pixels.
    if (levelZeroBorrowed_) {
      images_[0] = cv::Mat();
    }
    // Refilled below: its headers show the last build's levels.
    levels_.clear();
    cv::buildOpticalFlowPyramid(image,
                                images_,
                                cv::Size(windowSize, windowSize),
                                maxLevel,
                                false,
                                kPyramidBorder,
                                kDerivativeBorder,
                                true);
    levelZeroBorrowed_ = images_[0].data == image.data;
    windowSize_ = windowSize;
    for (const cv::Mat& level : images_) {
      levels_.push_back(level);
      levels_.emplace_back(0, 0, CV_16SC2);
    }
    derivativeBuffers_.resize(images_.size());
    addDerivatives(derivatives);
  }

 private:
  static constexpr int kPyramidBorder = cv::BORDER_REFLECT_101;
  static constexpr int kDerivativeBorder = cv::BORDER_CONSTANT;

  std::vector<cv::Mat> levels_;
  // The level images alone, as OpenCV builds them, and per level the list a derivative build
  // writes into: both kept for their buffers.
  std::vector<cv::Mat> images_;
  std::vector<std::vector<cv::Mat>> derivativeBuffers_;
  int windowSize_ = 0;
  bool levelZeroBorrowed_ = false;
};

class ImagePyramidBuilderImpl final : public ImagePyramidBuilder {
 public:
  explicit ImagePyramidBuilderImpl(const odometry::TrackerOpticalFlowParameters& parameters)
      : parameters_(parameters),
        pool_([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid") {}

  std::shared_ptr<ImagePyramid> build(const cv::Mat& image,
                                      PyramidDerivatives derivatives) override {
    std::shared_ptr<CpuImagePyramid> pyramid = pool_.next();
    pyramid->build(image, parameters_.pyrLKWindowSize, parameters_.pyrLKMaxLevel, derivatives);
    return pyramid;
  }

  std::shared_ptr<ImagePyramid> build(const util::Bitmap& image,
                                      PyramidDerivatives derivatives) override {
    return build(image.asMat(), derivatives);
  }

  void visualize(const ImagePyramid& pyramid, cv::Mat& output) const override {
    convertPyramidLevelsToColor(pyramid.getLevels(), output);
  }

 private:
  const odometry::TrackerOpticalFlowParameters& parameters_;
  util::Allocator<CpuImagePyramid> pool_;
};

bool sharePixels(const cv::Mat& a, const cv::Mat& b) {
  return a.data == b.data;
}

}  // namespace

std::unique_ptr<ImagePyramidBuilder> ImagePyramidBuilder::create(
    const odometry::TrackerOpticalFlowParameters& parameters) {
  return std::make_unique<ImagePyramidBuilderImpl>(parameters);
}

bool imagePyramidsDiffer(const std::vector<cv::Mat>& a,
                         const std::vector<cv::Mat>& b,
                         double maxErrorPerPixel) {
  const cv::Mat& coarseA = a.at(a.size() - 1);
  const cv::Mat& coarseB = b.at(b.size() - 1);
  if (coarseA.size() != coarseB.size()) {
    return true;
  }
  if (!sharePixels(coarseA, coarseB) && cv::norm(coarseA, coarseB, cv::NORM_L1) >=
                                            kCoarseMaxErrorPerPixel * coarseA.rows * coarseA.cols) {
    return true;
  }
  const cv::Mat& fineA = a.at(0);
  const cv::Mat& fineB = b.at(0);
  if (fineA.size() != fineB.size()) {
    return true;
  }
  if (sharePixels(fineA, fineB)) {
    return false;
  }
  if (maxErrorPerPixel > 0.0) {
    return cv::norm(fineA, fineB, cv::NORM_L1) >= maxErrorPerPixel * fineA.rows * fineA.cols;
  }
  // Any differing pixel: the largest absolute difference is not zero.
  return cv::norm(fineA, fineB, cv::NORM_INF) > 0.0;
}

}  // namespace tracker

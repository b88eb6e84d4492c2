#include "tracker/image_pyramid.hpp"

#include "codegen/parameters.hpp"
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

  void build(const cv::Mat& image, int windowSize, int maxLevel, bool withDerivatives) {
    // A level 0 that shared an earlier input must not become the target of this build, which
    // would write into that input's pixels.
    if (levelZeroBorrowed_) {
      levels_[0] = cv::Mat();
    }
    cv::buildOpticalFlowPyramid(image,
                                levels_,
                                cv::Size(windowSize, windowSize),
                                maxLevel,
                                withDerivatives,
                                cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT,
                                true);
    levelZeroBorrowed_ = levels_[0].data == image.data;
  }

 private:
  std::vector<cv::Mat> levels_;
  bool levelZeroBorrowed_ = false;
};

class ImagePyramidBuilderImpl final : public ImagePyramidBuilder {
 public:
  explicit ImagePyramidBuilderImpl(const odometry::TrackerParameters& parameters)
      : parameters_(parameters),
        pool_([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid") {}

  std::shared_ptr<ImagePyramid> build(const cv::Mat& image) override {
    return build(image, true);
  }

  std::shared_ptr<ImagePyramid> buildImages(const cv::Mat& image) override {
    return build(image, false);
  }

  std::shared_ptr<ImagePyramid> build(const util::Bitmap& image) override {
    return build(image.asMat());
  }

  void visualize(const ImagePyramid& pyramid, cv::Mat& output) const override {
    convertPyramidLevelsToColor(pyramid.getLevels(), output);
  }

 private:
  std::shared_ptr<ImagePyramid> build(const cv::Mat& image, bool withDerivatives) {
    std::shared_ptr<CpuImagePyramid> pyramid = pool_.next();
    pyramid->build(image, parameters_.pyrLKWindowSize, parameters_.pyrLKMaxLevel, withDerivatives);
    return pyramid;
  }

  const odometry::TrackerParameters& parameters_;
  util::Allocator<CpuImagePyramid> pool_;
};

bool sharePixels(const cv::Mat& a, const cv::Mat& b) {
  return a.data == b.data;
}

}  // namespace

std::unique_ptr<ImagePyramidBuilder> ImagePyramidBuilder::create(
    const odometry::TrackerParameters& parameters) {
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

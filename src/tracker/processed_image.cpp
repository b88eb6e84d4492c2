/*
 * Answers corner refinement, optical flow, stereo depth and duplicate comparison for one grey
 * picture by handing its pixels to processing stages shared with other images. Creation checks the
 * pictures, takes a depth frame from the stages' pool and ties that frame's lifetime to the
 * stages. Refinement and disparity read the grey matrix, while tracking and comparison read a
 * pyramid, built at first need and possibly from a separate flow picture.
 */
#include "tracker/processed_image.hpp"

#include "codegen/tracker_rectification_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/camera/disparity_estimator.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/subpixel_refinement.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tracker {

namespace {

// Debug renderings of `visualize`.
constexpr int kVisualizePyramid = 0;
constexpr int kVisualizeDetector = 1;
constexpr int kVisualizeDisparity = 2;
constexpr int kVisualizeDepth = 3;

class ProcessedImageImpl final : public ProcessedImage {
 public:
  // Initialisation follows declaration order, so the base class and `greyMat_` read `grey` before
  // it is moved into `grey_`; declaring `grey_` ahead of `greyMat_` would read an emptied pointer.
  // The base gets an aliasing pointer, which points at the depth-frame maker but owns a share of
  // the whole stages.
  ProcessedImageImpl(std::shared_ptr<ImageProcessorStages> stages,
                     std::shared_ptr<util::Bitmap> grey,
                     std::shared_ptr<util::Bitmap> flowGrey,
                     std::shared_ptr<DepthFrame> depthFrame,
                     int cameraIndex)
      : ProcessedImage(
            grey->getWidth(),
            grey->getHeight(),
            cameraIndex,
            std::move(depthFrame),
            std::shared_ptr<const RgbdDepthFrameMaker>(stages, &stages->depthFrameMaker)),
        stages_(std::move(stages)),
        greyMat_(grey->asMat()),
        grey_(std::move(grey)),
        flowGrey_(std::move(flowGrey)) {}

  void detect(const std::vector<cv::Point2f>& existing,
              int maskRadius,
              std::vector<cv::Point2f>& corners,
              api::FrameVisualizationData* debug) override {
    detectUnrefined(existing, maskRadius, corners, debug);
    if (stages_->subpixelRefiner) {
      stages_->subpixelRefiner->refine(greyMat_, corners);
    }
  }

  void detectUnrefined(const std::vector<cv::Point2f>& existing,
                       int maskRadius,
                       std::vector<cv::Point2f>& corners,
                       api::FrameVisualizationData* debug) override {
    stages_->featureDetector->detect(*this, corners, existing, maskRadius, debug);
  }

  void refineCorners(std::vector<cv::Point2f>& corners,
                     std::size_t begin,
                     std::size_t end) override {
    if (!stages_->subpixelRefiner || begin >= end) return;
    // The refiner takes a whole list, so the range is copied out: with `begin` 2 and `end` 5,
    // corners 2, 3 and 4 are refined and written back to their places. `end` must not exceed the
    // list's size.
    refined_.assign(corners.begin() + begin, corners.begin() + end);
    stages_->subpixelRefiner->refine(greyMat_, refined_);
    std::copy(refined_.begin(), refined_.end(), corners.begin() + begin);
  }

  void track(const Image& previous,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Feature::Status>& status,
             bool useInitialFlow,
             int maxIterations) override {
    // The previous image builds its pyramid here if nothing needed it before. In a chain of frames
    // a pyramid serves first as target and then as source, yet is built once.
    const ImagePyramid& previousPyramid = asProcessed(previous).pyramid();
    stages_->opticalFlow->track(previousPyramid,
                                pyramid(),
                                previousPoints,
                                nextPoints,
                                status,
                                useInitialFlow,
                                maxIterations);
  }

  void computeStereoDepth(const Image& second) override {
    const odometry::TrackerRectificationParameters& parameters = getTrackerSettings().rectification;
    if (!parameters.useRectification && !parameters.alreadyRectified) {
      throw std::runtime_error(
          "stereo depth needs rectified images: set useRectification or alreadyRectified");
    }
    // A frame that already has depth keeps it: a repeated call returns before `second` is looked
    // at.
    DepthFrame& depthFrame = *getDepthFrame();
    if (depthFrame.hasDepthBitmap()) {
      return;
    }
    // Another kind of CPU image will do as the second view, since only its grey matrix is read;
    // `track` is stricter because it needs the other image's pyramid.
    const auto* secondImage = dynamic_cast<const CpuImage*>(&second);
    QUILLMERE_CHECK(secondImage != nullptr);
    const std::unique_ptr<util::Bitmap> left = util::Bitmap::fromOpenCV(greyMat_);
    const std::unique_ptr<util::Bitmap> right = util::Bitmap::fromOpenCV(secondImage->getGrayMat());
    DisparityEstimator& estimator = *stages_->disparityEstimator;
    // The estimator goes along as a bare pointer, which stays valid because the deleter made in
    // `create` keeps the stages for as long as somebody holds the frame.
    depthFrame.setDepthBitmap(estimator.computeDisparity(*left, *right), &estimator);
  }

  bool hasBitmap() const override { return true; }
  bool isPretracked() const override { return false; }
  bool isPlainImage() const override { return true; }

  bool differsFrom(const Image& other) override {
    return imagePyramidsDiffer(asProcessed(other).pyramid().getLevels(),
                               pyramid().getLevels(),
                               getTrackerSettings().video.duplicateFrameMaxErrorPerPixel);
  }

  util::Bitmap* getRawBitmap() const override { return grey_.get(); }
  std::shared_ptr<util::Bitmap> getBitmap() const override { return grey_; }

  // A processed image's depth is a disparity picture, which has no depth scale.
  double getDepthScale() const override { return Image::getDepthScale(); }

  void visualize(cv::Mat& output, int kind) override {
    const std::shared_ptr<util::Bitmap> depth = getSharedDepthBitmap();
    switch (kind) {
      case kVisualizePyramid:
        // Shows only a pyramid that already exists; a debug request does not trigger the build.
        if (pyramid_) {
          stages_->pyramidBuilder->visualize(*pyramid_, output);
        }
        break;
      case kVisualizeDetector:
        stages_->featureDetector->visualize(output);
        break;
      case kVisualizeDisparity:
        if (depth) {
          const std::unique_ptr<util::Bitmap> target = util::Bitmap::fromOpenCV(output);
          stages_->disparityEstimator->visualizeDisparity(*depth, *target);
        }
        break;
      case kVisualizeDepth:
        if (depth) {
          const std::unique_ptr<util::Bitmap> target = util::Bitmap::fromOpenCV(output);
          stages_->disparityEstimator->visualizeDepth(*depth, *target);
        }
        break;
      default:
        break;
    }
  }

  const cv::Mat& getGrayMat() const override { return greyMat_; }

 private:
  // The argument of track and differsFrom: callers pair images of one kind.
  static const ProcessedImageImpl& asProcessed(const Image& image) {
    const auto* processed = dynamic_cast<const ProcessedImageImpl*>(&image);
    QUILLMERE_CHECK(processed != nullptr);
    return *processed;
  }

  // Built with this image's own stages on first need, also when another image asks.
  const ImagePyramid& pyramid() const {
    // The build takes no lock, so every call that may reach it, also through another image's
    // `track` or `differsFrom`, belongs on the one processing thread. The result is kept for good,
    // hence the source picture must not change afterwards.
    if (!pyramid_) {
      pyramid_ = stages_->pyramidBuilder->build(flowGrey_ ? flowGrey_->asMat() : greyMat_);
    }
    return *pyramid_;
  }

  // Destroyed bottom up: the pooled objects go back before the stages that own their pools.
  std::shared_ptr<ImageProcessorStages> stages_;
  // A header over `grey_`'s pixels.
  cv::Mat greyMat_;
  mutable std::shared_ptr<ImagePyramid> pyramid_;
  std::shared_ptr<util::Bitmap> grey_;
  // What the pyramid is built from instead of `grey_`; null: `grey_` itself.
  std::shared_ptr<util::Bitmap> flowGrey_;
  // The corners refineCorners works on.
  std::vector<cv::Point2f> refined_;
};

}  // namespace

// Makes only the depth-frame maker. The other stages start null and must be filled in by whoever
// creates the record; except for the sub-pixel refiner, images use them without a null test.
ImageProcessorStages::ImageProcessorStages(const TrackerSettings& parameters,
                                           const std::vector<Eigen::Matrix4d>& cameraTransforms)
    : depthFrameMaker(parameters, cameraTransforms) {}

// Defined where the stage types are complete: the header only declares them, and `unique_ptr`
// cannot delete an incomplete type.
ImageProcessorStages::~ImageProcessorStages() = default;

std::unique_ptr<ProcessedImage> ProcessedImage::create(
    const std::shared_ptr<ImageProcessorStages>& stages,
    std::shared_ptr<util::Bitmap> grey,
    std::shared_ptr<util::Bitmap> flowGrey,
    const std::shared_ptr<const Camera>& camera,
    int cameraIndex,
    const std::vector<Eigen::Matrix4d>& cameraTransforms) {
  QUILLMERE_CHECK(stages && grey && grey->getChannels() == 1 &&
                  grey->getDataType() == util::Bitmap::DataType::UINT8);
  // Refined corners are positions in `grey`, while flow runs on the pyramid of `flowGrey`; equal
  // sizes let one coordinate mean the same place in both.
  QUILLMERE_CHECK(!flowGrey ||
                  (flowGrey->getWidth() == grey->getWidth() &&
                   flowGrey->getHeight() == grey->getHeight() && flowGrey->getChannels() == 1 &&
                   flowGrey->getDataType() == util::Bitmap::DataType::UINT8));
  // An empty list throws here, before a depth frame leaves the pool. Of three matrices only the
  // first two are used.
  const Eigen::Matrix4d& first = cameraTransforms.at(0);
  const Eigen::Matrix4d* second = cameraTransforms.size() >= 2 ? &cameraTransforms[1] : nullptr;
  std::shared_ptr<DepthFrame> pooled = stages->depthFrameMaker.nextDepthFrame();
  pooled->setup(grey->getWidth(), grey->getHeight(), true, camera, camera, &first, second, 1.0);
  // Whoever keeps the depth frame keeps the stages too: its disparity interpreter is one of them.
  std::shared_ptr<DepthFrame> depthFrame(pooled.get(),
                                         [pooled, keptStages = stages](DepthFrame*) mutable {
                                           // The frame must go back before the stages are
                                           // released, since this may be the last reference to the
                                           // stages that own its pool.
                                           pooled.reset();
                                           keptStages.reset();
                                         });
  return std::make_unique<ProcessedImageImpl>(
      stages, std::move(grey), std::move(flowGrey), std::move(depthFrame), cameraIndex);
}

}  // namespace tracker

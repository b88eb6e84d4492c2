/*
 * Runs the image processor once per RGB-D pair and wraps its result in two images that differ in
 * how they track. The colour image forwards detection and optical flow to the processed image,
 * after unwrapping the other image involved. The depth-camera image moves points by geometry,
 * reading the depth frame of the colour image passed to it as `previous`. The factory gives each
 * image its own depth frame, but only the colour image's frame receives the depth bitmap.
 */
#include "tracker/rgbd_image_factory.hpp"

#include "tracker/depth_frame.hpp"
#include "tracker/depth_reprojection.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/rgbd_depth_frame_maker.hpp"
#include "tracker/tracker_image.hpp"
#include "util/diagnostics.hpp"

#include <utility>

namespace tracker {
namespace {

// The two images of an RGB-D pair: their pixels are those of one processed image, shared by both.
class RgbdImage : public DepthFrameImage {
 public:
  bool hasBitmap() const override { return true; }
  bool isPretracked() const override { return false; }
  bool isPlainImage() const override { return false; }
  util::Bitmap* getRawBitmap() const override { return processed_->getRawBitmap(); }
  std::shared_ptr<util::Bitmap> getBitmap() const override { return processed_->getBitmap(); }
  void visualize(cv::Mat& output, int kind) override { processed_->visualize(output, kind); }
  const cv::Mat& getGrayMat() const override { return processed_->getGrayMat(); }

  const std::shared_ptr<CpuImage>& processed() const { return processed_; }

 protected:
  // The base class is initialised before processed_, so the width and height are read while
  // `processed` still holds the image; the move comes last.
  RgbdImage(std::shared_ptr<CpuImage> processed,
            int cameraIndex,
            std::shared_ptr<DepthFrame> depthFrame,
            std::shared_ptr<const RgbdDepthFrameMaker> maker)
      : DepthFrameImage(processed->getWidth(),
                        processed->getHeight(),
                        cameraIndex,
                        std::move(depthFrame),
                        std::move(maker)),
        processed_(std::move(processed)) {}

 private:
  // Shared ownership lets either image of the pair be destroyed first.
  std::shared_ptr<CpuImage> processed_;
};

// Other kinds of image are passed on as they are: the processed image accepts its own kind.
const Image& processedOf(const Image& image) {
  // Matches both images of a pair, since both derive from RgbdImage. The returned reference does
  // not extend any lifetime, so `image` must outlive its use.
  const auto* rgbd = dynamic_cast<const RgbdImage*>(&image);
  return rgbd != nullptr ? *rgbd->processed() : image;
}

class RgbdColorImage final : public RgbdImage {
 public:
  RgbdColorImage(std::shared_ptr<CpuImage> processed,
                 std::shared_ptr<DepthFrame> depthFrame,
                 std::shared_ptr<const RgbdDepthFrameMaker> maker)
      : RgbdImage(std::move(processed), 0, std::move(depthFrame), std::move(maker)) {}

  void detect(const std::vector<cv::Point2f>& existing,
              int maskRadius,
              std::vector<cv::Point2f>& corners,
              api::FrameVisualizationData* debug) override {
    processed()->detect(existing, maskRadius, corners, debug);
  }

  void track(const Image& previous,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Feature::Status>& status,
             bool useInitialFlow,
             int maxIterations) override {
    // `previous` is normally a wrapper too, and is unwrapped so that the processed image meets its
    // own kind. Points and statuses pass through unchanged.
    processed()->track(
        processedOf(previous), previousPoints, nextPoints, status, useInitialFlow, maxIterations);
  }

  bool differsFrom(const Image& other) override {
    return processed()->differsFrom(processedOf(other));
  }
};

class RgbdDepthCameraImage final : public RgbdImage {
 public:
  RgbdDepthCameraImage(std::shared_ptr<CpuImage> processed,
                       std::shared_ptr<DepthFrame> depthFrame,
                       std::shared_ptr<const RgbdDepthFrameMaker> maker)
      : RgbdImage(std::move(processed), 1, std::move(depthFrame), std::move(maker)) {}

  // Corners are found in the colour image only.
  void detect(const std::vector<cv::Point2f>& /*existing*/,
              int /*maskRadius*/,
              std::vector<cv::Point2f>& /*corners*/,
              api::FrameVisualizationData* /*debug*/) override {
    util::checkFailed(__FILE__, __LINE__);
  }

  // `previous` is the colour image of the same pair, whose depth moves the points into this
  // camera; without a depth picture every point stays where it is (FLOW).
  void track(const Image& previous,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Feature::Status>& status,
             bool /*useInitialFlow*/,
             int /*maxIterations*/) override {
    // Any image with a depth frame is accepted, not just RgbdColorImage. The source is needed for
    // its depth; no pixels are compared here, so the initial flow and the iteration limit have no
    // role.
    const auto* source = dynamic_cast<const DepthFrameImage*>(&previous);
    QUILLMERE_CHECK(source != nullptr);
    trackByDepthReprojection(*source, previousPoints, nextPoints, status);
  }

  // Overrides the base's true, although getBitmap and getGrayMat still return the colour image's
  // pixels. Callers must not take those for a picture from the depth camera.
  bool hasBitmap() const override { return false; }
  // Answered without a comparison: the pixels held here belong to the colour image and say nothing
  // about what the depth camera saw.
  bool differsFrom(const Image& /*other*/) override { return true; }
};

class RgbdImageFactoryImpl final : public RgbdImageFactory {
 public:
  // Creating the maker also creates its first depth frames, so unusable parameters fail here and
  // not at the first pair.
  RgbdImageFactoryImpl(const TrackerSettings& parameters,
                       const std::vector<Eigen::Matrix4d>& cameraTransforms)
      : processor_(ImageProcessor::create(parameters)),
        maker_(std::make_shared<RgbdDepthFrameMaker>(parameters, cameraTransforms)),
        cameraTransforms_(cameraTransforms) {}

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeRgbdImages(
      const std::shared_ptr<const Camera>& camera,
      const util::Bitmap& image,
      const std::shared_ptr<const Camera>& depthCamera,
      const util::Bitmap& depth,
      double depthScale,
      const std::vector<Eigen::Matrix4d>& transforms) override {
    std::shared_ptr<Image> made = processor_->createImage(image, camera, 0, transforms);
    // Both wrappers call CpuImage methods, so the processor's general Image has to be of that
    // kind; the check stops before the size is read through a null pointer.
    std::shared_ptr<CpuImage> processed = std::dynamic_pointer_cast<CpuImage>(made);
    QUILLMERE_CHECK(processed != nullptr);
    const int width = processed->getWidth();
    const int height = processed->getHeight();
    // With no transforms this throws before any depth frame has been taken from the pool.
    const Eigen::Matrix4d& first = cameraTransforms_.at(0);
    const Eigen::Matrix4d* second = cameraTransforms_.size() >= 2 ? &cameraTransforms_[1] : nullptr;
    const bool aligned = depthCamera == nullptr;
    // Without a depth camera the colour camera stands in for it, so both depth frames below are
    // set up with the same camera twice.
    const std::shared_ptr<const Camera>& seenBy = aligned ? camera : depthCamera;

    std::shared_ptr<DepthFrame> colorDepth = maker_->nextDepthFrame();
    // The size is the processed colour image's, not that of `depth`, which may differ when a
    // separate depth camera is used.
    colorDepth->setup(width, height, aligned, camera, seenBy, &first, second, depthScale);
    // The null second argument means there is no disparity estimator: the bitmap holds depth, not
    // disparities. With a depthScale of 0.001, a raw value of 1500 stands for 1.5 metres.
    colorDepth->setDepthBitmap(maker_->copyDepthImage(depth), nullptr);
    std::shared_ptr<DepthFrame> cameraDepth = maker_->nextDepthFrame();
    // This frame describes the depth camera relative to itself, hence aligned and with one camera
    // in both places. It gets no bitmap, so the scale of 1.0 has nothing to convert.
    cameraDepth->setup(width, height, true, seenBy, seenBy, &first, second, 1.0);

    // `processed` is copied into both images and must not be moved into the first, as the second
    // still needs it. Each depth frame has a single owner here and is moved.
    return {std::make_unique<RgbdColorImage>(processed, std::move(colorDepth), maker_),
            std::make_unique<RgbdDepthCameraImage>(processed, std::move(cameraDepth), maker_)};
  }

 private:
  std::unique_ptr<ImageProcessor> processor_;
  // Shared with the images, which give their depth frames back to its pools.
  std::shared_ptr<RgbdDepthFrameMaker> maker_;
  // Kept as a copy because makeRgbdImages passes pointers to its entries to every depth frame
  // setup, long after the caller's vector may be gone.
  std::vector<Eigen::Matrix4d> cameraTransforms_;
};

}  // namespace

std::unique_ptr<RgbdImageFactory> RgbdImageFactory::create(
    const TrackerSettings& parameters, const std::vector<Eigen::Matrix4d>& cameraTransforms) {
  return std::make_unique<RgbdImageFactoryImpl>(parameters, cameraTransforms);
}

}  // namespace tracker

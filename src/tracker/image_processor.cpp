#include "tracker/image_processor.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_optical_flow_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/disparity_estimator.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_conversion.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/processed_image.hpp"
#include "tracker/subpixel_refinement.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/image_conversion.hpp"
#include "util/text.hpp"

#include <opencv2/core/mat.hpp>

#include <array>
#include <stdexcept>

namespace tracker {

namespace {

class ImageProcessorImpl final : public ImageProcessor {
 public:
  explicit ImageProcessorImpl(const TrackerSettings& parameters) : parameters_(parameters) {}

  std::unique_ptr<Image> createImage(const util::Bitmap& bitmap,
                                     const std::shared_ptr<const Camera>& camera,
                                     int cameraIndex,
                                     const std::vector<Eigen::Matrix4d>& transforms) override {
    auto [grey, greyCamera] = convertChannels(bitmap, camera, 0, transforms);
    return ProcessedImage::create(
        stages_, std::move(grey), nullptr, greyCamera, cameraIndex, transforms);
  }

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(
      const util::Bitmap& bitmap0,
      const util::Bitmap& bitmap1,
      const std::shared_ptr<const Camera>& camera0,
      const std::shared_ptr<const Camera>& camera1,
      const std::vector<Eigen::Matrix4d>& transforms) override {
    if (!stages_) {
      initialize(bitmap0, camera0, camera1.get(), transforms);
    }
    if (!stereo_) {
      throw std::runtime_error(
          "image processor set up for mono input by its first image got a stereo pair");
    }
    // Camera 1 first: its image takes its depth frame and pool bitmap before camera 0's.
    auto [grey1, greyCamera1] = convertChannels(bitmap1, camera1, 1, transforms);
    auto [grey0, greyCamera0] = convertChannels(bitmap0, camera0, 0, transforms);
    // Two sensors of one model differ by several percent in gain and by a few grey levels in
    // black level, and Lucas-Kanade, which matches camera 0's corners into camera 1, takes
    // brightness differences for motion: at 0.85 times camera 0's gain a third of the matches
    // landed over a pixel off. Camera 1 is then tracked in a copy brought to camera 0's
    // brightness.
    std::shared_ptr<util::Bitmap> flowGrey1 = flowPool_->next();
    if (!matchDifferingIntensities(grey0->asMat(), grey1->asMat(), flowGrey1->asMat())) {
      flowGrey1.reset();
    }
    std::unique_ptr<Image> image1 = ProcessedImage::create(
        stages_, std::move(grey1), std::move(flowGrey1), greyCamera1, 1, transforms);
    std::unique_ptr<Image> image0 =
        ProcessedImage::create(stages_, std::move(grey0), nullptr, greyCamera0, 0, transforms);
    return {std::move(image0), std::move(image1)};
  }

  std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> convertChannels(
      const util::Bitmap& bitmap,
      const std::shared_ptr<const Camera>& camera,
      int undistorterIndex,
      const std::vector<Eigen::Matrix4d>& transforms) override {
    if (!stages_) {
      initialize(bitmap, camera, nullptr, transforms);
    }
    checkInput(bitmap);
    const std::unique_ptr<Undistorter>& undistorter = undistorters_.at(undistorterIndex);
    if (undistorters_[0] && !undistorter) {
      throw std::runtime_error(
          util::format("image processor set up for mono input has no undistorter for camera %d",
                       undistorterIndex));
    }
    const util::Bitmap* working = &bitmap;
    if (convert_) {
      conversionBuffer_ = conversionPool_->next();
      // The first channel is red, a fourth one is ignored.
      if (!util::convertToGray(bitmap.asMat(), conversionBuffer_->asMat())) {
        throw std::runtime_error(
            util::format("an input image of %d channels has no grey form", bitmap.getChannels()));
      }
      working = conversionBuffer_.get();
    }
    if (undistorter) {
      auto [undistortedCamera, undistorted] = undistorter->undistort(*working, camera);
      return {std::move(undistorted), std::move(undistortedCamera)};
    }
    // No undistorter means the conversion ran: the pooled copy goes to the caller alone.
    return {std::move(conversionBuffer_), camera};
  }

 private:
  // Sets everything up for the size and cameras of the first input; `camera1` is null in the
  // mono form.
  void initialize(const util::Bitmap& bitmap,
                  const std::shared_ptr<const Camera>& camera0,
                  const Camera* camera1,
                  const std::vector<Eigen::Matrix4d>& transforms) {
    const odometry::TrackerRectificationParameters& rectification = parameters_.rectification;
    const odometry::TrackerOpticalFlowParameters& opticalFlow = parameters_.opticalFlow;
    inputWidth_ = bitmap.getWidth();
    inputHeight_ = bitmap.getHeight();
    stereo_ = camera1 != nullptr;
    int width = inputWidth_;
    int height = inputHeight_;
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    if (!stereo_) {
      undistorters_[0] = Undistorter::createFromFocalLength(
          width, height, rectification, static_cast<float>(camera0->getFocalLength()));
    } else {
      rectifier_ = StereoRectifier::create(width,
                                           height,
                                           camera0->getParameters(),
                                           camera1->getParameters(),
                                           transforms,
                                           parameters_.stereo,
                                           rectification);
      if (rectifier_) {
        const auto [rectified0, rectified1] = rectifier_->getRectifiedCameras();
        undistorters_[0] = Undistorter::create(rectified0, rectification);
        undistorters_[1] = Undistorter::create(rectified1, rectification);
        disparityToDepth = rectifier_->getDisparityToDepthMatrix();
      }
    }
    if (undistorters_[0]) {
      undistorters_[0]->getUndistortedCamera()->getImageSize(width, height);
    }

    auto stages = std::make_shared<ImageProcessorStages>(parameters_, transforms);
    stages->featureDetector =
        FeatureDetector::create(width, height, parameters_.detector, nullptr, 0);
    if (opticalFlow.subPixMaxIter > 0) {
      stages->subpixelRefiner = SubpixelRefiner::create(opticalFlow);
    }
    stages->pyramidBuilder = ImagePyramidBuilder::create(opticalFlow);
    stages->opticalFlow = PyramidalOpticalFlow::create(opticalFlow);
    stages->disparityEstimator = DisparityEstimator::create(width, height, disparityToDepth);
    stages_ = std::move(stages);

    // Conversion writes images of the input size, before any undistortion.
    const int poolWidth = inputWidth_;
    const int poolHeight = inputHeight_;
    conversionPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [poolWidth, poolHeight] {
          return util::Bitmap::createOfType(
              poolWidth, poolHeight, 1, util::Bitmap::DataType::UINT8);
        },
        "image frame buffer");
    convert_ = bitmap.getChannels() != 1 || !undistorters_[0];
    if (stereo_) {
      flowPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
          [width, height] {
            return util::Bitmap::createOfType(width, height, 1, util::Bitmap::DataType::UINT8);
          },
          "stereo flow image");
    }
  }

  // Every stage and pool is made for the first input's size and 8-bit pixels; anything else
  // would be read past or reallocated behind the stages' backs.
  void checkInput(const util::Bitmap& bitmap) const {
    if (bitmap.getWidth() != inputWidth_ || bitmap.getHeight() != inputHeight_) {
      throw std::runtime_error(util::format(
          "image processor set up for %dx%d images by its first image got one of %dx%d",
          inputWidth_,
          inputHeight_,
          bitmap.getWidth(),
          bitmap.getHeight()));
    }
    if (bitmap.getDataType() != util::Bitmap::DataType::UINT8) {
      throw std::runtime_error(util::format("image processor needs 8-bit images, got data type %d",
                                            static_cast<int>(bitmap.getDataType())));
    }
  }

  const TrackerSettings parameters_;
  // Shared with every image made, which may outlive the processor.
  std::shared_ptr<ImageProcessorStages> stages_;
  std::unique_ptr<util::Allocator<util::Bitmap>> conversionPool_;
  // The grey bitmap taken from the pool last; given away when no undistorter follows.
  std::shared_ptr<util::Bitmap> conversionBuffer_;
  // Every input is first copied or converted into a pooled grey bitmap.
  bool convert_ = false;
  // Stereo only: camera 1's images as its pyramids see them, of the processed images' size.
  std::unique_ptr<util::Allocator<util::Bitmap>> flowPool_;
  std::array<std::unique_ptr<Undistorter>, 2> undistorters_;
  std::unique_ptr<StereoRectifier> rectifier_;
  bool stereo_ = false;
  int inputWidth_ = 0;
  int inputHeight_ = 0;
};

}  // namespace

std::unique_ptr<ImageProcessor> ImageProcessor::create(const TrackerSettings& parameters) {
  return std::make_unique<ImageProcessorImpl>(parameters);
}

}  // namespace tracker

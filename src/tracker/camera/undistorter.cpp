#include "tracker/camera/undistorter.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_rectification_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/image_remap.hpp"
#include "util/text.hpp"

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include <cmath>
#include <stdexcept>

namespace tracker {

namespace {

// Focal lengths that differ by more than this come from another calibration, which the mapping
// built for the first camera does not follow.
constexpr double kFocalLengthTolerance = 1e-6;

class UndistorterImpl final : public Undistorter {
 public:
  explicit UndistorterImpl(std::shared_ptr<const Camera> target)
      : target_(std::move(target)),
        pool_(
            [this] {
              return util::Bitmap::createZeroedOfType(
                  targetWidth_, targetHeight_, 1, util::Bitmap::DataType::UINT8);
            },
            "Undistorter image") {
    QUILLMERE_CHECK(target_ != nullptr);
    target_->getImageSize(targetWidth_, targetHeight_);
  }

  std::shared_ptr<const Camera> getUndistortedCamera() const override { return target_; }

  std::pair<std::shared_ptr<const Camera>, std::shared_ptr<util::Bitmap>> undistort(
      const util::Bitmap& image, const std::shared_ptr<const Camera>& camera) override {
    if (image.getChannels() != 1 || image.getDataType() != util::Bitmap::DataType::UINT8) {
      throw std::runtime_error(util::format(
          "undistortion needs images with one 8-bit channel, got %d channel(s) of data type %d",
          image.getChannels(),
          static_cast<int>(image.getDataType())));
    }
    if (camera == nullptr) {
      throw std::runtime_error("undistortion needs the camera model of the image, got none");
    }
    if (!source_) {
      buildRemap(image.getWidth(), image.getHeight(), camera);
    } else {
      // The table holds source offsets for the first size: another size would be read past.
      if (image.getWidth() != sourceWidth_ || image.getHeight() != sourceHeight_) {
        throw std::runtime_error(
            util::format("undistortion was set up for %dx%d images, got one of %dx%d",
                         sourceWidth_,
                         sourceHeight_,
                         image.getWidth(),
                         image.getHeight()));
      }
      const double difference = std::abs(source_->getFocalLength() - camera->getFocalLength());
      if (difference > kFocalLengthTolerance) {
        util::warn("Per-frame camera parameters ignored in undistortion (diff %g)\n", difference);
      }
    }

    // The remap reads rows packed without padding; a caller's strided rows are packed first.
    const cv::Mat& pixels = image.asMat();
    const cv::Mat* source = &pixels;
    if (!pixels.isContinuous()) {
      pixels.copyTo(packed_);
      source = &packed_;
    }
    std::shared_ptr<util::Bitmap> output = pool_.next();
    cv::Mat& target = output->asMat();
    // A holder that replaced the pooled pixels would make the remap write past them.
    QUILLMERE_CHECK(target.cols == targetWidth_ && target.rows == targetHeight_ &&
                    target.type() == CV_8UC1 && target.isContinuous());
    remap_->remap(source->data, 1, 1, true, target.data);
    return {target_, std::move(output)};
  }

 private:
  void buildRemap(int width, int height, const std::shared_ptr<const Camera>& camera) {
    const Camera& target = *target_;
    const Camera& source = *camera;
    const Eigen::Vector2f outside(-1.0f, -1.0f);
    remap_ = util::ImageRemap::create(
        width, height, targetWidth_, targetHeight_, [&](const int& x, const int& y) {
          Eigen::Vector3d ray;
          if (!target.pixelToRay(Eigen::Vector2d(x, y), ray)) {
            return outside;
          }
          Eigen::Vector2d pixel;
          if (!source.rayToPixel(ray, pixel)) {
            return outside;
          }
          return Eigen::Vector2f(pixel.cast<float>());
        });
    source_ = camera;
    sourceWidth_ = width;
    sourceHeight_ = height;
  }

  std::shared_ptr<const Camera> target_;
  int targetWidth_ = 0;
  int targetHeight_ = 0;
  // Output images; the factory reads the target size, set before the first next().
  util::Allocator<util::Bitmap> pool_;
  // Set by the first undistort, with the size of its image.
  std::shared_ptr<const Camera> source_;
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  std::unique_ptr<util::ImageRemap> remap_;
  // Packed copy of a source with padded rows, reused between frames.
  cv::Mat packed_;
};

}  // namespace

std::unique_ptr<Undistorter> Undistorter::create(
    std::shared_ptr<const Camera> target,
    const odometry::TrackerRectificationParameters& parameters) {
  if (!parameters.useRectification || parameters.alreadyRectified) {
    return nullptr;
  }
  return std::make_unique<UndistorterImpl>(std::move(target));
}

std::unique_ptr<Undistorter> Undistorter::createFromFocalLength(
    int width,
    int height,
    const odometry::TrackerRectificationParameters& parameters,
    float focalLength) {
  if (!parameters.useRectification) {
    return nullptr;
  }
  if (parameters.alreadyRectified) {
    throw std::runtime_error(
        "useRectification cannot be combined with alreadyRectified for a single camera: its "
        "images are either undistorted here or declared undistorted, set only one of them");
  }
  const int targetWidth = parameters.rectificationTargetWidth;
  float scale = 1.0f;
  int outputWidth = width;
  int outputHeight = height;
  if (targetWidth >= 1) {
    scale = static_cast<float>(targetWidth) / static_cast<float>(width);
    outputWidth = targetWidth;
    outputHeight = static_cast<int>(std::floor(static_cast<float>(height) * scale + 0.5f));
  }
  api::CameraModelParameters record;
  api::initCameraModelParameters(record);
  const float focal = focalLength * parameters.rectificationZoom * scale;
  record.focalLengthX = focal;
  record.focalLengthY = focal;
  record.principalPointX = outputWidth * 0.5;
  record.principalPointY = outputHeight * 0.5;
  record.model = static_cast<int>(parameters.rectificationCylindrical ? CameraModel::CYLINDRICAL
                                                                      : CameraModel::PINHOLE);
  std::shared_ptr<const Camera> target = Camera::build(record, outputWidth, outputHeight);
  return std::make_unique<UndistorterImpl>(std::move(target));
}

}  // namespace tracker

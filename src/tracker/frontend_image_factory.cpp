/*
 * Wraps processed CPU images so that corner detection and tracking go to an external front end,
 * while pixels, grey matrix and renderings still come from the wrapped image. The factory has its
 * processor build the inner image, then wraps it with the caller's camera and the shared state.
 * Detection passes on one picture; tracking passes on the previous and current pictures and evens
 * out the answer to one position and status per previous point. All images of a factory use the
 * same flag buffer, so their tracking calls must not overlap.
 */
#include "tracker/frontend_image_factory.hpp"

#include "api/frontend.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tracker {
namespace {

using Status = Feature::Status;

// What all images of one factory share: the front end and its tracking output buffer.
struct FrontendState {
  std::unique_ptr<quillmere::Frontend> frontend;
  // Reused from call to call; `track` empties it before handing it over.
  std::vector<bool> tracked;
};

// The front end reads the pixels in place, rows back to back.
const std::uint8_t* packedPixels(const util::Bitmap& bitmap) {
  // Only width, height and a pointer are passed on, no row stride: with 4 padding bytes per row,
  // row 10 would be read 40 bytes too early.
  QUILLMERE_CHECK(bitmap.getChannels() == 1 && bitmap.asMat().isContinuous());
  return bitmap.getData();
}

class FrontendImage final : public CpuImage {
 public:
  // The base class is initialised before the members, so `inner` is still set when its size is
  // read and is moved from only afterwards.
  FrontendImage(std::unique_ptr<CpuImage> inner,
                std::shared_ptr<const Camera> camera,
                int cameraIndex,
                std::shared_ptr<FrontendState> state)
      : CpuImage(inner->getWidth(), inner->getHeight(), cameraIndex),
        inner_(std::move(inner)),
        camera_(std::move(camera)),
        state_(std::move(state)) {}

  // The existing points and the mask radius are not passed on, so new corners may lie close to
  // features already tracked.
  void detect(const std::vector<cv::Point2f>& /*existing*/,
              int /*maskRadius*/,
              std::vector<cv::Point2f>& corners,
              api::FrameVisualizationData* /*debug*/) override {
    const util::Bitmap& pixels = *inner_->getRawBitmap();
    corners.clear();
    state_->frontend->detect(pixels.getWidth(), pixels.getHeight(), packedPixels(pixels), corners);
  }

  void track(const Image& previous,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Status>& status,
             bool useInitialFlow,
             int /*maxIterations*/) override {
    // The previous picture is read through its own `inner_`, so it must be of this class too; any
    // other kind of image fails the check.
    const auto* previousImage = dynamic_cast<const FrontendImage*>(&previous);
    QUILLMERE_CHECK(previousImage != nullptr);
    const util::Bitmap& previousPixels = *previousImage->inner_->getRawBitmap();
    const util::Bitmap& pixels = *inner_->getRawBitmap();
    const std::uint8_t* previousData = packedPixels(previousPixels);
    const std::uint8_t* data = packedPixels(pixels);
    // The front end must see two distinct pictures.
    QUILLMERE_CHECK(previousData != data);

    std::vector<bool>& tracked = state_->tracked;
    // Nothing left from an earlier call may pass for this call's result.
    tracked.clear();
    // With an initial flow the vector carries the caller's predictions in; without one, old
    // positions would count as results in `complete` below.
    if (!useInitialFlow) nextPoints.clear();
    state_->frontend->track(previousPixels.getWidth(),
                            previousPixels.getHeight(),
                            previousData,
                            data,
                            previousPoints,
                            nextPoints,
                            tracked,
                            useInitialFlow);

    const std::size_t count = previousPoints.size();
    // Only indices with both a position and a flag count. For 5 previous points, 4 positions and 3
    // flags this is 3: points 3 and 4 become FLOW at their previous pixels, although point 3 had a
    // position.
    const std::size_t complete = std::min({count, nextPoints.size(), tracked.size()});
    nextPoints.resize(count);
    status.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (i < complete && tracked[i]) {
        status[i] = Status::TRACKED;
      } else {
        // A point flagged as not tracked keeps the position found in `nextPoints`; only those from
        // `complete` on fall back to the previous pixel.
        status[i] = Status::FLOW;
        if (i >= complete) nextPoints[i] = previousPoints[i];
      }
    }
  }

  float getDistance(const cv::Point2f& /*pixel*/) const override {
    // These images have no depth frame to take a distance from, so asking for one counts as a
    // failed check.
    util::checkFailed(__FILE__, __LINE__);
  }

  bool hasBitmap() const override { return true; }
  bool isPretracked() const override { return false; }
  bool isPlainImage() const override { return true; }

  // No duplicate-frame detection for front-end images.
  bool differsFrom(const Image& /*other*/) override { return true; }

  util::Bitmap* getRawBitmap() const override { return inner_->getRawBitmap(); }
  std::shared_ptr<util::Bitmap> getBitmap() const override { return inner_->getBitmap(); }
  std::shared_ptr<const Camera> getCamera() const override { return camera_; }
  std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat& output, int kind) override { inner_->visualize(output, kind); }
  const cv::Mat& getGrayMat() const override { return inner_->getGrayMat(); }

 private:
  std::unique_ptr<CpuImage> inner_;
  // The camera the session gave, not the processed image's (possibly undistorted) one.
  std::shared_ptr<const Camera> camera_;
  std::shared_ptr<FrontendState> state_;
};

class FrontendImageFactoryImpl final : public FrontendImageFactory {
 public:
  FrontendImageFactoryImpl(std::unique_ptr<quillmere::Frontend> frontend,
                           const TrackerSettings& parameters)
      : processor_(ImageProcessor::create(parameters)), state_(std::make_shared<FrontendState>()) {
    state_->frontend = std::move(frontend);
  }

  std::unique_ptr<Image> makeImage(const util::Bitmap& bitmap,
                                   const std::shared_ptr<const Camera>& camera,
                                   int cameraIndex,
                                   const std::vector<Eigen::Matrix4d>& transforms) override {
    std::unique_ptr<Image> made = processor_->createImage(bitmap, camera, cameraIndex, transforms);
    // `made` keeps ownership until the cast is known to have worked. After a successful cast both
    // pointers own the object, so nothing between here and the release may throw or return.
    std::unique_ptr<CpuImage> inner(dynamic_cast<CpuImage*>(made.get()));
    QUILLMERE_CHECK(inner != nullptr);
    made.release();
    return std::make_unique<FrontendImage>(std::move(inner), camera, cameraIndex, state_);
  }

 private:
  std::unique_ptr<ImageProcessor> processor_;
  std::shared_ptr<FrontendState> state_;
};

}  // namespace

std::unique_ptr<FrontendImageFactory> FrontendImageFactory::create(
    std::unique_ptr<quillmere::Frontend> frontend, const TrackerSettings& parameters) {
  // Refused here because `detect` and `track` use the front end without a null check.
  if (!frontend) {
    throw std::runtime_error("front-end image factory needs a front end, got none");
  }
  return std::make_unique<FrontendImageFactoryImpl>(std::move(frontend), parameters);
}

}  // namespace tracker

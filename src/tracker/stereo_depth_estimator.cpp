#include "tracker/stereo_depth_estimator.hpp"

#include "tracker/camera/disparity_estimator.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

#include <cstddef>

namespace tracker {

namespace {

// Made at once, which also refuses parameters that depth frames cannot work with.
constexpr std::size_t kInitialDepthFrames = 5;

class StereoDepthEstimatorImpl final : public StereoDepthEstimator {
 public:
  explicit StereoDepthEstimatorImpl(const TrackerSettings& parameters)
      : depthFrames_([parameters] { return DepthFrame::create(parameters); },
                     "depth frame",
                     kInitialDepthFrames) {}

  void process(const std::vector<Frame*>& frames) override {
    if (frames.size() < 2) return;
    Frame& left = *frames[0];
    const Frame& right = *frames[1];
    if (left.depthFrame || !left.bitmap || !right.bitmap || left.disparityToDepth.isZero(0.0)) {
      return;
    }
    const int width = left.bitmap->getWidth();
    const int height = left.bitmap->getHeight();
    if (!disparityEstimator_) {
      disparityEstimator_ = DisparityEstimator::create(width, height, left.disparityToDepth);
    }
    std::shared_ptr<util::Bitmap> disparity =
        disparityEstimator_->computeDisparity(*left.bitmap, *right.bitmap);
    left.depthFrame = depthFrames_.next();
    const Eigen::Matrix4d leftTransform = left.getImuToCamera();
    const Eigen::Matrix4d rightTransform = right.getImuToCamera();
    // The disparity image is aligned with the left image and seen through the left camera.
    left.depthFrame->setup(
        width, height, true, left.camera, left.camera, &leftTransform, &rightTransform, 1.0);
    left.depthFrame->setDepthBitmap(disparity, disparityEstimator_.get());
  }

 private:
  // Interprets the disparity images of the depth frames, which must not be queried once the
  // estimator is gone.
  std::unique_ptr<DisparityEstimator> disparityEstimator_;
  util::Allocator<DepthFrame> depthFrames_;
};

}  // namespace

std::unique_ptr<StereoDepthEstimator> StereoDepthEstimator::create(
    const TrackerSettings& parameters) {
  return std::make_unique<StereoDepthEstimatorImpl>(parameters);
}

}  // namespace tracker

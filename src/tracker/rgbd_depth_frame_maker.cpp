/*
 * Hands out depth frames and depth-image copies from two pools that start at different times. The
 * constructor makes the depth-frame pool and computes the camera-to-camera transform once. The
 * bitmap pool waits for the first copyDepthImage call, which supplies its size and type.
 */
#include "tracker/rgbd_depth_frame_maker.hpp"

#include "tracker/depth_frame.hpp"
#include "util/bitmap.hpp"

#include <Eigen/LU>
#include <opencv2/core/mat.hpp>

#include <cstddef>

namespace tracker {

namespace {
// Made at once, which also refuses parameters that depth frames cannot work with.
constexpr std::size_t kInitialDepthFrames = 5;
}  // namespace

// The inverse of entry 0 takes a point from the first camera back to the IMU, then entry 1 takes
// it into the second camera, so the factors cannot be swapped.
RgbdDepthFrameMaker::RgbdDepthFrameMaker(const TrackerSettings& parameters,
                                         const std::vector<Eigen::Matrix4d>& cameraTransforms)
    : parameters_(parameters),
      firstToSecond_(cameraTransforms.size() >= 2
                         ? Eigen::Matrix4d(cameraTransforms[1] * cameraTransforms[0].inverse())
                         : Eigen::Matrix4d::Identity()),
      depthFrames_([parameters] { return DepthFrame::create(parameters); },
                   "depth frame",
                   kInitialDepthFrames) {}

RgbdDepthFrameMaker::~RgbdDepthFrameMaker() = default;

std::shared_ptr<DepthFrame> RgbdDepthFrameMaker::nextDepthFrame() {
  return depthFrames_.next();
}

std::shared_ptr<util::Bitmap> RgbdDepthFrameMaker::copyDepthImage(const util::Bitmap& depth) {
  if (!depthImages_) {
    const int width = depth.getWidth();
    const int height = depth.getHeight();
    const int channels = depth.getChannels();
    const util::Bitmap::DataType dataType = depth.getDataType();
    // Captures four plain values and not `depth`, since the pool may need another bitmap after
    // this call has returned.
    depthImages_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [=] { return util::Bitmap::createOfType(width, height, channels, dataType); },
        "depth image");
  }
  std::shared_ptr<util::Bitmap> copy = depthImages_->next();
  depth.asMat().copyTo(copy->asMat());
  return copy;
}

}  // namespace tracker

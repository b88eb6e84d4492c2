/*
 * Gives the base image kind its fallback answers and serves the depth questions of images that
 * carry a depth frame. By default stereo depth is a no-op, while asking for points, a bitmap or a
 * depth scale ends in a failure call. The depth-carrying kind forwards its questions to the shared
 * depth frame, and takes the tracker settings from the source it keeps alive.
 */
#include "tracker/tracker_image.hpp"

#include "tracker/depth_frame.hpp"
#include "tracker/rgbd_depth_frame_maker.hpp"
#include "util/diagnostics.hpp"

#include <utility>

namespace tracker {

void Image::computeStereoDepth(const Image&) {}

// The failure call must not return, as there is no point cloud to refer to.
const PointCloud& Image::getPointCloud() {
  util::checkFailed(__FILE__, __LINE__);
}

std::shared_ptr<util::Bitmap> Image::getBitmap() const {
  util::fatal("This image type doesn't support bitmap!");
}

double Image::getDepthScale() const {
  util::fatal("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

DepthFrameImage::DepthFrameImage(int width,
                                 int height,
                                 int cameraIndex,
                                 std::shared_ptr<DepthFrame> depthFrame,
                                 std::shared_ptr<const RgbdDepthFrameMaker> depthFrameSource)
    : CpuImage(width, height, cameraIndex),
      depthFrame_(std::move(depthFrame)),
      depthFrameSource_(std::move(depthFrameSource)) {
  // Tests the members, because the moves above left the parameters empty. The methods below
  // dereference both pointers untested, so a null has to stop here.
  QUILLMERE_CHECK(depthFrame_ && depthFrameSource_);
}

bool DepthFrameImage::hasDepth() const {
  return depthFrame_->hasDepthBitmap();
}

const PointCloud& DepthFrameImage::getPointCloud() {
  return depthFrame_->getPointCloud();
}

float DepthFrameImage::getDistance(const cv::Point2f& pixel) const {
  return depthFrame_->getDistance(pixel);
}

std::shared_ptr<util::Bitmap> DepthFrameImage::getSharedDepthBitmap() const {
  return depthFrame_->getDepthBitmap();
}

double DepthFrameImage::getDepthScale() const {
  return depthFrame_->getDepthScale();
}

std::shared_ptr<const Camera> DepthFrameImage::getCamera() const {
  return depthFrame_->getCamera();
}

std::shared_ptr<const Camera> DepthFrameImage::getDepthCamera() const {
  return depthFrame_->getDepthCamera();
}

// The result is a squared distance, unlike getDistance: a point at (0, 3, 4) gives 25 here and 5
// there.
float DepthFrameImage::getPointAtPixel(int x, int y, cv::Point3f& point) const {
  return depthFrame_->getPointAtPixel(x, y, point);
}

float DepthFrameImage::getPointAtDepthPixel(int x, int y, cv::Point3f& point) const {
  return depthFrame_->getPointAtDepthPixel(x, y, point);
}

const TrackerSettings& DepthFrameImage::getTrackerSettings() const {
  return depthFrameSource_->getParameters();
}

}  // namespace tracker

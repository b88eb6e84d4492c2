#pragma once

#include "tracker/tracker_settings.hpp"
#include "util/allocator.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace util {
class Bitmap;
}

namespace tracker {

class DepthFrame;

// The depth frames and depth-image copies of one image source, and the transform between its
// first two cameras. Used on the thread that makes the images; pooled objects may be released on
// any thread.
class RgbdDepthFrameMaker {
 public:
  // `cameraTransforms` are the IMU-to-camera matrices, entry 0 for the first camera and 1 for the
  // second. `parameters` must outlive the maker and every depth frame it hands out. Throws
  // std::runtime_error when `stereoPointCloudStride` is 0.
  RgbdDepthFrameMaker(const TrackerSettings& parameters,
                      const std::vector<Eigen::Matrix4d>& cameraTransforms);
  ~RgbdDepthFrameMaker();

  const TrackerSettings& getParameters() const { return parameters_; }

  // Maps points of the first camera's frame into the second's; the identity with fewer than two
  // cameras.
  const Eigen::Matrix4d& getFirstToSecond() const { return firstToSecond_; }

  // A free depth frame from the pool "depth frame" (holding 100 is fatal); set it up before use.
  std::shared_ptr<DepthFrame> nextDepthFrame();

  // A copy of `depth` in a bitmap from the pool "depth image", so that nothing refers to the
  // caller's pixels afterwards. The pool's bitmaps take the size and type of the first copy; a
  // later depth image of another size or type is copied into a reallocated one.
  std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap& depth);

 private:
  const TrackerSettings parameters_;
  Eigen::Matrix4d firstToSecond_;
  util::Allocator<DepthFrame> depthFrames_;
  // Made by the first copy, which decides its bitmaps' size and type.
  std::unique_ptr<util::Allocator<util::Bitmap>> depthImages_;
};

}  // namespace tracker

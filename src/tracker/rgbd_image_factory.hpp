#pragma once

#include "tracker/tracker_settings.hpp"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class Image;

// Turns a camera image with a depth image of the same moment into a stereo-like pair of tracker
// images. The colour image (camera index 0) is an ordinary processed image for detection and
// optical flow that answers depth questions from the depth image; the depth-camera image (camera
// index 1) stands in for the second camera: it follows points by lifting them through the colour
// image's depth and projecting them into the depth camera, and shows the colour image's pixels
// (it has no bitmap of its own). The depth-camera image shares the colour image's processed image,
// and both share the factory's depth pools, so each image stays valid on its own.
class RgbdImageFactory {
 public:
  virtual ~RgbdImageFactory() = default;

  // The pair (colour image, depth-camera image) for `image` seen through `camera` and `depth`
  // (raw depth, `depthScale` metres per unit) seen through `depthCamera`, or aligned pixel for
  // pixel with `image` when `depthCamera` is null. `transforms` (IMU to camera) go to the image
  // processor. The depth image is copied into a pooled bitmap ("depth image"); the depth frames
  // come from the pool "depth frame" (holding more than 100 at once is fatal). Called on the thread
  // that feeds the engine; errors of the image processor propagate.
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeRgbdImages(
      const std::shared_ptr<const Camera>& camera,
      const util::Bitmap& image,
      const std::shared_ptr<const Camera>& depthCamera,
      const util::Bitmap& depth,
      double depthScale,
      const std::vector<Eigen::Matrix4d>& transforms) = 0;

  // `cameraTransforms` (IMU to camera, entry 0 for the image camera and 1 for a separate depth
  // camera) place the depth camera; with fewer than two the cameras are co-located, with none
  // making images throws std::out_of_range. `parameters` must outlive the factory and its images.
  static std::unique_ptr<RgbdImageFactory> create(
      const TrackerSettings& parameters, const std::vector<Eigen::Matrix4d>& cameraTransforms);
};

}  // namespace tracker

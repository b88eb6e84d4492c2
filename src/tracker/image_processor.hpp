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

// Turns the camera bitmaps that reach the engine into processed tracker images: grey, 8-bit,
// undistorted or rectified when `useRectification` is set. Everything that depends on the image
// size or the cameras is set up by the first call, which also fixes the layout (mono from
// createImage or convertChannels, stereo from createStereoImages) and the input size for the
// processor's life. Called on the thread that feeds the engine; the images it makes are used
// on the processing thread and may outlive the processor.
//
// Inputs are borrowed for the call: no result refers to the caller's pixels. An input that does
// not fit the first call (another size, not 8-bit, a stereo call to a mono processor, or a camera
// without an undistorter while the others are undistorted) throws std::runtime_error. Inputs with
// other than 1, 3 (RGB) or 4 (RGBA) channels are fatal ("Input image has unsupported amount of
// channels") when they need conversion; with undistortion on and a grey first input, later
// inputs go to the undistorter unconverted, which refuses colour.
class ImageProcessor {
 public:
  virtual ~ImageProcessor() = default;

  // The processed image of `bitmap` seen through `camera` (undistorted with camera 0's chain),
  // carrying `cameraIndex`. `transforms` are the IMU-to-camera matrices of the session's cameras
  // (entry 0 required, std::out_of_range otherwise).
  virtual std::unique_ptr<Image> createImage(const util::Bitmap& bitmap,
                                             const std::shared_ptr<const Camera>& camera,
                                             int cameraIndex,
                                             const std::vector<Eigen::Matrix4d>& transforms) = 0;

  // The processed images of a stereo pair, camera 0's first; rectified when `useRectification`
  // is set. `transforms` needs entries 0 and 1 (std::out_of_range otherwise).
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(
      const util::Bitmap& bitmap0,
      const util::Bitmap& bitmap1,
      const std::shared_ptr<const Camera>& camera0,
      const std::shared_ptr<const Camera>& camera1,
      const std::vector<Eigen::Matrix4d>& transforms) = 0;

  // `bitmap` prepared for tracking with undistorter `undistorterIndex` (0 or 1): a grey bitmap
  // held by the caller alone (pooled: "image frame buffer" or the undistorter's, at most 100 of
  // each in use) and the camera that describes its pixels.
  virtual std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> convertChannels(
      const util::Bitmap& bitmap,
      const std::shared_ptr<const Camera>& camera,
      int undistorterIndex,
      const std::vector<Eigen::Matrix4d>& transforms) = 0;

  // `parameters` must outlive the processor and every image it makes.
  static std::unique_ptr<ImageProcessor> create(const TrackerSettings& parameters);
};

}  // namespace tracker

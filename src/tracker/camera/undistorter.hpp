#pragma once

#include <memory>
#include <utility>

namespace odometry {
struct TrackerRectificationParameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;

// Resamples the images of one camera into a camera without distortion: a pinhole or cylindrical
// camera of the source's focal length, or one rectified camera of a stereo pair. The pixel mapping
// is built once, from the first image and its camera, and reused for every later image. Used by
// one thread at a time (the first undistort builds the mapping).
class Undistorter {
 public:
  virtual ~Undistorter() = default;

  // The camera that describes the undistorted images.
  virtual std::shared_ptr<const Camera> getUndistortedCamera() const = 0;

  // Resamples `image` (one 8-bit channel), seen through `camera`, bilinearly into the undistorted
  // camera; target pixels whose ray the source camera cannot see are 0. Returns the undistorted
  // camera and the image, which comes from the pool "Undistorter image" (holding 100 of them at
  // once is fatal). The first call fixes the source size and camera: a later image of another
  // size, or any image that is not single-channel 8-bit, throws std::runtime_error and changes
  // nothing. A camera whose focal length differs from the first one's only warns; its image is
  // resampled with the first camera's mapping.
  virtual std::pair<std::shared_ptr<const Camera>, std::shared_ptr<util::Bitmap>> undistort(
      const util::Bitmap& image, const std::shared_ptr<const Camera>& camera) = 0;

  // An undistorter into `target` (for example a rectified camera of the stereo rectifier), or
  // none when `useRectification` is off or the input is declared `alreadyRectified`.
  static std::unique_ptr<Undistorter> create(
      std::shared_ptr<const Camera> target,
      const odometry::TrackerRectificationParameters& parameters);

  // An undistorter for a single camera with `width` x `height` images and `focalLength` (pixels),
  // into a pinhole camera (cylindrical with `rectificationCylindrical`) of that focal length times
  // `rectificationZoom`, principal point at the image centre, and `rectificationTargetWidth`
  // columns when that is at least 1 (the height and focal length scaled alike). None when
  // `useRectification` is off; with `alreadyRectified` also set it throws std::runtime_error.
  static std::unique_ptr<Undistorter> createFromFocalLength(
      int width,
      int height,
      const odometry::TrackerRectificationParameters& parameters,
      float focalLength);
};

}  // namespace tracker

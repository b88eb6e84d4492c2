#pragma once

#include <memory>

namespace quillmere {
class Camera;
namespace mapping {
struct Frame;
}
}  // namespace quillmere

namespace slam {

// Reprojects the frames of one camera and image size to an ideal pinhole camera: no distortion,
// equal focal lengths (the mean of the camera's, times a zoom) and the principal point at the
// image centre (w/2, h/2 in integer division). The zoom is chosen so that the undistorted image
// shows almost nothing outside the distorted one. The per-pixel lookup table is built once, in
// `build`; `undistort` is one table pass over the image. Immutable after build: any thread may
// use it.
class FrameUndistorter {
 public:
  // A camera that already is such a pinhole camera (exact comparisons) gets no table: its frames
  // are returned as they are. Throws std::runtime_error when no zoom above 0 can be found (no
  // border pixel of the distorted image maps into the pinhole camera, or the borders map across
  // its centre). `width` and `height` must be at least 1.
  static std::unique_ptr<FrameUndistorter> build(std::shared_ptr<const quillmere::Camera> camera,
                                                 int width,
                                                 int height);

  virtual ~FrameUndistorter() = default;

  // Null when frames are returned unchanged.
  virtual const std::shared_ptr<const quillmere::Camera>& undistortedCamera() const = 0;
  // The zoom of the undistorted camera's focal length; 1 without undistortion.
  virtual double focalScale() const = 0;

  // `frame` itself when no undistortion is needed; otherwise a new frame with `frame`'s pose
  // (as it is now) and depth scale, the undistorted camera, and a new image of the same size and
  // colour format (bilinear for 8-bit channels, nearest otherwise; 0 outside the distorted
  // image). `frame` must have an image of the size this undistorter was built for.
  virtual std::shared_ptr<const quillmere::mapping::Frame> undistort(
      const std::shared_ptr<const quillmere::mapping::Frame>& frame) const = 0;
};

}  // namespace slam

#pragma once

#include "tracker/tracker_settings.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace quillmere {
class Frontend;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class Image;

// Makes tracker images whose corner detection and tracking are done by the application's front
// end: an ordinary processed image (pixels, grey matrix, debug renderings) from the factory's own
// image processor, with `detect` and `track` handed to the front end. The images carry no depth
// and never count as duplicates of one another. Every image shares the front end and its output
// buffer with the factory, so images and front end stay valid whichever is released first; the
// buffer makes `track` calls of one factory's images sequential (the tracker's thread).
//
// Tracking normalises what the front end returns to one position and one status per previous
// point: a point it leaves without a position or a flag is lost (FLOW) at its previous pixel, and
// extra results are dropped, so a stale result is never reported as tracked.
class FrontendImageFactory {
 public:
  virtual ~FrontendImageFactory() = default;

  // The front-end image of `bitmap` (single-channel; the session refuses others before calling)
  // seen through `camera`, carrying `cameraIndex`; `transforms` are the session's IMU-to-camera
  // matrices. The image reports `camera`, also when the processor undistorted the pixels. Called
  // on the thread that feeds the engine; errors of the image processor propagate.
  virtual std::unique_ptr<Image> makeImage(const util::Bitmap& bitmap,
                                           const std::shared_ptr<const Camera>& camera,
                                           int cameraIndex,
                                           const std::vector<Eigen::Matrix4d>& transforms) = 0;

  // Takes over `frontend` (std::runtime_error when null). `parameters` must outlive the factory
  // and its images.
  static std::unique_ptr<FrontendImageFactory> create(std::unique_ptr<quillmere::Frontend> frontend,
                                                      const TrackerSettings& parameters);
};

}  // namespace tracker

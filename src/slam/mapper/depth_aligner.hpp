#pragma once

#include <memory>

namespace quillmere {
class Camera;
namespace mapping {
struct Frame;
}
}  // namespace quillmere

namespace slam {

// Reprojects the depth images of one depth camera and size into the view of other cameras. The
// viewing ray of every depth pixel is computed once, in `build`; `align` is one pass over the
// depth pixels. Immutable after build: any thread may use it.
class DepthAligner {
 public:
  // `width` and `height` must be at least 1.
  static std::unique_ptr<DepthAligner> build(std::shared_ptr<const quillmere::Camera> depthCamera,
                                             int width,
                                             int height);

  virtual ~DepthAligner() = default;

  // `depth` seen from `target`'s camera at the two frames' current poses: a new GRAY16 frame of
  // the target image's size with the target's pose and camera and `depth`'s depth scale. Each
  // depth pixel fills a block about the size of one depth pixel in the target image; where
  // blocks overlap the nearest value wins; 0 means no depth. Points that land behind the target
  // camera, or whose depth does not fit 16 bits or rounds to 0, are left out. `depth` must have
  // an image of this aligner's size and `target` an image. Throws std::invalid_argument when the
  // depth image is not GRAY or GRAY16.
  virtual std::shared_ptr<const quillmere::mapping::Frame> align(
      const quillmere::mapping::Frame& target, const quillmere::mapping::Frame& depth) const = 0;
};

}  // namespace slam

#pragma once

#include "tracker/tracker_settings.hpp"

#include <memory>
#include <utility>

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class Image;
struct DepthImageInput;
struct PretrackedFeatures;

// Makes tracker images of features that a device or the application tracked already (track id
// and pixel per feature, a second pixel for stereo), so that the image feature tracker runs
// unchanged on them without looking at pixels. The first camera's image answers `detect` with the
// positions of the ids not continued yet, in an order shuffled by an engine seeded with `rngSeed`
// for each image anew (the same permutation for every list of the same length), and `track` by
// looking each previous pixel up exactly (float equality) in the previous image and returning
// its id's position in this one (FLOW where either lookup fails). A second image follows a
// first-camera pixel to the feature's second pixel (stereo) or through the depth image into the
// depth camera (depth); it cannot detect (a broken invariant). Images have no debug renderings:
// `visualize` leaves its output untouched. All images take the size of the factory's first call
// and camera index 0, and share the factory's pools and blank picture, so they stay valid after
// the factory is gone.
//
// Of each feature only `id` and the pixels of views 0 and 1 are read; for repeated ids or
// positions the later feature wins. Called on the thread that feeds the engine, one call at a
// time; every call's `transforms` (IMU to camera) must hold at least one matrix
// (std::out_of_range), the first call's are kept for all images, and colour bitmaps go through
// the factory's image processor (whose errors propagate). Depth images are copied into pooled
// bitmaps ("depth image"), depth frames come from the pool "depth frame" (holding more than 100
// of either at once is fatal).
class PretrackedImageFactory {
 public:
  virtual ~PretrackedImageFactory() = default;

  // The image of mono features.
  virtual std::unique_ptr<Image> makeMonoImage(const PretrackedFeatures& frame,
                                               const std::shared_ptr<const Camera>& camera) = 0;

  // The images of stereo features, with the two camera pictures when given (may be null); a
  // picture's grey form and its camera model (undistorted when the processor undistorts) replace
  // the given camera.
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeStereoImages(
      const PretrackedFeatures& frame,
      const std::shared_ptr<const Camera>& camera0,
      const std::shared_ptr<const Camera>& camera1,
      const util::Bitmap* color0,
      const util::Bitmap* color1) = 0;

  // The images of mono features with a depth image.
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeImagesWithDepth(
      const PretrackedFeatures& frame,
      const std::shared_ptr<const Camera>& camera,
      const DepthImageInput& depth) = 0;

  // As makeImagesWithDepth, with the grey form of `color0` for the first image and of `color1`
  // (may be null) for the second; the cameras stay the given ones.
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeImagesWithDepthAndBitmaps(
      const PretrackedFeatures& frame,
      const std::shared_ptr<const Camera>& camera,
      const DepthImageInput& depth,
      const util::Bitmap& color0,
      const util::Bitmap* color1) = 0;

  // `parameters` must outlive the factory and its images.
  static std::unique_ptr<PretrackedImageFactory> create(const TrackerSettings& parameters);
};

}  // namespace tracker

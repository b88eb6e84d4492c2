#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace api {
struct FrameVisualizationData;
}

namespace cv {
class Mat;
}

namespace odometry {
struct TrackerDetectorParameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

class CpuImage;

// Finds new corners in one camera's images, away from the features already tracked and only
// where the camera's detection mask allows. Made for one image size; used by one thread at a
// time (the mask and keypoint lists are reused scratch).
class FeatureDetector {
 public:
  virtual ~FeatureDetector() = default;

  // Replaces `corners` with corners of the image's grey pixels, strongest first, outside squares
  // of half-width `radius` pixels around the `existing` positions. The image must have the
  // detector's size (OpenCV rejects another with cv::Exception). With `saveFeatureDetectorMask`
  // set at creation and a `debug` payload, the mask used is copied into the payload's detection
  // mask of this detector's camera, which must exist (std::out_of_range otherwise).
  virtual void detect(const CpuImage& image,
                      std::vector<cv::Point2f>& corners,
                      const std::vector<cv::Point2f>& existing,
                      int radius,
                      api::FrameVisualizationData* debug) = 0;
  virtual void detect(const util::Bitmap& image,
                      std::vector<cv::Point2f>& corners,
                      const std::vector<cv::Point2f>& existing,
                      int radius,
                      api::FrameVisualizationData* debug) = 0;

  // A debug rendering, which no detector provides: fatal "not supported".
  virtual void visualize(cv::Mat& output) = 0;

  // The detector that `featureDetector` names, "FAST" or "GFTT" (exactly; any other text is fatal
  // "invalid feature detector %s"), for `width` x `height` images. `mask` (may be null: every
  // pixel allowed) is copied; its non-zero pixels may hold corners. `parameters` must outlive the
  // detector. `cameraIndex` selects the slot of the saved debug mask.
  static std::unique_ptr<FeatureDetector> create(
      int width,
      int height,
      const odometry::TrackerDetectorParameters& parameters,
      const cv::Mat* mask,
      std::size_t cameraIndex);
};

// FAST corners with `fastThreshold`, sorted by decreasing response and thinned to `maxTracks`
// (read at every detection) corners at least the detection radius apart.
std::unique_ptr<FeatureDetector> createFastDetector(
    int width,
    int height,
    const odometry::TrackerDetectorParameters& parameters,
    const cv::Mat* mask,
    std::size_t cameraIndex);

// Shi-Tomasi corners, OpenCV's order and thinning with the `gfttQualityLevel`, `gfttBlockSize`,
// `gfttK` and `maxTracks` of creation, at least `gfttMinDistance` apart at a 720-pixel shorter
// image side (scaled to this size).
std::unique_ptr<FeatureDetector> createGfttDetector(
    int width,
    int height,
    const odometry::TrackerDetectorParameters& parameters,
    const cv::Mat* mask,
    std::size_t cameraIndex);

// Thins `points` in place to those, in their order, that lie at least `radius` pixels from every
// point of `others` and from every point kept before them (all qualify when `radius` <= 0).
// Stops once `cap` points are kept, checked after each examined point: a `cap` of 0 or less
// examines only the first point.
void selectByMinimumDistance(std::vector<cv::Point2f>& points,
                             const std::vector<cv::Point2f>& others,
                             int radius,
                             int cap);

}  // namespace tracker

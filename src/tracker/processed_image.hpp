#pragma once

#include "tracker/rgbd_depth_frame_maker.hpp"
#include "tracker/tracker_image.hpp"
#include "tracker/tracker_settings.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class DisparityEstimator;
class FeatureDetector;
class ImagePyramidBuilder;
class PyramidalOpticalFlow;
class SubpixelRefiner;

// The processing stages of one image processor, which its processed images use. Shared by the
// processor and every image it made, so that an image stays usable after its processor is gone.
// The stages used by image operations run on the thread that processes the images; the
// depth-frame maker on the thread that makes them.
struct ImageProcessorStages {
  // `parameters` must outlive the stages and every image made with them.
  ImageProcessorStages(const TrackerSettings& parameters,
                       const std::vector<Eigen::Matrix4d>& cameraTransforms);
  ~ImageProcessorStages();

  // Supplies the images' depth frames; holds the parameter record.
  RgbdDepthFrameMaker depthFrameMaker;
  std::unique_ptr<FeatureDetector> featureDetector;
  // Null unless `subPixMaxIter` > 0.
  std::unique_ptr<SubpixelRefiner> subpixelRefiner;
  std::unique_ptr<ImagePyramidBuilder> pyramidBuilder;
  std::unique_ptr<PyramidalOpticalFlow> opticalFlow;
  // Dense disparity of a rectified pair, and the images' disparity interpreter.
  std::unique_ptr<DisparityEstimator> disparityEstimator;
};

// The ordinary tracker image: a grey picture made by the image processor, answered with its
// stages. Its pyramid is built on first need (tracking or comparison) and kept. `track` and
// `differsFrom` take only processed images as their argument.
class ProcessedImage : public DepthFrameImage {
 public:
  // An image of `grey` (8-bit, one channel, unchanged while the image lives), seen through
  // `camera`, with a depth frame aligned to it from the stages' pool ("depth frame", at most 100
  // in use). Its pyramid, which Lucas-Kanade tracking reads, is built from `flowGrey` (a picture
  // of the same size and kind, kept unchanged by the image) when that is given, else from
  // `grey`. `cameraTransforms` (IMU to camera) must hold at least one matrix
  // (std::out_of_range otherwise).
  static std::unique_ptr<ProcessedImage> create(
      const std::shared_ptr<ImageProcessorStages>& stages,
      std::shared_ptr<util::Bitmap> grey,
      std::shared_ptr<util::Bitmap> flowGrey,
      const std::shared_ptr<const Camera>& camera,
      int cameraIndex,
      const std::vector<Eigen::Matrix4d>& cameraTransforms);

  // `detect` in two steps, for a caller that may need only the first corners: the corners before
  // sub-pixel refinement, then the refinement of corners [begin, end) in place. Each corner is
  // refined on its own, so refining all of them in any parts gives `detect`'s list.
  virtual void detectUnrefined(const std::vector<cv::Point2f>& existing,
                               int maskRadius,
                               std::vector<cv::Point2f>& corners,
                               api::FrameVisualizationData* debug) = 0;
  virtual void refineCorners(std::vector<cv::Point2f>& corners,
                             std::size_t begin,
                             std::size_t end) = 0;

 protected:
  using DepthFrameImage::DepthFrameImage;
};

}  // namespace tracker

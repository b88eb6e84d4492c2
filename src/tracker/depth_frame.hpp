#pragma once

#include "tracker/tracker_settings.hpp"

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include <memory>

namespace util {
class Bitmap;
struct ColorList;
}  // namespace util

namespace tracker {

class Camera;
class DisparityEstimator;
struct PointCloud;

// A depth picture tied to camera models: which 3-D point lies behind a pixel, and the whole
// picture as a point cloud. The picture is raw depth (one unsigned 16-bit channel, times the depth
// scale in metres) or a disparity image that its disparity estimator turns into points. Aligned
// depth shows the camera's own view, at any resolution; otherwise it comes from a separate depth
// camera. Pooled: `setup` starts each use. Used by one thread at a time.
//
// The point queries return the squared distance of the point from the camera centre (positive)
// and write the point, in metres in the camera's frame; where there is no point (no depth, outside
// the picture, a ray behind the camera) they return 0 or -1 and leave the point unspecified.
class DepthFrame {
 public:
  virtual ~DepthFrame() = default;

  // Starts a new use for a camera image of `cameraWidth` x `cameraHeight`: drops the depth
  // picture, marks the point cloud stale (keeping its storage) and keeps the cameras and scale.
  // With `secondTransform` (IMU to depth camera; `firstTransform` IMU to camera) points move
  // between the frames by secondTransform * firstTransform^-1; without it the cameras are taken
  // as co-located.
  virtual void setup(int cameraWidth,
                     int cameraHeight,
                     bool aligned,
                     const std::shared_ptr<const Camera>& camera,
                     const std::shared_ptr<const Camera>& depthCamera,
                     const Eigen::Matrix4d* firstTransform,
                     const Eigen::Matrix4d* secondTransform,
                     double depthScale) = 0;

  // Installs the depth picture, right after setup. With `interpreter` it is a disparity image
  // that the interpreter (which must outlive this use) converts; without, raw depth.
  virtual void setDepthBitmap(const std::shared_ptr<util::Bitmap>& depth,
                              const DisparityEstimator* interpreter) = 0;

  // The distance in metres of the point behind `pixel` of the camera image; 0 or -1 when none.
  virtual float getDistance(const cv::Point2f& pixel) const = 0;

  // The point behind `pixel` of the camera image (truncated to whole pixels except for a
  // separate depth camera, which is searched along the pixel's ray).
  virtual float getPoint(const cv::Point2f& pixel, Eigen::Vector3d& point) const = 0;

  // The points of every `stereoPointCloudStride`-th pixel of the depth picture in both
  // directions whose distance lies strictly between `stereoPointCloudMinDepth` and
  // `stereoPointCloudMaxDepth`, with normals when `pointCloudNormalsEnabled`. Computed on the
  // first call after setup and kept until the next setup. Empty without a depth picture; a stride
  // of 0 is fatal.
  virtual const PointCloud& getPointCloud() = 0;
  // Replaces the point cloud's colours (computing the cloud first when stale); `colors` holds one
  // colour per point. Kept until the next setup.
  virtual void setPointCloudColors(const util::ColorList& colors) = 0;

  virtual bool hasDepthBitmap() const = 0;
  virtual std::shared_ptr<const Camera> getCamera() const = 0;
  virtual std::shared_ptr<util::Bitmap> getDepthBitmap() const = 0;
  virtual double getDepthScale() const = 0;
  virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
  // Maps points of the camera's frame into the depth camera's: secondTransform · firstTransform⁻¹
  // of setup, the identity when the two were taken as co-located.
  virtual Eigen::Matrix4d getCameraToDepth() const = 0;

  // The point at pixel (x, y) of the camera image (of the depth camera when not aligned).
  virtual float getPointAtPixel(int x, int y, cv::Point3f& point) const = 0;
  // The point at pixel (x, y) of the depth picture.
  virtual float getPointAtDepthPixel(int x, int y, cv::Point3f& point) const = 0;

  // A depth frame bound to `parameters`, which must outlive it; for the "depth frame" pools.
  // Throws std::runtime_error when `stereoPointCloudStride` is 0.
  static std::unique_ptr<DepthFrame> create(const TrackerSettings& parameters);
};

}  // namespace tracker

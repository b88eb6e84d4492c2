#pragma once

#include "tracker/feature.hpp"

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace api {
struct FrameVisualizationData;
}

namespace cv {
class Mat;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class DepthFrame;
class RgbdDepthFrameMaker;
struct TrackerSettings;
struct PointCloud;

// One camera's picture of one moment in the form feature tracking works on: a grey image, its
// camera, and what can be asked of the picture (corners, optical flow from an earlier picture,
// stereo depth, the point behind a pixel, comparison, debug renderings). Made on the thread that
// feeds the engine, then used by one thread at a time; nothing here takes a lock.
class Image {
 public:
  virtual ~Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Replaces `corners` with new corners at least `maskRadius` pixels (a square's half-width)
  // away from the `existing` positions. `debug` (may be null) receives diagnostics.
  virtual void detect(const std::vector<cv::Point2f>& existing,
                      int maskRadius,
                      std::vector<cv::Point2f>& corners,
                      api::FrameVisualizationData* debug) = 0;

  // Moves `previousPoints` from `previous` (an image of the same kind) into this image: one
  // position in `nextPoints` (predictions on input when `useInitialFlow`) and one status in
  // `status` per point. A positive `maxIterations` overrides the kind's iteration count.
  virtual void track(const Image& previous,
                     const std::vector<cv::Point2f>& previousPoints,
                     std::vector<cv::Point2f>& nextPoints,
                     std::vector<Feature::Status>& status,
                     bool useInitialFlow,
                     int maxIterations) = 0;

  // Dense depth of this first image of a stereo pair against `second`; nothing by default.
  virtual void computeStereoDepth(const Image& second);

  virtual bool hasDepth() const { return false; }

  // The depth picture as points; a kind without depth does not provide it (a bug, aborts).
  virtual const PointCloud& getPointCloud();

  // Metres from the camera centre to the point seen at `pixel`; 0 or negative when none.
  virtual float getDistance(const cv::Point2f& pixel) const = 0;

  // What the kind is, never what the content is: pixels available from getRawBitmap, features
  // delivered tracked with the image, and a plain camera picture (stereo matches are then checked
  // against epipolar curves).
  virtual bool hasBitmap() const = 0;
  virtual bool isPretracked() const = 0;
  virtual bool isPlainImage() const = 0;

  // Whether this picture differs from `other` (false: a duplicate frame).
  virtual bool differsFrom(const Image& other) = 0;

  // The grey pixels (not owned; may be null for kinds without pixels).
  virtual util::Bitmap* getRawBitmap() const = 0;
  // Fatal "This image type doesn't support bitmap!" unless the kind provides it.
  virtual std::shared_ptr<util::Bitmap> getBitmap() const;

  // An optional colour picture of the same moment; no operation here reads it.
  std::shared_ptr<util::Bitmap> getColorBitmap() const { return colorBitmap_; }
  void setColorBitmap(const std::shared_ptr<util::Bitmap>& bitmap) { colorBitmap_ = bitmap; }

  // The depth or disparity picture; null when there is none.
  virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const { return nullptr; }
  // Metres per raw depth unit. Fatal "Depth image not supported. Check that
  // getSharedDepthBitmap() exists first" unless the kind provides it.
  virtual double getDepthScale() const;

  virtual std::shared_ptr<const Camera> getCamera() const = 0;
  // The camera of the depth picture; null by default.
  virtual std::shared_ptr<const Camera> getDepthCamera() const { return nullptr; }
  virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;

  // Draws debug rendering `kind` into `output`; what each kind draws belongs to the image kind.
  virtual void visualize(cv::Mat& output, int kind) = 0;

  int getWidth() const { return width_; }
  int getHeight() const { return height_; }
  // The camera's index in its frame set (0 first, 1 the second of a stereo pair).
  int getCameraIndex() const { return cameraIndex_; }

 protected:
  Image(int width, int height, int cameraIndex)
      : width_(width), height_(height), cameraIndex_(cameraIndex) {}

 private:
  int width_;
  int height_;
  int cameraIndex_;
  std::shared_ptr<util::Bitmap> colorBitmap_;
};

// An image whose grey pixels are in memory.
class CpuImage : public Image {
 public:
  // The grey pixels, 8-bit, one channel.
  virtual const cv::Mat& getGrayMat() const = 0;

 protected:
  using Image::Image;
};

// An image whose depth questions a pooled depth frame answers.
class DepthFrameImage : public CpuImage {
 public:
  bool hasDepth() const override;
  const PointCloud& getPointCloud() override;
  float getDistance(const cv::Point2f& pixel) const override;
  std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
  double getDepthScale() const override;
  std::shared_ptr<const Camera> getCamera() const override;
  std::shared_ptr<const Camera> getDepthCamera() const override;
  std::shared_ptr<DepthFrame> getDepthFrame() const override { return depthFrame_; }

  // The point at pixel (x, y) of the camera image, or of the depth picture: its squared distance
  // from the camera centre (positive), or a value that is not positive when there is none.
  float getPointAtPixel(int x, int y, cv::Point3f& point) const;
  float getPointAtDepthPixel(int x, int y, cv::Point3f& point) const;

  // The maker whose pool supplied the depth frame; it holds the camera-to-camera transform.
  const RgbdDepthFrameMaker& getDepthFrameSource() const { return *depthFrameSource_; }
  // The tracker settings the depth-frame source was made with.
  const TrackerSettings& getTrackerSettings() const;

 protected:
  // Both pointers must be set. The image shares the depth-frame source, so it may outlive the
  // source's other owners.
  DepthFrameImage(int width,
                  int height,
                  int cameraIndex,
                  std::shared_ptr<DepthFrame> depthFrame,
                  std::shared_ptr<const RgbdDepthFrameMaker> depthFrameSource);

 private:
  std::shared_ptr<DepthFrame> depthFrame_;
  std::shared_ptr<const RgbdDepthFrameMaker> depthFrameSource_;
};

}  // namespace tracker

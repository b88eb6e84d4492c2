/*
 * Wraps a depth picture in a pooled depth frame and hands that frame to the image base class, for
 * tests that need depth but no picture. All the work happens during construction: the maker
 * supplies a frame, which is configured with one camera in both roles and given a copy of the
 * depth values. Detection, tracking and drawing then do nothing and leave their outputs as they
 * were.
 */
#pragma once

#include "tracker/camera/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/rgbd_depth_frame_maker.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace test_images {

// The smallest image kind on depth frames: raw depth in millimetres (16-bit, one channel, or none
// when empty) aligned with `camera`, from `maker`'s pools, and no pixels of its own.
class RawDepthImage final : public tracker::DepthFrameImage {
 public:
  RawDepthImage(const std::shared_ptr<tracker::RgbdDepthFrameMaker>& maker,
                const std::shared_ptr<const tracker::Camera>& camera,
                const cv::Mat& depthMillimetres,
                const std::vector<Eigen::Matrix4d>& transforms)
      : DepthFrameImage(depthMillimetres.cols,
                        depthMillimetres.rows,
                        0,
                        setUp(*maker, camera, depthMillimetres, transforms),
                        maker) {}

  void detect(const std::vector<cv::Point2f>&,
              int,
              std::vector<cv::Point2f>&,
              api::FrameVisualizationData*) override {}
  void track(const tracker::Image&,
             const std::vector<cv::Point2f>&,
             std::vector<cv::Point2f>&,
             std::vector<tracker::Feature::Status>&,
             bool,
             int) override {}
  bool hasBitmap() const override { return false; }
  bool isPretracked() const override { return false; }
  bool isPlainImage() const override { return false; }
  bool differsFrom(const tracker::Image&) override { return true; }
  util::Bitmap* getRawBitmap() const override { return nullptr; }
  void visualize(cv::Mat&, int) override {}
  const cv::Mat& getGrayMat() const override { return noPixels_; }

 private:
  // Static because it runs while the base class's arguments are evaluated, before any member
  // exists. An empty `transforms` makes at(0) throw std::out_of_range, so no image is built.
  static std::shared_ptr<tracker::DepthFrame> setUp(
      tracker::RgbdDepthFrameMaker& maker,
      const std::shared_ptr<const tracker::Camera>& camera,
      const cv::Mat& depthMillimetres,
      const std::vector<Eigen::Matrix4d>& transforms) {
    std::shared_ptr<tracker::DepthFrame> frame = maker.nextDepthFrame();
    // The scale 0.001 turns millimetres into metres: a stored 2000 means 2 m. The second transform
    // is optional and passed as null when absent.
    frame->setup(depthMillimetres.cols,
                 depthMillimetres.rows,
                 true,
                 camera,
                 camera,
                 &transforms.at(0),
                 transforms.size() >= 2 ? &transforms[1] : nullptr,
                 0.001);
    // A default-constructed cv::Mat has type CV_8UC1, so it skips this step and the frame is given
    // no depth bitmap.
    if (depthMillimetres.type() == CV_16UC1) {
      frame->setDepthBitmap(maker.copyDepthImage(*util::Bitmap::fromOpenCV(depthMillimetres)),
                            nullptr);
    }
    return frame;
  }

  cv::Mat noPixels_;
};

}  // namespace test_images

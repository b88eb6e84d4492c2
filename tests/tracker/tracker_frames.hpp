#pragma once

#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/tracker_image.hpp"
#include "tracker/tracker_input.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

// Frame sets as the session hands them to the odometry, for the feature trackers' tests: numbered,
// configured by autoConfigure, with the frame stage's pair list from the first one; and a tracker
// image whose corners and flow a test dictates.
namespace tracker_frames {

using Status = tracker::Feature::Status;

// The `wanted` of the image feature tracker's detect for a caller that takes every record.
constexpr std::size_t kAllDetections = std::numeric_limits<std::size_t>::max();

// A tracker image without pixels: `detect` returns `corners`, `track` moves each point as `follow`
// says (by default: stays, TRACKED). Records what the tracker asked of it.
class StubImage final : public tracker::Image {
 public:
  // Index, source point, the source image; writes the destination and status.
  using Follow = std::function<void(const tracker::Image& source,
                                    std::size_t index,
                                    const cv::Point2f& from,
                                    cv::Point2f& to,
                                    Status& status)>;

  StubImage(std::shared_ptr<const tracker::Camera> camera, int cameraIndex)
      : Image(width(*camera), height(*camera), cameraIndex), camera_(std::move(camera)) {}

  std::vector<cv::Point2f> corners;
  Follow follow;
  bool pretracked = false;
  bool plain = true;

  // What the last calls received.
  std::vector<cv::Point2f> existingSeen;
  int maskRadiusSeen = -1;
  int trackCalls = 0;
  bool useInitialFlowSeen = false;
  std::vector<cv::Point2f> predictionsSeen;

  void detect(const std::vector<cv::Point2f>& existing,
              int maskRadius,
              std::vector<cv::Point2f>& out,
              api::FrameVisualizationData*) override {
    existingSeen = existing;
    maskRadiusSeen = maskRadius;
    out = corners;
  }

  void track(const tracker::Image& previous,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Status>& status,
             bool useInitialFlow,
             int) override {
    ++trackCalls;
    useInitialFlowSeen = useInitialFlow;
    predictionsSeen = useInitialFlow ? nextPoints : std::vector<cv::Point2f>();
    nextPoints.assign(previousPoints.begin(), previousPoints.end());
    status.assign(previousPoints.size(), Status::TRACKED);
    if (!follow) return;
    for (std::size_t i = 0; i < previousPoints.size(); ++i) {
      follow(previous, i, previousPoints[i], nextPoints[i], status[i]);
    }
  }

  float getDistance(const cv::Point2f&) const override { return 0.0f; }
  bool hasBitmap() const override { return false; }
  bool isPretracked() const override { return pretracked; }
  bool isPlainImage() const override { return plain; }
  bool differsFrom(const tracker::Image&) override { return true; }
  util::Bitmap* getRawBitmap() const override { return nullptr; }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return camera_; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat&, int) override {}

 private:
  static int width(const tracker::Camera& camera) {
    int w = 0;
    int h = 0;
    camera.getImageSize(w, h);
    return w;
  }
  static int height(const tracker::Camera& camera) {
    int w = 0;
    int h = 0;
    camera.getImageSize(w, h);
    return h;
  }

  std::shared_ptr<const tracker::Camera> camera_;
};

// Numbered frame sets of one camera setup, configured as the session configures them.
class FrameSetSeries {
 public:
  // `tracker` must outlive the series.
  FrameSetSeries(const odometry::TrackerParameters& tracker,
                 std::vector<std::shared_ptr<const tracker::Camera>> cameras,
                 std::vector<Eigen::Matrix4d> imuToCameras)
      : tracker_(tracker),
        cameras_(std::move(cameras)),
        imuToCameras_(std::move(imuToCameras)),
        rollingShutters_(cameras_.size()) {}

  // The single-image road: one frame per image, sized by its camera, the images in the slots.
  std::shared_ptr<tracker::FrameSet> withImages(
      const std::vector<std::shared_ptr<tracker::Image>>& images) {
    auto frameSet = start(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      tracker::Frame& frame = *frameSet->frames[i];
      frame.camera = images[i]->getCamera();
      frame.setFrameWidth(images[i]->getWidth());
      frame.setFrameHeight(images[i]->getHeight());
      frameSet->images[i] = images[i];
    }
    return finish(frameSet);
  }

  // The frame-set road: frames with their own grey pictures (shared, not copied).
  std::shared_ptr<tracker::FrameSet> withBitmaps(const std::vector<cv::Mat>& pictures) {
    auto frameSet = start(pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      tracker::Frame& frame = *frameSet->frames[i];
      frame.camera = cameras_.at(i);
      frame.bitmap = util::Bitmap::fromOpenCV(pictures[i]);
    }
    return finish(frameSet);
  }

  // The frame stage's pairs, from the first frame set.
  const std::vector<tracker::FramePairIndex>& pairs() const { return pairs_; }

  // The input of the visual tracker for `frameSet`; `predict` must outlive its use.
  tracker::TrackerInput input(const std::shared_ptr<tracker::FrameSet>& frameSet,
                              const tracker::PredictionFunction* predict) const {
    tracker::TrackerInput input;
    input.frameSet = frameSet;
    input.framePairs = &pairs_;
    input.predict = predict;
    return input;
  }

 private:
  std::shared_ptr<tracker::FrameSet> start(std::size_t count) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->resize(count);
    frameSet->reset(number_, config_, 0.05 * number_);
    frameSet->frameIndex = number_;
    ++number_;
    return frameSet;
  }

  std::shared_ptr<tracker::FrameSet> finish(const std::shared_ptr<tracker::FrameSet>& frameSet) {
    tracker::autoConfigure(*frameSet, imuToCameras_, rollingShutters_, tracker_);
    config_ = frameSet->config;
    if (!pairsKnown_) {
      pairsKnown_ = true;
      std::vector<tracker::Frame*> frames;
      frameSet->getFramesToTrack(frames);
      std::vector<tracker::FramePair> framePairs;
      tracker::FrameSet::getFramePairs(frames, framePairs);
      for (const tracker::FramePair& pair : framePairs) {
        pairs_.push_back({pair.firstIndex, pair.secondIndex, pair.x0, pair.y0, pair.x1, pair.y1});
      }
    }
    return frameSet;
  }

  const odometry::TrackerParameters& tracker_;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  std::vector<Eigen::Matrix4d> imuToCameras_;
  std::vector<tracker::RollingShutter> rollingShutters_;
  std::shared_ptr<const tracker::FrameSetConfig> config_;
  std::vector<tracker::FramePairIndex> pairs_;
  bool pairsKnown_ = false;
  int number_ = 0;
};

// IMU-to-camera transforms of a rectified pair: camera 0 at the IMU, camera 1 `baseline` metres
// to its right (camera x).
inline std::vector<Eigen::Matrix4d> rectifiedPair(double baseline) {
  Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
  second(0, 3) = -baseline;
  return {Eigen::Matrix4d::Identity(), second};
}

}  // namespace tracker_frames
